/*
 * Builds a settings sheet that tests can drive like a user. The constructor sets up a fake disk
 * service and storage probe, or a service that fails to load. It also builds the device list over
 * them and an event history whose clock moves one minute per call. Open creates the owner window
 * and the sheet, and routes the owner's extended-page message to the sheet. Activate, Click and
 * Type pump messages, and the first two also wait for the device search, so each returns with the
 * page settled. The destructor tears things down in reverse, ending with the fake service.
 */
#include "SheetHarness.h"

#include "core/CommunicationObject.h"

namespace KVLO::Test {

// A null `resources` falls back to the library beside the test program, and Open fails when that
// is null too.
CSheetHarness::CSheetHarness(bool diskService, HMODULE resources, DWORD servicePauseMs)
    : m_resources(resources != nullptr ? resources : Resources()) {
  CDiskMgmt::Setup setup;
  // One pack, one volume and one disk whose extent at kDiskOffset, 1 GiB long (1 << 30), lies on
  // that volume. The probe reports E:, "Backup" and 3 GiB free (3 << 30), which the page shows as
  // "3 GB free".
  if (diskService) {
    const GUID pack = m_vds.AddPack();
    const std::wstring volumeName = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9";
    const GUID volume = m_vds.AddVolume(pack, volumeName);
    m_vds.AddDisk(pack, KVLOTest::FakeDisk()
                            .Name(L"\\\\?\\PhysicalDrive3")
                            .Friendly(L"USB Disk")
                            .Path(kDiskPath)
                            .Extent(kDiskOffset, 1ULL << 30, volume));
    m_probe.SetDisk(L"\\\\?\\PhysicalDrive3", {STATUS_SUCCESS, true});
    VolumeFacts facts;
    facts.driveLetter = L'E';
    facts.label = L"Backup";
    facts.freeSpace = 3ULL << 30;
    m_probe.SetVolume(volumeName, {STATUS_SUCCESS, facts});
  } else {
    // Creating the loader fails with REGDB_E_CLASSNOTREG, so the device list cannot load the
    // service.
    m_vds.Fail(KVLOTest::FakeVdsCall::CreateLoader, REGDB_E_CLASSNOTREG);
  }
  setup.vds.createLoader = m_vds.Loader();
  setup.vds.connectPauseMs = servicePauseMs;
  setup.vds.releasePauseMs = servicePauseMs;
  // Only the connect and release pauses follow `servicePauseMs`; unadvise never pauses.
  setup.vds.unadvisePauseMs = 0;
  setup.vds.probe = &m_probe;
  setup.probe = &m_probe;
  setup.osMajor = 6;
  setup.osMinor = 1;
  // The member holds pointers to m_probe, which is declared before m_devices and so outlives it.
  m_devices = std::make_unique<CDiskMgmt::CMember>(setup);
  // Events a minute apart, from 4 May 2026 10:00 on.
  m_history = std::make_unique<CEventMedium>(m_scratch.Path(), [this] {
    // The hour and minute come from a counter that grows by one on each call, so call 0 gives
    // 10:00 and call 61 gives 11:01.
    SYSTEMTIME time{};
    time.wYear = 2026;
    time.wMonth = 5;
    time.wDay = 4;
    time.wHour = static_cast<WORD>(10 + m_minutes / 60);
    time.wMinute = static_cast<WORD>(m_minutes % 60);
    ++m_minutes;
    return time;
  });
}

// The sheet goes before its owner window, and Pump delivers the destroy messages. The device list
// is released before the fake service is shut down.
CSheetHarness::~CSheetHarness() {
  sheet.reset();
  owner.Destroy();
  Pump();
  m_devices.reset();
  m_vds.Shutdown();
}

bool CSheetHarness::Open() {
  if (m_resources == nullptr || !owner.Create(700, 520)) return false;
  PageServices services;
  services.history = m_history.get();
  services.devices = m_devices.get();
  sheet = std::make_unique<CPropertySheetExt>(m_resources, services);
  // The owner does what the main window does when a page asks for the
  // extended page.
  owner.onMessage = [this](UINT message, WPARAM, LPARAM lParam) {
    // The lambda ignores every other message, and also acts only while a sheet exists. A nonzero
    // lParam shows the extended page and zero hides it.
    if (message != WM_KVLO_SHOW_EXTENDED || !sheet) return;
    if (lParam) {
      sheet->ShowExtendedPage();
    } else {
      sheet->HideExtendedPage();
    }
  };
  sheet->InitPages(&job);
  // The sheet sits at (7, 7) in the owner, and Screenshot adds 14 to the width and height, which
  // is 7 on each side.
  if (!sheet->CreateChild(owner.Handle(), POINT{7, 7}, 1020)) return false;
  Pump();
  WaitForDevices(sheet->StandardPage());
  // Messages posted while the sheet was being created are dropped, so Edits counts only from here.
  owner.received.clear();
  return true;
}

bool CSheetHarness::Activate(CPropertyPage& page) {
  const int index = sheet->PageIndex(page);
  // As a click on the tab: the page on show is left first (PSM_SETCURSEL
  // asks it), then the page is shown.
  if (index < 0 || !sheet->SetActivePage(index)) return false;
  Pump();
  WaitForDevices(sheet->StandardPage());
  // Success needs both the switch to that index and a window for the page.
  return sheet->ActivePageIndex() == index && page.Handle() != nullptr;
}

void CSheetHarness::Click(CPropertyPage& page, int id) {
  ::SendMessageW(Item(page, id), BM_CLICK, 0, 0);
  Pump();
  // A click may search the devices again: done as far as the user sees.
  WaitForDevices(sheet->StandardPage());
}

// An indeterminate box counts as not ticked.
bool CSheetHarness::Ticked(CPropertyPage& page, int id) const {
  return ::IsDlgButtonChecked(page.Handle(), id) == BST_CHECKED;
}

void CSheetHarness::Type(CPropertyPage& page, int id, const std::wstring& text) {
  // As typed over the whole old text (a multi-line edit reports no change
  // of a text set by WM_SETTEXT).
  HWND edit = Item(page, id);
  ::SetFocus(edit);
  ::SendMessageW(edit, EM_SETSEL, 0, -1);
  ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
  Pump();
}

int CSheetHarness::Edits() const { return owner.Count(WM_KVLO_JOB_EDITED); }

bool CSheetHarness::Screenshot(const std::wstring& name) {
  RECT sheetRect{};
  ::GetWindowRect(sheet->Handle(), &sheetRect);
  // The sheet's size plus the 7-pixel margin on both sides. AdjustWindowRectEx turns that client
  // size into the outer size under the owner's styles.
  RECT frame{0, 0, sheetRect.right - sheetRect.left + 14, sheetRect.bottom - sheetRect.top + 14};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(owner.Handle(), GWL_STYLE)),
                       FALSE, static_cast<DWORD>(::GetWindowLongPtrW(owner.Handle(), GWL_EXSTYLE)));
  ::SetWindowPos(owner.Handle(), nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  // The resize is pumped through before the capture.
  Pump();
  return SaveScreenshot(owner.Handle(), name);
}

}  // namespace KVLO::Test
