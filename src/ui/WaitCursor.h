// The hourglass while a window is busy: shown from construction, given back
// at destruction; Restore shows it again after something else set the cursor
// (a window answers WM_SETCURSOR with it while busy).
#pragma once

#include "core/Platform.h"

namespace KVLO {

class CWaitCursor {
 public:
  CWaitCursor() : m_previous(::SetCursor(::LoadCursorW(nullptr, IDC_WAIT))) {}
  ~CWaitCursor() { ::SetCursor(m_previous ? m_previous : ::LoadCursorW(nullptr, IDC_ARROW)); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;

  void Restore() const { ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT)); }

 private:
  HCURSOR m_previous;
};

}  // namespace KVLO
