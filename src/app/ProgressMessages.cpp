#include "app/ProgressMessages.h"

#include <memory>
#include <new>

#include "core/LogFile.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

bool PostProgressText(HWND window, UINT message, WPARAM wParam, const wchar_t* text) {
  if (window == nullptr) return false;
  std::unique_ptr<std::wstring> copy;
  if (text != nullptr) {
    copy.reset(new (std::nothrow) std::wstring());
    if (!copy) return false;
    try {
      copy->assign(text);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (!::PostMessageW(window, message, wParam, reinterpret_cast<LPARAM>(copy.get()))) {
    KVLO_LOG(L"PostMessageW() %u %d", message, static_cast<int>(::GetLastError()));
    return false;
  }
  copy.release();
  return true;
}

std::wstring TakeProgressText(LPARAM lParam) {
  std::unique_ptr<std::wstring> copy(reinterpret_cast<std::wstring*>(lParam));
  return copy ? std::move(*copy) : std::wstring();
}

void DiscardProgressMessages(HWND window) {
  MSG message;
  for (UINT kind : {WM_KVLO_CURRENT_ITEM, WM_KVLO_COPY_PROGRESS}) {
    while (::PeekMessageW(&message, window, kind, kind, PM_REMOVE)) {
      TakeProgressText(message.lParam);
    }
  }
}

int ForwardProgressToMainWindow(int type, WPARAM wParam, LPARAM lParam) {
  UINT message = 0;
  switch (type) {
    case ProgressCalculating:
    case ProgressComparing:
    case ProgressFileFailed:
      message = WM_KVLO_CURRENT_ITEM;
      break;
    case ProgressCopying:
      message = WM_KVLO_COPY_PROGRESS;
      break;
    default:
      return 1;
  }
  PostProgressText(CCommunicationObject::Instance().MainWindow(), message, wParam,
                   reinterpret_cast<const wchar_t*>(lParam));
  return 1;
}

}  // namespace KVLO
