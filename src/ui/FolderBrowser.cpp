#include "ui/FolderBrowser.h"

#include "core/Handles.h"

#include <shlobj.h>

#include "core/LogFile.h"

KVLO_LOG_MODULE("FolderBrowser");

namespace KVLO {

namespace {

// Item identifier lists the shell allocates for the caller.
struct ItemListPolicy {
  using Type = LPITEMIDLIST;
  static LPITEMIDLIST Empty() { return nullptr; }
  static bool IsValid(LPITEMIDLIST list) { return list != nullptr; }
  static void Close(LPITEMIDLIST list) { ::CoTaskMemFree(list); }
};
using CItemList = CUnique<ItemListPolicy>;

struct BrowseRequest {
  HWND owner;
  std::wstring title;
  std::wstring path;
};

void Browse(BrowseRequest& request) {
  CComScope com(COINIT_APARTMENTTHREADED);
  CItemList desktop;
  LPITEMIDLIST root = nullptr;
  const HRESULT located = ::SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &root);
  desktop.Reset(root);
  if (FAILED(located)) {
    KVLO_LOG(L"SHGetSpecialFolderLocation() %08x %d", static_cast<ULONG>(located),
             ::GetLastError());
  }
  BROWSEINFOW info{};
  info.hwndOwner = request.owner;
  info.pidlRoot = desktop.Get();
  info.lpszTitle = request.title.c_str();
  info.ulFlags = BIF_SHAREABLE | BIF_BROWSEINCLUDEFILES;
  CItemList chosen(::SHBrowseForFolderW(&info));
  if (!chosen) return;
  std::wstring path(MAX_PATH + 1, L'\0');
  if (!::SHGetPathFromIDListW(chosen.Get(), path.data())) return;
  path.resize(wcslen(path.c_str()));
  request.path = std::move(path);
}

DWORD WINAPI BrowseRoutine(void* parameter) {
  try {
    Browse(*static_cast<BrowseRequest*>(parameter));
  } catch (...) {
    KVLO_LOG(L"BrowseRoutine() ended by an exception");
  }
  return 0;
}

}  // namespace

std::wstring BrowseForFolderOrFile(HWND owner, const std::wstring& title) {
  // Modal to the owner's top-level window, as a dialog of its own thread
  // would be: nothing in it takes input until the browser is closed.
  HWND root = owner != nullptr ? ::GetAncestor(owner, GA_ROOT) : nullptr;
  BrowseRequest request{root != nullptr ? root : owner, title, {}};
  const bool disabled = root != nullptr && ::IsWindowEnabled(root);
  if (disabled) ::EnableWindow(root, FALSE);
  CHandle thread(::CreateThread(nullptr, 0, BrowseRoutine, &request, 0, nullptr));
  if (!thread) {
    KVLO_LOG(L"CreateThread() browser %u", ::GetLastError());
    if (disabled) ::EnableWindow(root, TRUE);
    return std::wstring();
  }
  // The browser's owner lives on this thread: keep its messages flowing.
  HANDLE handles[] = {thread.Get()};
  bool quit = false;
  int exitCode = 0;
  while (::MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT) ==
         WAIT_OBJECT_0 + 1) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;
        exitCode = static_cast<int>(message.wParam);
        continue;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  if (disabled && ::IsWindow(root)) {
    ::EnableWindow(root, TRUE);
    ::SetActiveWindow(root);
  }
  // A request to end the message loop is the caller's loop's to see.
  if (quit) ::PostQuitMessage(exitCode);
  return request.path;
}

}  // namespace KVLO
