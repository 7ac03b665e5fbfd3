// Totals the size of every file the criteria select, beside the enumeration,
// and refuses a target whose free space is known and smaller.
#pragma once

#include <atomic>

#include "files/SourceWalk.h"
#include "files/VersionBase.h"

namespace KVLO {

class CCalculateThread : public CSourceWalkThread {
 public:
  CCalculateThread();
  ~CCalculateThread() override;

  // `available`: the target's free bytes, 0 for no check. `total` receives
  // the running sum after every volume (read by the writing thread for its
  // percentage). STATUS_INVALID_PARAMETER when an input is missing or the
  // source map is empty.
  NTSTATUS InitializeThread(const SourceMap* sources, CVSSProtectionContainer* container,
                            const ShadowIndexMap* shadowIndexes, uint64_t available,
                            std::atomic<uint64_t>* total);
  // Thread body: 0, STATUS_DISK_FULL when the sum exceeds the free space, or
  // the walk's failures (as CBrowseThread).
  NTSTATUS StartUpCalculateMethod();
  static DWORD WINAPI ThreadProc(void* parameter) {
    return ThreadRoutine<CCalculateThread, &CCalculateThread::StartUpCalculateMethod>(parameter);
  }

  uint64_t Needed() const { return m_needed; }

  // A dated pass: the base version's folder (NT form), the Parameter* bits of
  // the job (for the volume-letter prefix) and the target's time grain, set
  // before the thread runs. The files the base holds unchanged are then
  // counted apart from those the pass must copy (NewBytes).
  void UseBase(const std::wstring& ntFolder, ULONG flags, LONGLONG timeGrain) {
    m_baseFolder = ntFolder;
    m_flags = flags;
    m_timeGrain = timeGrain;
  }
  // The bytes of the files the base version does not hold unchanged (all of
  // them without a base): what the pass will copy.
  uint64_t NewBytes() const { return m_newBytes; }

 protected:
  NTSTATUS OnFileSelected(const SelectedFile& file) override;
  NTSTATUS AfterVolume(NTSTATUS status) override;
  bool WantsVolumeLetter() const override { return !m_baseFolder.empty(); }

 private:
  std::atomic<uint64_t>* m_total = nullptr;
  uint64_t m_available = 0;
  uint64_t m_needed = 0;
  uint64_t m_newBytes = 0;
  std::wstring m_baseFolder;
  ULONG m_flags = 0;
  LONGLONG m_timeGrain = 0;
  CVersionBase m_base;
};

}  // namespace KVLO
