/*
 * Maps the calculating, comparing and failed-file reports to the current-item message and the copy
 * reports to the copy-progress message, handing the item text from lParam to the shared state;
 * other types are dropped.
 */
#include "app/ProgressMessages.h"

namespace KVLO {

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
  CCommunicationObject::Instance().PostProgress(message, wParam,
                                                reinterpret_cast<const wchar_t*>(lParam));
  return 1;
}

}  // namespace KVLO
