// The window benchmark: how long the settings sheet takes to show a page
// with a long history and with many criteria, the times a user waits for
// the window to answer. It is no test: it prints one line per case,
//   <page> <count> <seconds to show the page> <seconds until its posted
//   work and first paint are done> <seconds to leave it>
// with a history file of that many records (written directly, a pass start
// and end each minute) or a job with that many criteria. The page is shown
// as a click on its tab shows it.
//
//   kvlo_bench_window.exe [history counts...] [-c criteria counts...]
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "app/PropertySheetExt.h"
#include "core/Platform.h"
#include "core/ResourceStrings.h"
#include "history/EventMedium.h"
#include "ui/Window.h"

#include <commctrl.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// A scratch folder below the temporary folder, emptied of a history.
std::wstring ScratchFolder() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"kvlo-window-bench\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  ::DeleteFileW((folder + L"history.event").c_str());
  return folder;
}

// A history of `count` records in the file's own form, one pass start or
// end a minute.
bool WriteHistory(const std::wstring& folder, int count) {
  std::string text;
  text.reserve(static_cast<size_t>(count) * 96);
  char line[160];
  for (int i = 0; i < count; ++i) {
    const int minute = i;
    const int day = 1 + minute / (24 * 60) % 28;
    const int month = 1 + minute / (28 * 24 * 60) % 12;
    const int year = 2020 + minute / (12 * 28 * 24 * 60);
    if (i % 2 == 0) {
      std::snprintf(line, sizeof(line),
                    "<event id=\"5\" timestamp=\"%04d%02d%02d%02d%02d00\">\r\n"
                    "<detail id=\"2\">\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\"
                    "</detail>\r\n</event>\r\n",
                    year, month, day, minute / 60 % 24, minute % 60);
    } else {
      std::snprintf(line, sizeof(line),
                    "<event id=\"6\" timestamp=\"%04d%02d%02d%02d%02d00\">"
                    "<detail id=\"1\">%d</detail>\r\n</event>\r\n",
                    year, month, day, minute / 60 % 24, minute % 60,
                    i % 10 == 1 ? -1073741810 : 0);
    }
    text += line;
  }
  HANDLE file = ::CreateFileW((folder + L"history.event").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr) != FALSE &&
                  written == text.size();
  ::CloseHandle(file);
  return ok;
}

// The owner window the sheet lives in.
class COwner : public KVLO::CWindow {
 public:
  bool Make() {
    return Create(0, L"Window benchmark", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, 20,
                  20, 700, 520, nullptr, nullptr);
  }
};

// Shows `page` of a sheet over `job` and `history` and prints the times.
void Measure(const char* name, int count, KVLO::JobConfiguration& job, KVLO::CEventMedium& history,
             bool historyPage) {
  COwner owner;
  if (!owner.Make()) {
    std::printf("%s %d: no window\n", name, count);
    return;
  }
  KVLO::PageServices services;
  services.history = &history;
  services.displaySettings = 0;
  KVLO::CPropertySheetExt sheet(KVLO::CResourceLibrary::Instance().Module(), services);
  sheet.InitPages(&job);
  // The sheet opens on the start page: neither measured page is filled yet.
  if (!sheet.CreateChild(owner.Handle(), POINT{7, 7}, 1020)) {
    std::printf("%s %d: no sheet\n", name, count);
    return;
  }
  sheet.SetActivePage(sheet.PageIndex(sheet.StartPage()));
  Pump();
  KVLO::CPropertyPage& page = historyPage
                                  ? static_cast<KVLO::CPropertyPage&>(sheet.EventPage())
                                  : static_cast<KVLO::CPropertyPage&>(sheet.StandardPage());
  Clock::time_point start = Clock::now();
  sheet.SetActivePage(sheet.PageIndex(page));
  const double shown = Seconds(start);
  // What the page posted to itself (the device list) and its first paint.
  start = Clock::now();
  Pump();
  ::UpdateWindow(owner.Handle());
  const double settled = Seconds(start);
  start = Clock::now();
  sheet.SetActivePage(sheet.PageIndex(sheet.StartPage()));
  Pump();
  const double left = Seconds(start);
  std::printf("%s %d %.3f %.3f %.3f\n", name, count, shown, settled, left);
  std::fflush(stdout);
  sheet.Destroy();
  owner.Destroy();
  Pump();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_DATE_CLASSES};
  ::InitCommonControlsEx(&controls);
  if (KVLO::CResourceLibrary::Instance().LoadBesideExecutable() != STATUS_SUCCESS) {
    std::printf("the resource library beside the program cannot be loaded\n");
    return 1;
  }
  std::vector<int> histories;
  std::vector<int> criteria;
  bool criteriaCounts = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"-c") == 0) {
      criteriaCounts = true;
      continue;
    }
    (criteriaCounts ? criteria : histories).push_back(static_cast<int>(std::wcstol(argv[i], nullptr, 10)));
  }
  if (histories.empty() && criteria.empty()) {
    histories = {10000, 100000};
    criteria = {1000, 10000};
  }
  std::printf("page count shown_s settled_s left_s\n");
  const std::wstring folder = ScratchFolder();
  for (int count : histories) {
    if (!WriteHistory(folder, count)) {
      std::printf("history %d: not written\n", count);
      continue;
    }
    KVLO::CEventMedium history(folder);
    KVLO::JobConfiguration job;
    Measure("history", count, job, history, true);
  }
  ::DeleteFileW((folder + L"history.event").c_str());
  KVLO::CEventMedium history(folder);
  for (int count : criteria) {
    KVLO::JobConfiguration job;
    job.parameter = 0;
    for (int i = 0; i < count; ++i) {
      job.criteria.push_back(L"C:\\data\\folder" + std::to_wstring(i) + L"\\*");
    }
    Measure("criteria", count, job, history, false);
  }
  return 0;
}
