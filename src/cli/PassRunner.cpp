#include "cli/PassRunner.h"

#include <atomic>

#include "cli/Console.h"
#include "cli/Texts.h"
#include "core/StatusText.h"
#include "core/CommunicationObject.h"
#include "core/Handles.h"
#include "core/Status.h"

namespace KVLO {

namespace {

// What the callback keeps for the printing thread. The callback runs on the
// pass threads; the lock is held only to copy a path.
struct BoardState {
  CCriticalSection lock;
  std::wstring current;      // the file copied or folder compared last
  std::wstring calculating;  // the folder totalled last
  std::atomic<uint64_t> failed{0};
};

BoardState& State() {
  static BoardState state;
  return state;
}

const wchar_t* PathOf(LPARAM lParam) {
  return lParam != 0 ? reinterpret_cast<const wchar_t*>(lParam) : L"";
}

// A path as the user knows it: "\??\C:\x" reads "C:\x".
std::wstring Shown(const std::wstring& path) {
  if (path.size() >= 6 && path.compare(0, 4, L"\\??\\") == 0 && path[5] == L':') {
    return path.substr(4);
  }
  return path;
}

int BoardCallback(int type, WPARAM wParam, LPARAM lParam) {
  BoardState& state = State();
  switch (type) {
    case ProgressCopying:
    case ProgressComparing: {
      CLock lock(state.lock);
      state.current.assign(PathOf(lParam));
      break;
    }
    case ProgressCalculating: {
      CLock lock(state.lock);
      state.calculating.assign(PathOf(lParam));
      break;
    }
    case ProgressFileFailed:
      ++state.failed;
      PrintError(CliText(IDS_CLI_FILE_FAILED,
                         {StatusLine(static_cast<NTSTATUS>(wParam)), Shown(PathOf(lParam))}));
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

NTSTATUS CPassThread::Start() {
  const DWORD error =
      CreateUserThread(0, 0, 0, ThreadRoutine<CPassThread, &CPassThread::Body>, this);
  return StatusFromWin32Error(error);
}

NTSTATUS CPassThread::Body() {
  m_worker.SetVersionKeeping(m_job.keep_versions == KeepVersionsAll ? KeepVersions::kAll
                                                        : KeepVersions::kThinned);
  return m_worker.StartUp(m_job.instruction, m_job.criteria, m_target, m_job.subfolder,
                          m_job.command, m_job.parameter, m_job.commands_held != 0);
}

CProgressBoard::CProgressBoard() {
  BoardState& state = State();
  {
    CLock lock(state.lock);
    state.current.clear();
    state.calculating.clear();
  }
  state.failed = 0;
  CCommunicationObject::Instance().SetProgressCallback(BoardCallback);
}

CProgressBoard::~CProgressBoard() { CCommunicationObject::Instance().SetProgressCallback(nullptr); }

uint64_t CProgressBoard::FailedFiles() const { return State().failed.load(); }

std::wstring CProgressBoard::Line(const CMainWorker::Progress& progress) const {
  // The total grows while the calculation runs, so the share is what is
  // known so far; it never shows more than 100.
  uint64_t percent = 0;
  if (progress.bytesNeeded != 0) {
    const double share =
        static_cast<double>(progress.bytesDone) * 100.0 / static_cast<double>(progress.bytesNeeded);
    percent = share >= 100.0 ? 100 : static_cast<uint64_t>(share);
  }
  // The share right-aligned in three places, so that the lines stay in step.
  std::wstring share = std::to_wstring(percent);
  if (share.size() < 3) share.insert(0, 3 - share.size(), L' ');
  std::wstring line = CliText(IDS_CLI_PROGRESS, {share, std::to_wstring(progress.files)});
  BoardState& state = State();
  CLock lock(state.lock);
  if (!state.current.empty()) {
    line += L"  " + Shown(state.current);
  } else if (!state.calculating.empty()) {
    line += L"  " + CliText(IDS_CLI_PROGRESS_TOTALLING, {Shown(state.calculating)});
  }
  return line;
}

}  // namespace KVLO
