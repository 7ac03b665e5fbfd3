// The settings sheet on a top-level owner window as the main window holds
// it, for tests that drive its pages like a user: a job record, a device
// list over a fake disk service (or none, so the mount manager's volumes are
// listed), a history in a scratch folder, and the owner showing or hiding
// the extended page when a page asks it to.
#pragma once

#include <memory>
#include <string>

#include "UiTestSupport.h"
#include "app/PropertySheetExt.h"
#include "support/FakeVds.h"
#include "support/TestSupport.h"

namespace KVLO::Test {

class CSheetHarness {
 public:
  // A hot-pluggable disk with one volume (E:, "Backup", on "USB Disk").
  static constexpr const wchar_t* kDiskPath = L"\\\\?\\usbstor#disk&ven_usb#0001#{53f56307}";
  static constexpr ULONGLONG kDiskOffset = 1048576;

  // With `diskService` the fake disk service reports the disk; without, the
  // service cannot be loaded and the mount manager's volumes are listed. The
  // pages take their texts and templates from `resources` (null: the library
  // beside the test program). The device list pauses `servicePauseMs` after
  // connecting to the service and again around its release, as the real
  // service's client does (a second each).
  explicit CSheetHarness(bool diskService, HMODULE resources = nullptr, DWORD servicePauseMs = 0);
  ~CSheetHarness();

  // Creates the sheet for `job`; false when it cannot be made.
  bool Open();
  // Shows `page` as the user does by its tab; false when it is not there.
  bool Activate(CPropertyPage& page);
  HWND Item(CPropertyPage& page, int id) const { return ::GetDlgItem(page.Handle(), id); }
  void Click(CPropertyPage& page, int id);
  bool Ticked(CPropertyPage& page, int id) const;
  // Types `text` into edit `id` as a whole new text.
  void Type(CPropertyPage& page, int id, const std::wstring& text);
  // Edits posted to the owner since `Open`.
  int Edits() const;
  // The history of the sheet (a scratch folder of its own).
  CEventMedium& History() { return *m_history; }
  const KVLOTest::CScratchDir& Scratch() const { return m_scratch; }
  // Sizes the owner to the sheet and writes its screenshot.
  bool Screenshot(const std::wstring& name);

  JobConfiguration job;
  COwnerWindow owner;
  std::unique_ptr<CPropertySheetExt> sheet;

 private:
  HMODULE m_resources;
  KVLOTest::CScratchDir m_scratch;
  KVLOTest::CFakeVds m_vds;
  KVLOTest::CFakeStorageProbe m_probe;
  std::unique_ptr<CDiskMgmt::CMember> m_devices;
  int m_minutes = 0;
  std::unique_ptr<CEventMedium> m_history;
};

}  // namespace KVLO::Test
