/*
 * Implements the UI test helpers. CDialogDriver keeps all its state in one global DriverState that
 * a thread timer callback reads, so it must be made and destroyed on the thread whose modal loops
 * it serves, and a second driver would replace the first's state. Every 40 ms tick looks for a
 * newly shown visible dialog of this process and hands it to the next queued step; dialogs beyond
 * the queue are dismissed and counted. The other functions pump messages, wait on conditions
 * against deadlines, build a CTestMainWindow over scratch-folder services, record what an owner
 * window receives, and write a window's screen pixels to PNG through GDI and WIC.
 */
#include "UiTestSupport.h"

#include "core/Handles.h"

#include <wincodec.h>

#include <algorithm>
#include <deque>

#include "app/CriteriaDialog.h"
#include "core/ResourceStrings.h"

namespace KVLO::Test {

namespace {

struct DriverState {
  // Steps run in the order queued, one per dialog found.
  std::deque<CDialogDriver::Step> steps;
  std::vector<std::wstring> questions;
  int unexpected = 0;
  // The dialog last handed out; excluding it keeps one dialog from being handed to two steps while
  // it is still closing.
  HWND lastHandled = nullptr;
  // Dialogs that were open before the driver began (a main window).
  std::vector<HWND> present;
  // Counts ticks for which lastHandled stays visible; at 40 ms a tick, 25 ticks is one second.
  int ticksStillShown = 0;
  UINT_PTR timer = 0;
};
// Non-null only between the driver's constructor and destructor; DriverTick checks for null.
DriverState* g_driver = nullptr;

// EnumWindows callback that stops at the first match by returning FALSE, writing it through
// `found`. A match belongs to this process, is visible, has class "#32770", and is neither
// lastHandled nor one of the dialogs present at the start. A class name longer than the buffer is
// truncated and so never equals "#32770".
BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  wchar_t className[16] = {};
  ::GetClassNameW(window, className, 16);
  const auto& present = g_driver->present;
  if (process == ::GetCurrentProcessId() && ::IsWindowVisible(window) &&
      std::wstring(className) == L"#32770" && window != g_driver->lastHandled &&
      std::find(present.begin(), present.end(), window) == present.end()) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

void Dismiss(HWND dialog) {
  ++g_driver->unexpected;
  // No is preferred when the dialog has that button; otherwise Cancel is used.
  Press(dialog, ::GetDlgItem(dialog, IDNO) ? IDNO : IDCANCEL);
}

void CALLBACK DriverTick(HWND, UINT, UINT_PTR, DWORD) {
  if (g_driver == nullptr) return;
  // A dialog its step did not end is dismissed after a second.
  HWND handled = g_driver->lastHandled;
  if (handled != nullptr && ::IsWindow(handled) && ::IsWindowVisible(handled)) {
    // Pre-increment compared with == fires exactly once per dialog, since the counter keeps rising
    // past 25 if the dismissal does not close it.
    if (++g_driver->ticksStillShown == 25) Dismiss(handled);
  } else {
    g_driver->ticksStillShown = 0;
  }
  HWND dialog = nullptr;
  ::EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&dialog));
  if (dialog == nullptr) return;
  // Recorded before the step runs, so later ticks do not find the same dialog again.
  g_driver->lastHandled = dialog;
  g_driver->ticksStillShown = 0;
  if (g_driver->steps.empty()) {
    Dismiss(dialog);
    return;
  }
  // The step is taken off the queue before it runs. If the step opens another dialog, the tick
  // inside that nested modal loop then sees the following step.
  CDialogDriver::Step step = std::move(g_driver->steps.front());
  g_driver->steps.pop_front();
  step(dialog);
}

}  // namespace

CDialogDriver::CDialogDriver() {
  g_driver = new DriverState;
  HWND dialog = nullptr;
  // Each EnumWindows pass returns one dialog not yet in `present`, because FindDialog skips those
  // listed. The loop therefore collects every already open dialog and stops once a pass finds
  // none.
  while (::EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&dialog)), dialog != nullptr) {
    g_driver->present.push_back(dialog);
    dialog = nullptr;
  }
  // A timer with no window fires its callback on this thread's message loops, modal ones included,
  // which is how steps reach modal dialogs.
  g_driver->timer = ::SetTimer(nullptr, 0, 40, DriverTick);
}

CDialogDriver::~CDialogDriver() {
  ::KillTimer(nullptr, g_driver->timer);
  delete g_driver;
  g_driver = nullptr;
}

void CDialogDriver::Then(Step step) { g_driver->steps.push_back(std::move(step)); }

CDialogDriver::Step CDialogDriver::Answer(int button) {
  // The text is noted before the press, while the box still exists.
  return [button](HWND box) {
    g_driver->questions.push_back(MessageText(box));
    Press(box, button);
  };
}

int CDialogDriver::Pending() const { return static_cast<int>(g_driver->steps.size()); }
int CDialogDriver::Unexpected() const { return g_driver->unexpected; }
const std::vector<std::wstring>& CDialogDriver::Questions() const { return g_driver->questions; }
void CDialogDriver::ClearQuestions() { g_driver->questions.clear(); }

std::wstring MessageText(HWND box) {
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return text;
}

void Press(HWND dialog, int id) {
  // An existing button is clicked with BM_CLICK, as a user would. Without one, the dialog is sent
  // the BN_CLICKED command directly.
  HWND button = ::GetDlgItem(dialog, id);
  if (button != nullptr) {
    ::SendMessageW(button, BM_CLICK, 0, 0);
  } else {
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  }
}

HMODULE Resources() {
  CResourceLibrary& library = CResourceLibrary::Instance();
  // Loaded on first use only; later calls return the same module.
  if (!library.IsLoaded()) library.LoadBesideExecutable();
  return library.Module();
}

void Pump() {
  MSG message;
  // Runs until the queue is empty, so messages posted while dispatching are handled in the same
  // call.
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

bool PumpUntilEnabled(HWND control, bool enabled, DWORD milliseconds) {
  const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
  for (;;) {
    Pump();
    // The condition is tested after every pump and before the deadline check, so reaching it at
    // the deadline still counts as success.
    if ((::IsWindowEnabled(control) != FALSE) == enabled) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(10);
  }
}

bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
  const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
  for (;;) {
    Pump();
    if (done()) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(10);
  }
}

bool WaitForDevices(const CStandardPage& page) {
  // Uses PumpUntil's default of 10 seconds.
  return PumpUntil([&] { return !page.IsSearchingDevices(); });
}

bool CTestMainWindow::Open() {
  // The history is made first because the configuration is built over it. The services point at
  // these members, so the members must outlive the window.
  history = std::make_unique<CEventMedium>(dir.Path());
  configuration = std::make_unique<CConfiguration>(dir.Path(), *history);
  CKVLODlg::Services services;
  services.configuration = configuration.get();
  services.history = history.get();
  services.communication = &communication;
  // Every message box the window opens is answered Cancel, with no dialog shown.
  services.messageBox = [](HWND, const std::wstring&, const std::wstring&, UINT) {
    return IDCANCEL;
  };
  window = std::make_unique<CKVLODlg>(Resources(), std::move(services));
  if (!window->CreateModeless(Resources(), CKVLODlg::kTemplateId, nullptr)) return false;
  ::ShowWindow(window->Handle(), SW_SHOW);
  Pump();
  // False when creation fails, when there is no sheet, or when the device search does not end in
  // time.
  return window->Sheet() != nullptr && WaitForDevices(window->Sheet()->StandardPage());
}

CTestMainWindow::~CTestMainWindow() {
  // The window goes first, while the services it points to still exist; Pump then handles what its
  // destruction posted.
  window.reset();
  Pump();
}

bool TypeCriterion(HWND dialog, const std::wstring& text) {
  ::SetWindowTextW(::GetDlgItem(dialog, CCriteriaDlg::kText), text.c_str());
  // The dialog looks for the folder after a pause, on a thread of its own:
  // OK is off until the answer comes. Only the dialog's own messages are
  // handled here (a dialog driver's timer would take the wait for a stuck
  // dialog).
  HWND ok = ::GetDlgItem(dialog, IDOK);
  // The wait lasts the dialog's check pause plus 700 ms of slack for its thread to answer.
  const ULONGLONG deadline = ::GetTickCount64() + CCriteriaDlg::kCheckPauseMs + 700;
  while (::IsWindowEnabled(ok) == FALSE && ::GetTickCount64() < deadline) {
    MSG message;
    while (::PeekMessageW(&message, dialog, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::Sleep(10);
  }
  // Checked again after the loop, so an OK button enabled right at the deadline still counts.
  return ::IsWindowEnabled(ok) != FALSE;
}

bool COwnerWindow::Create(int width, int height) {
  return CWindow::Create(0, L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, 20, 20,
                         width, height, nullptr, nullptr);
}

int COwnerWindow::Count(UINT message) const {
  int count = 0;
  // Counts entries of that message type, in recorded order.
  for (const Received& item : received) count += item.message == message ? 1 : 0;
  return count;
}

LRESULT COwnerWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Only WM_COMMAND, the tray callback message 10045 and messages from WM_APP up are recorded.
  // Everything else takes the base window procedure.
  if (message == WM_COMMAND || message == 10045 || message >= WM_APP) {
    received.push_back({message, wParam, lParam});
    if (onMessage) onMessage(message, wParam, lParam);
    // Only the tray callback returns the configurable answer; every other recorded message returns
    // 0.
    if (message == 10045) return trayAnswer;
    return 0;
  }
  return CWindow::WindowProc(message, wParam, lParam);
}

bool SaveScreenshot(HWND window, const std::wstring& name) {
  // The build directory as Wine sees it (drive Z: is the host's root).
  std::string unixDir = KVLO_SCREENSHOT_DIR;
  std::wstring dir = L"Z:";
  // Each '/' becomes '\' and every other char is widened on its own, so the directory name must be
  // ASCII.
  for (char c : unixDir) dir += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  ::CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring path = dir + L"\\" + name + L".png";

  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // Redrawing and pumping first makes the screen show the window's current state before it is
  // copied.
  Pump();
  RECT rect{};
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // Fails for an empty or inverted rectangle before any GDI object is made.
  if (width <= 0 || height <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, matching the top-first row order WritePixels
  // expects.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  CGdiObject bitmap(::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  HGDIOBJ old = ::SelectObject(memory, bitmap.Get());
  ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  ::SelectObject(memory, old);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);

  // COM stays initialised for as long as the encoding chain below runs.
  CComScope com(COINIT_APARTMENTTHREADED);
  CComPtr<IWICImagingFactory> factory;
  CComPtr<IWICStream> stream;
  CComPtr<IWICBitmapEncoder> encoder;
  CComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  // The && chain stops at the first failure and returns false. With 32 bits a pixel, the stride is
  // width*4 and the buffer is width*height*4 bytes.
  return SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory, factory.PutVoid())) &&
         SUCCEEDED(factory->CreateStream(stream.Put())) &&
         SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
         SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Put())) &&
         SUCCEEDED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) &&
         SUCCEEDED(encoder->CreateNewFrame(frame.Put(), nullptr)) &&
         SUCCEEDED(frame->Initialize(nullptr)) && SUCCEEDED(frame->SetSize(width, height)) &&
         SUCCEEDED(frame->SetPixelFormat(&format)) &&
         SUCCEEDED(
             frame->WritePixels(height, width * 4, width * height * 4, static_cast<BYTE*>(bits))) &&
         SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
}

}  // namespace KVLO::Test
