/*
 * A property page that edits one job: its criteria list, its instruction radio buttons, two
 * display settings and its target device. OnSetActive fills the controls from m_job, and every
 * user edit rewrites the whole job from the controls through StoreToJob before calling Edited.
 * Devices are listed on a worker thread: FillDeviceCombo hands it a DeviceSearch, and the thread
 * posts kDevicesListedMessage with that search's number. DevicesListed then joins the thread and
 * either starts a repeat that was asked for or shows the list. The combo box's items point into
 * m_devices, and WM_DESTROY joins any running search before the page goes.
 */
#include "app/StandardPage.h"

#include <algorithm>
#include <map>

#include "app/CriteriaDialog.h"
#include "core/CommunicationObject.h"
#include "core/LogFile.h"
#include "core/TextCase.h"
#include "resource.h"
#include "storage/FileOperations.h"
#include "storage/PathForms.h"
#include "ui/Dpi.h"
#include "ui/FolderBrowser.h"
#include "ui/UiTexts.h"

KVLO_LOG_MODULE("StandardPage");

namespace KVLO {

namespace {

// A picked path with a trailing backslash when it names a folder.
std::wstring WithFolderMark(std::wstring path) {
  // E.g. a picked folder "D:\Photos" becomes "D:\Photos\". A file stays as it is, and so does a
  // path that is empty, already ends in a backslash or has attributes that cannot be read.
  ULONG attributes = 0;
  if (!path.empty() && path.back() != L'\\' &&
      Storage::GetAttributes(path, &attributes) == STATUS_SUCCESS &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    path += L'\\';
  }
  return path;
}

// The controls that edit the job's criteria or instruction. They are enabled only while no pass
// runs and a job is loaded.
constexpr int kEditing[] = {CStandardPage::kCriteria,       CStandardPage::kAdd,
                            CStandardPage::kBrowse,         CStandardPage::kCopy,
                            CStandardPage::kAddInstruction, CStandardPage::kMirror};
// Subfolder names are tried up to "<name> (999)".
constexpr UINT kMaxSuffix = 999;

// A criterion's volume part (the text minus what StripVolumeRoot leaves)
// and its first folder (behind one leading backslash, up to the next).
void VolumeAndFirstFolder(const std::wstring& text, std::wstring& volume, std::wstring& folder) {
  // Where StripVolumeRoot leaves "\Data\Mail" of "C:\Data\Mail", the volume is "C:" and the folder
  // is "Data". Where it fails, the volume is empty and the folder is read from the whole text.
  std::wstring rest = text;
  if (!Storage::StripVolumeRoot(rest)) rest = text;
  volume = text.substr(0, text.size() - rest.size());
  std::wstring_view tail(rest);
  if (!tail.empty() && tail.front() == L'\\') tail.remove_prefix(1);
  folder = std::wstring(tail.substr(0, tail.find(L'\\')));
}

bool IsTicked(HWND page, int id) { return ::IsDlgButtonChecked(page, id) == BST_CHECKED; }

}  // namespace

CStandardPage::CStandardPage(HMODULE resources, const PageServices& services)
    : CPropertyPageBase(resources, kTemplateId, kTitleId), m_services(services) {}

BOOL CStandardPage::OnInitDialog() {
  HWND list = Item(kCriteria);
  ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
  RECT client{};
  ::GetClientRect(list, &client);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  // One column as wide as the list minus a vertical scroll bar at the list's DPI, so a scroll bar
  // that appears does not add a horizontal one.
  column.cx = client.right - MetricForDpi(SM_CXVSCROLL, WindowDpi(list));
  ::SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  // The combo box is owner-drawn by m_combo, which needs the library's images.
  m_combo.Attach(Item(kDevice), Resources());
  EnableToolTips();
  return TRUE;
}

int CStandardPage::ItemCount() const {
  return static_cast<int>(::SendMessageW(Item(kCriteria), LVM_GETITEMCOUNT, 0, 0));
}

std::wstring CStandardPage::RowText(int index) const {
  // The buffer doubles until the text fits. A copy count one short of the buffer means the text
  // filled it and may be cut: e.g. 1023 characters in 1024 tries again with 2048.
  std::wstring text(1024, L'\0');
  for (;;) {
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = text.data();
    item.cchTextMax = static_cast<int>(text.size());
    const auto copied = static_cast<size_t>(
        ::SendMessageW(Item(kCriteria), LVM_GETITEMTEXTW, index, reinterpret_cast<LPARAM>(&item)));
    if (copied + 1 < text.size()) {
      text.resize(copied);
      return text;
    }
    text.resize(text.size() * 2);
  }
}

bool CStandardPage::OnSetActive() {
  if (m_job != nullptr) {
    // Redraw is off while all rows are rebuilt, and LVM_SETITEMCOUNT reserves room for them first.
    HWND list = Item(kCriteria);
    ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    m_selectedItem = -1;
    // The job's criteria are shown in one go; folders of one name on two
    // volumes ask (once) whether the volumes are kept apart.
    AskForVolumePrefix(m_job->criteria);
    ::SendMessageW(list, LVM_SETITEMCOUNT, m_job->criteria.size(), 0);
    for (const std::wstring& criterion : m_job->criteria) InsertRow(criterion);
    ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(list, nullptr, TRUE);
    // The radio ids kCopy..kMirror run in the same order as InstructionCopy..InstructionSynchron,
    // so an instruction maps to kCopy plus its offset. Any other value leaves the radios as they
    // were.
    if (m_job->instruction >= InstructionCopy && m_job->instruction <= InstructionSynchron) {
      m_instructionRadio = kCopy + m_job->instruction - InstructionCopy;
      ::CheckRadioButton(m_hwnd, kCopy, kMirror, m_instructionRadio);
    }
    ::CheckDlgButton(m_hwnd, kOwnDisplaySettings,
                     (m_job->display_settings & 1) ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(m_hwnd, kShowExtended,
                     (m_job->display_settings & 2) ? BST_CHECKED : BST_UNCHECKED);
    // Value 1 of display_settings is the own display settings box and value 2 the extended view,
    // which the main window is told to show.
    if (m_job->display_settings & 2) PostToMainWindow(WM_KVLO_SHOW_EXTENDED, 1, 1);
  } else {
    KVLO_LOG(L"Configuration missing");
  }
  ::PostMessageW(m_hwnd, kFillDevicesMessage, 0, 0);
  m_active = true;
  SetEnabledStates();
  return CPropertyPageBase::OnSetActive();
}

void CStandardPage::EnableControls(bool running) {
  // While the page is inactive only m_running is kept; OnSetActive applies it.
  m_running = running;
  if (m_active) SetEnabledStates();
}

void CStandardPage::SetEnabledStates() {
  const bool editable = !m_running && m_job != nullptr;
  for (int id : kEditing) ::EnableWindow(Item(id), editable);
  ::EnableWindow(Item(kRemove), editable && m_selectedItem >= 0);
  // The device controls stay off while the devices are searched for.
  ::EnableWindow(Item(kSearch), !m_running && !IsSearchingDevices());
  ::EnableWindow(Item(kDevice), !m_running && !IsSearchingDevices());
  // Both change the job: nothing is edited while a pass runs.
  ::EnableWindow(Item(kOwnDisplaySettings), !m_running);
  ::EnableWindow(Item(kShowExtended), !m_running);
}

void CStandardPage::StoreToJob() {
  if (m_hwnd == nullptr) return;
  if (m_job == nullptr) {
    KVLO_LOG(L"Configuration missing");
    return;
  }
  uint16_t display = 0;
  // The instruction is none unless a radio in kCopy..kMirror is ticked; if more than one is
  // ticked, the highest id wins.
  m_job->instruction = InstructionNone;
  for (int id = kCopy; id <= kMirror; ++id) {
    if (IsTicked(m_hwnd, id)) {
      m_job->instruction = InstructionCopy + id - kCopy;
      m_instructionRadio = id;
    }
  }
  if (IsTicked(m_hwnd, kOwnDisplaySettings)) display |= 1;
  std::vector<std::wstring> criteria;
  const int count = ItemCount();
  // The rows are read back in list order and replace the job's whole list.
  for (int index = 0; index < count; ++index) criteria.push_back(RowText(index));
  m_job->criteria = std::move(criteria);
  // The device fields change only for a present device, so a job whose configured device is absent
  // keeps its target.
  if (HasPresentDevice()) {
    m_job->device_path = m_selectedDevice.devicePath;
    m_job->device_desc = m_selectedDevice.GetDescriptionText();
    m_job->device_offset = m_selectedDevice.offset;
    m_job->device_flags = static_cast<int32_t>(m_selectedDevice.flags);
  }
  if (IsTicked(m_hwnd, kShowExtended)) display |= 2;
  m_job->display_settings = display;
}

void CStandardPage::AddCriterion(const std::wstring& text) {
  if (text.empty() || m_hwnd == nullptr) return;
  // Asks only while the job does not already keep volumes apart. E.g. adding "D:\Data" beside a
  // row "C:\Data\Mail" finds the same first folder on two volumes and asks; a Yes ends the search.
  // The row is added whatever the answer.
  if (m_job != nullptr && (m_job->parameter & ParameterVolumePrefix) == 0) {
    std::wstring volume;
    std::wstring folder;
    VolumeAndFirstFolder(text, volume, folder);
    const int count = ItemCount();
    for (int index = 0; index < count; ++index) {
      std::wstring otherVolume;
      std::wstring otherFolder;
      VolumeAndFirstFolder(RowText(index), otherVolume, otherFolder);
      if (EqualIgnoringCase(folder, otherFolder) && !EqualIgnoringCase(volume, otherVolume) &&
          AskYesNo(m_hwnd, Resources(), IDS_QUESTION_VOLUME_PREFIX)) {
        m_job->parameter |= ParameterVolumePrefix;
        break;
      }
    }
  }
  InsertRow(text);
}

void CStandardPage::AskForVolumePrefix(const std::vector<std::wstring>& criteria) {
  if (m_job == nullptr || (m_job->parameter & ParameterVolumePrefix) != 0) return;
  // First folder (in capitals) -> the volume it was first seen on.
  std::map<std::wstring, std::wstring> seen;
  for (const std::wstring& criterion : criteria) {
    std::wstring volume;
    std::wstring folder;
    VolumeAndFirstFolder(criterion, volume, folder);
    const auto [entry, added] = seen.emplace(UpperCase(folder), volume);
    if (!added && !EqualIgnoringCase(entry->second, volume)) {
      if (AskYesNo(m_hwnd, Resources(), IDS_QUESTION_VOLUME_PREFIX)) {
        m_job->parameter |= ParameterVolumePrefix;
      }
      return;
    }
  }
}

void CStandardPage::InsertRow(const std::wstring& text) {
  // Rows are appended at the end, and an empty text adds none.
  if (text.empty()) return;
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = ItemCount();
  item.pszText = const_cast<wchar_t*>(text.c_str());
  ::SendMessageW(Item(kCriteria), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void CStandardPage::FillDeviceCombo(bool refresh) {
  if (m_hwnd == nullptr) return;
  // A running search is not interrupted. A repeat is noted, a refresh is kept if either request
  // asked for one, and DevicesListed starts the repeat.
  if (m_searchThread) {
    m_searchAgain = true;
    m_refreshAgain = m_refreshAgain || refresh;
    return;
  }
  ::EnableWindow(Item(kSearch), FALSE);
  ::EnableWindow(Item(kDevice), FALSE);
  // The combo box is cleared before m_devices, so no item points into the old list, and a
  // placeholder item takes its place.
  m_combo.Clear();
  m_selectedDevice = CDeviceInformation();
  m_devices.clear();
  const int searching =
      m_combo.AddItem(LoadText(IDS_DEVICES_SEARCHING), ComboItemLook::Absent, nullptr);
  if (searching >= 0) m_combo.Select(searching);

  // Each search gets the next number, so a message from an earlier search carries an older number
  // and is ignored.
  auto search = std::make_unique<DeviceSearch>(
      DeviceSearch{m_hwnd, ++m_searchNumber, refresh, m_services.displaySettings.value_or(0),
                   std::wstring(), m_services.Devices(), DeviceInformationList()});
  // Value 1 of display_settings asks the search for every device.
  if (m_job != nullptr && (m_job->display_settings & 1)) search->includeAll = 1;
  if (m_job != nullptr) search->configured = m_job->device_path;
  // The thread gets a raw pointer. The object stays owned by m_search until the thread is joined,
  // and moving the unique_ptr does not move the object.
  m_searchThread.Reset(::CreateThread(nullptr, 0, DeviceSearch::Run, search.get(), 0, nullptr));
  if (!m_searchThread) {
    // Without a thread the list is made here, as it must be shown.
    KVLO_LOG(L"device search thread %u", ::GetLastError());
    DeviceSearch::Run(search.get());
    m_search = std::move(search);
    ShowDevices();
    return;
  }
  m_search = std::move(search);
}

DWORD WINAPI CStandardPage::DeviceSearch::Run(void* parameter) {
  // A failing list or an exception leaves the list empty. The thread's last step is to post its
  // number, and only if it has a page.
  auto* search = static_cast<DeviceSearch*>(parameter);
  try {
    if (search->disks.GetDeviceList(search->devices, search->refresh, search->includeAll) !=
        STATUS_SUCCESS) {
      search->devices.clear();
    }
    // A job whose target is a present volume shows it although the list
    // (without fixed volumes) leaves it out.
    const std::wstring& configured = search->configured;
    // Only a volume GUID path is added this way, and it is compared ignoring case, as in
    // ShowDevices.
    if (!configured.empty() && IsVolumeGuidDevicePath(configured) &&
        std::none_of(search->devices.begin(), search->devices.end(),
                     [&](const CDeviceInformation& device) {
                       return EqualIgnoringCase(device.devicePath, configured);
                     })) {
      CDeviceInformation volume;
      if (search->disks.DescribeVolumeTarget(configured, volume) == STATUS_SUCCESS) {
        search->devices.push_back(std::move(volume));
      }
    }
  } catch (...) {
    KVLO_LOG(L"device search: exception");
    search->devices.clear();
  }
  if (search->page != nullptr) {
    ::PostMessageW(search->page, kDevicesListedMessage, search->number, 0);
  }
  return 0;
}

void CStandardPage::DevicesListed(WPARAM number) {
  // Messages from an earlier search, or arriving after EndDeviceSearch, find another number or no
  // thread.
  if (!m_searchThread || number != m_searchNumber) return;
  // The thread posts as its last step: it has ended or is about to.
  ::WaitForSingleObject(m_searchThread.Get(), INFINITE);
  m_searchThread.Reset();
  // A search asked for while this one ran starts now, and its list replaces this one, which is
  // never shown.
  if (m_searchAgain) {
    const bool refresh = m_refreshAgain;
    m_searchAgain = false;
    m_refreshAgain = false;
    FillDeviceCombo(refresh);
    return;
  }
  ShowDevices();
}

void CStandardPage::ShowDevices() {
  m_combo.Clear();
  // The list moves out of the finished search, which is then freed.
  m_devices = m_search ? std::move(m_search->devices) : DeviceInformationList();
  m_search.reset();
  const std::wstring configured = m_job != nullptr ? m_job->device_path : std::wstring();
  // A job offset of 0 matches a device at any offset. `matches` runs only with a configured path,
  // which needs m_job.
  auto matches = [&](const CDeviceInformation& device) {
    return EqualIgnoringCase(device.devicePath, configured) &&
           (m_job->device_offset == 0 || device.offset == m_job->device_offset);
  };
  // The combo box points into the list, which stays as it is from here on.
  int selected = -1;
  for (const CDeviceInformation& device : m_devices) {
    // Hotplug devices are drawn as attachable, all others as present.
    const ComboItemLook look = (device.flags & DeviceInformationHotplug) ? ComboItemLook::Attachable
                                                                         : ComboItemLook::Present;
    const int index = m_combo.AddItem(device.GetDisplayText(), look, &device);
    if (selected < 0 && !configured.empty() && matches(device)) {
      selected = index;
      m_selectedDevice = device;
    }
  }
  // A configured device that is not found stays shown as an absent item, named by its description
  // or else its path. The item has no data, so picking it chooses no device.
  if (selected < 0 && m_job != nullptr) {
    const std::wstring& text = m_job->device_desc.empty() ? configured : m_job->device_desc;
    if (!text.empty()) selected = m_combo.AddItem(text, ComboItemLook::Absent, nullptr);
  }
  if (selected >= 0) m_combo.Select(selected);
  m_combo.FitDroppedWidth();
  ::EnableWindow(Item(kSearch), !m_running);
  ::EnableWindow(Item(kDevice), !m_running);
}

void CStandardPage::EndDeviceSearch() {
  if (!m_searchThread) return;
  // The device list it works on may go with the page's owner.
  ::WaitForSingleObject(m_searchThread.Get(), INFINITE);
  // The thread has ended, so its search object can go, and any repeat that was asked for is
  // dropped.
  m_searchThread.Reset();
  m_search.reset();
  m_searchAgain = false;
}

void CStandardPage::SuggestSubfolder() {
  // Offers a subfolder only for a synchron job on a present device that neither uses the computer
  // name nor has a subfolder yet.
  if (m_job == nullptr || m_job->instruction != InstructionSynchron || !HasPresentDevice()) return;
  if ((m_job->parameter & ParameterComputerName) ||
      ((m_job->parameter & ParameterSubfolder) && !m_job->subfolder.empty())) {
    return;
  }
  if (!AskYesNo(m_hwnd, Resources(), IDS_QUESTION_SUBFOLDER)) return;
  // The bit is set as soon as the user agrees, before a free name is found.
  m_job->parameter |= ParameterSubfolder;
  // The folders of the device, through its drive letter where it has one (a
  // disk's device path names no folder).
  std::wstring base = m_selectedDevice.driveLetter
                          ? std::wstring{m_selectedDevice.driveLetter, L':', L'\\'}
                          : m_selectedDevice.devicePath;
  // E.g. drive letter E gives "E:\".
  if (base.empty() || base.back() != L'\\') base += L'\\';
  const std::wstring name = LoadText(IDS_DEFAULT_SUBFOLDER);
  // If the name were "Backup" with "Backup" and "Backup (1)" taken, "Backup (2)" would become the
  // subfolder. With all 999 taken, the subfolder is left as it was.
  if (!Storage::PathExists(base + name, true)) {
    m_job->subfolder = name;
    return;
  }
  for (UINT number = 1; number <= kMaxSuffix; ++number) {
    const std::wstring candidate = name + L" (" + std::to_wstring(number) + L")";
    if (!Storage::PathExists(base + candidate, true)) {
      m_job->subfolder = candidate;
      return;
    }
  }
}

void CStandardPage::AddFromUser(const std::wstring& text) {
  if (text.empty()) return;
  // The row goes in first, so StoreToJob reads it back with the others.
  AddCriterion(text);
  StoreToJob();
  Edited();
}

void CStandardPage::RemoveSelected() {
  if (m_selectedItem < 0) return;
  ::SendMessageW(Item(kCriteria), LVM_DELETEITEM, m_selectedItem, 0);
  m_selectedItem = -1;
  SetEnabledStates();
  StoreToJob();
  Edited();
}

void CStandardPage::DeviceChosen() {
  // Placeholder and absent items carry no data, so picking one leaves no device chosen.
  const auto* device = static_cast<const CDeviceInformation*>(m_combo.ItemData(m_combo.Selected()));
  m_selectedDevice = device != nullptr ? *device : CDeviceInformation();
  // SuggestSubfolder checks m_selectedDevice, so it is set first.
  if (m_job != nullptr && m_job->instruction == InstructionSynchron && device != nullptr) {
    SuggestSubfolder();
  }
  StoreToJob();
  Edited();
}

void CStandardPage::InstructionClicked(int id) {
  // Switching to kMirror from another radio offers a subfolder. The instruction is set to synchron
  // ahead of StoreToJob so that SuggestSubfolder's own check passes.
  if (id == kMirror && m_instructionRadio != kMirror && m_job != nullptr &&
      (m_job->parameter & ParameterComputerName) == 0 &&
      ((m_job->parameter & ParameterSubfolder) == 0 || m_job->subfolder.empty()) &&
      HasPresentDevice()) {
    m_job->instruction = InstructionSynchron;
    SuggestSubfolder();
  }
  m_instructionRadio = id;
  StoreToJob();
  Edited();
}

bool CStandardPage::OnCommand(WORD id, WORD code, HWND) {
  if (code == BN_CLICKED) {
    switch (id) {
      case kAdd: {
        CCriteriaDlg dialog(Resources());
        if (dialog.DoModal(m_hwnd) == IDOK) AddFromUser(dialog.GetCriterion());
        return true;
      }
      case kBrowse:
        AddFromUser(WithFolderMark(BrowseForFolderOrFile(m_hwnd, LoadText(IDS_BROWSE_TITLE))));
        return true;
      case kRemove:
        RemoveSelected();
        return true;
      case kSearch:
        FillDeviceCombo(true);
        return true;
      case kCopy:
      case kAddInstruction:
      case kMirror:
        InstructionClicked(id);
        return true;
      case kOwnDisplaySettings:
        // The own display setting changes which devices the search includes, so the list is
        // searched again.
        StoreToJob();
        Edited();
        FillDeviceCombo(true);
        return true;
      case kShowExtended: {
        const bool shown = IsTicked(m_hwnd, kShowExtended);
        StoreToJob();
        Edited();
        // The main window is told the new state of the extended view.
        PostToMainWindow(WM_KVLO_SHOW_EXTENDED, 1, shown ? 1 : 0);
        return true;
      }
      default:
        return false;
    }
  }
  if (id == kDevice && code == CBN_SELCHANGE) {
    DeviceChosen();
    return true;
  }
  return false;
}

bool CStandardPage::OnNotify(NMHDR* header) {
  if (header->idFrom == kCriteria && header->code == LVN_ITEMCHANGED) {
    const auto* change = reinterpret_cast<NMLISTVIEW*>(header);
    if (change->uChanged & LVIF_STATE) {
      // The selection follows the list's notifications: a row that gains it sets m_selectedItem,
      // and one that loses it clears it.
      if (change->uNewState & LVIS_SELECTED) {
        m_selectedItem = change->iItem;
      } else if (change->uOldState & LVIS_SELECTED) {
        m_selectedItem = -1;
      }
      if (m_active) SetEnabledStates();
    }
    SetMessageResult(0);
    return true;
  }
  return CPropertyPageBase::OnNotify(header);
}

INT_PTR CStandardPage::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MEASUREITEM:
      if (wParam == kDevice) {
        HWND combo = Item(kDevice);
        // When the combo box is not there yet, the page stands in for measuring.
        CComboBoxExtended::MeasureItem(combo ? combo : m_hwnd,
                                       reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
        return TRUE;
      }
      break;
    case WM_DRAWITEM:
      if (wParam == kDevice) {
        m_combo.DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      }
      break;
    case kFillDevicesMessage:
      FillDeviceCombo(false);
      return TRUE;
    case kDevicesListedMessage:
      DevicesListed(wParam);
      return TRUE;
    case kDpiChangedAfterParentMessage:
      // The device images and the items' height for the page's new DPI.
      m_combo.Attach(Item(kDevice), Resources());
      if (HWND combo = Item(kDevice)) {
        MEASUREITEMSTRUCT measure{};
        CComboBoxExtended::MeasureItem(combo, &measure);
        ::SendMessageW(combo, CB_SETITEMHEIGHT, 0, measure.itemHeight);
      }
      return FALSE;
    case WM_DESTROY:
      // The search thread is joined before the page goes, because it may still use the page's
      // device source and post to the page.
      EndDeviceSearch();
      break;
    default:
      break;
  }
  return CPropertyPageBase::DialogProc(message, wParam, lParam);
}

}  // namespace KVLO
