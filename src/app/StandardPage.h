// The standard page of the settings sheet (template 203): what to save (the
// criteria list, added by the criteria dialog or by browsing), how (the
// instruction radios), where to (the device combo box) and the two display
// options. It asks whether folders of the same name from different volumes
// should be kept apart by the volume letter, and offers a folder of its own
// on the target to a job that mirrors deletions.
#pragma once

#include <memory>
#include <string>

#include "app/PageServices.h"
#include "devices/DeviceInformation.h"
#include "engine/Configuration.h"
#include "ui/ComboBoxExtended.h"
#include "ui/PropertyPageBase.h"

namespace KVLO {

class CStandardPage : public CPropertyPageBase {
 public:
  static constexpr UINT kTemplateId = 203;
  static constexpr UINT kTitleId = 161;
  // Controls.
  static constexpr int kCriteria = 1000;
  static constexpr int kAdd = 1001;
  static constexpr int kRemove = 1002;
  static constexpr int kSearch = 1003;
  static constexpr int kCopy = 1005;  // radios 1005 to 1007: instruction 1 to 3
  static constexpr int kAddInstruction = 1006;
  static constexpr int kMirror = 1007;
  static constexpr int kBrowse = 1011;
  static constexpr int kDevice = 1012;
  static constexpr int kOwnDisplaySettings = 1049;
  static constexpr int kShowExtended = 1052;
  // Posted to the page itself on activation: fill the device combo box.
  static constexpr UINT kFillDevicesMessage = 33769;
  // Posted to the page by the thread that listed the devices (wParam: the
  // search's number). Any process may post it: only the page's own search's
  // result is taken, and only once its thread has ended.
  static constexpr UINT kDevicesListedMessage = WM_APP + 2;

  CStandardPage(HMODULE resources, const PageServices& services);

  void SetJob(JobConfiguration* job) { m_job = job; }
  void EnableControls(bool running) override;
  void StoreToJob() override;

  // Appends `text` to the criteria list, first asking whether folders of
  // the same name on different volumes are kept apart (unless the job does
  // so already).
  void AddCriterion(const std::wstring& text);
  // Appends `text` to the criteria list as it is.
  void InsertRow(const std::wstring& text);
  // When folders of one name on different volumes are among `criteria`
  // (and the job does not keep volumes apart yet), asks once whether to.
  void AskForVolumePrefix(const std::vector<std::wstring>& criteria);
  // Fills the device combo box from the device list (rebuilt with
  // `refresh`). The list is made on a thread of its own (rebuilding it may
  // take the disk service seconds): meanwhile the combo box says that the
  // devices are searched for and is off, and the page answers as ever. A
  // request during a search makes one more search after it.
  void FillDeviceCombo(bool refresh);
  // Whether a device search runs.
  bool IsSearchingDevices() const { return static_cast<bool>(m_searchThread); }
  // Offers a folder of its own on the target to a mirroring job.
  void SuggestSubfolder();

  const CDeviceInformation& SelectedDevice() const { return m_selectedDevice; }
  // The size of the device images of the combo box (its DPI's).
  SIZE DeviceImageSize() const { return m_combo.ImageSize(); }

 protected:
  BOOL OnInitDialog() override;
  bool OnSetActive() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  bool OnNotify(NMHDR* header) override;
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  bool HasPresentDevice() const { return !m_selectedDevice.devicePath.empty(); }
  void SetEnabledStates();
  void AddFromUser(const std::wstring& text);
  void RemoveSelected();
  void DeviceChosen();
  void InstructionClicked(int id);
  std::wstring RowText(int index) const;
  int ItemCount() const;
  void Edited() const { PostJobEdited(); }
  // The device search's result, on the page's thread.
  void DevicesListed(WPARAM number);
  void ShowDevices();
  // Waits for a search that still runs (the page is going).
  void EndDeviceSearch();

  // What the search thread reads and fills; the page reads it only once
  // the thread has ended.
  struct DeviceSearch {
    HWND page = nullptr;
    WPARAM number = 0;
    bool refresh = false;
    ULONG includeAll = 0;
    std::wstring configured;
    CDiskMgmt disks;
    DeviceInformationList devices;
    static DWORD WINAPI Run(void* parameter);
  };

  const PageServices& m_services;
  CDeviceInformation m_selectedDevice;
  int m_instructionRadio = kCopy;
  int m_selectedItem = -1;
  CComboBoxExtended m_combo;
  DeviceInformationList m_devices;
  std::unique_ptr<DeviceSearch> m_search;
  CHandle m_searchThread;
  WPARAM m_searchNumber = 0;
  // A request that came during a search (and whether it rebuilds).
  bool m_searchAgain = false;
  bool m_refreshAgain = false;
  JobConfiguration* m_job = nullptr;
};

}  // namespace KVLO
