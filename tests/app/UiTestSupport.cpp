#include "UiTestSupport.h"

#include "core/Handles.h"

#include <wincodec.h>

#include "core/ResourceStrings.h"

namespace KVLO::Test {

HMODULE Resources() {
  CResourceLibrary& library = CResourceLibrary::Instance();
  if (!library.IsLoaded()) library.LoadBesideExecutable();
  return library.Module();
}

void Pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

bool COwnerWindow::Create(int width, int height) {
  return CWindow::Create(0, L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, 20, 20,
                         width, height, nullptr, nullptr);
}

int COwnerWindow::Count(UINT message) const {
  int count = 0;
  for (const Received& item : received) count += item.message == message ? 1 : 0;
  return count;
}

LRESULT COwnerWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND || message == 10045 || message >= WM_APP) {
    received.push_back({message, wParam, lParam});
    if (message == 10045) return trayAnswer;
    return 0;
  }
  return CWindow::WindowProc(message, wParam, lParam);
}

bool SaveScreenshot(HWND window, const std::wstring& name) {
  // The build directory as Wine sees it (drive Z: is the host's root).
  std::string unixDir = KVLO_SCREENSHOT_DIR;
  std::wstring dir = L"Z:";
  for (char c : unixDir) dir += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  ::CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring path = dir + L"\\" + name + L".png";

  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Pump();
  RECT rect{};
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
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

  CComScope com(COINIT_APARTMENTTHREADED);
  CComPtr<IWICImagingFactory> factory;
  CComPtr<IWICStream> stream;
  CComPtr<IWICBitmapEncoder> encoder;
  CComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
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
