// kvlo_bench: times the threads of an add pass on real folders, and one
// large file copied through the pass's copier against the platform's own
// file copy. Not a test: scripts/bench.sh drives it and compares it with
// other copy programs.
//
//   kvlo_bench pass <source folder> <target folder>
//       enumeration, space calculation and the add thread, as a pass runs
//       them (queue of 16, no shadow copy: the live folder is read)
//   kvlo_bench copier <source file> <target file> [buffer MiB]
//   kvlo_bench copyfile <source file> <target file>
//
// Every mode prints one line of "key=value" pairs and ends with 0 on success.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "core/CommunicationObject.h"
#include "core/PathTemplates.h"
#include "devices/VSSWorker.h"
#include "files/AddThread.h"
#include "files/BrowseThread.h"
#include "files/CalculateThread.h"
#include "files/FileCopy.h"

namespace {

using KVLO::CAddThread;
using KVLO::CBrowseThread;
using KVLO::CCalculateThread;

class CStopwatch {
 public:
  CStopwatch() {
    ::QueryPerformanceFrequency(&m_frequency);
    ::QueryPerformanceCounter(&m_start);
  }
  double Seconds() const {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - m_start.QuadPart) /
           static_cast<double>(m_frequency.QuadPart);
  }

 private:
  LARGE_INTEGER m_frequency{};
  LARGE_INTEGER m_start{};
};

void PrintMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    std::printf(" peak_working_set_mib=? peak_pagefile_mib=?\n");
    return;
  }
  std::printf(" peak_working_set_mib=%.1f peak_pagefile_mib=%.1f\n",
              static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0,
              static_cast<double>(counters.PeakPagefileUsage) / 1048576.0);
}

// The enumeration, counting what it hands over.
class CCountingBrowseThread : public CBrowseThread {
 public:
  uint64_t Files() const { return m_files; }

 protected:
  NTSTATUS OnFileSelected(const KVLO::SelectedFile& file) override {
    NTSTATUS status = CBrowseThread::OnFileSelected(file);
    if (status == STATUS_SUCCESS) ++m_files;
    return status;
  }

 private:
  uint64_t m_files = 0;
};

std::atomic<uint64_t> g_failed{0};

int Progress(int type, WPARAM wParam, LPARAM lParam) {
  if (type == KVLO::ProgressFileFailed) {
    ++g_failed;
    std::fwprintf(stderr, L"failed %08lx %ls\n", static_cast<unsigned long>(wParam),
                  lParam ? reinterpret_cast<const wchar_t*>(lParam) : L"");
  }
  return 1;
}

std::wstring FullPath(const wchar_t* path) {
  wchar_t full[4096] = {};
  DWORD length = ::GetFullPathNameW(path, 4096, full, nullptr);
  if (length == 0 || length >= 4096) return path;
  std::wstring result(full, length);
  while (result.size() > 3 && result.back() == L'\\') result.pop_back();
  return result;
}

int RunPass(const wchar_t* sourceArgument, const wchar_t* targetArgument) {
  const std::wstring source = FullPath(sourceArgument);
  const std::wstring target = FullPath(targetArgument);
  // The volume the source lies on, in the form the criteria are keyed by,
  // and the criterion "everything below the folder" relative to its root.
  wchar_t mountPoint[MAX_PATH] = {};
  wchar_t volume[64] = {};
  if (!::GetVolumePathNameW(source.c_str(), mountPoint, MAX_PATH) ||
      !::GetVolumeNameForVolumeMountPointW(mountPoint, volume, 64)) {
    std::fwprintf(stderr, L"no volume for %ls (%lu)\n", source.c_str(), ::GetLastError());
    return 2;
  }
  const size_t rootLength = std::wcslen(mountPoint);
  if (source.size() <= rootLength) {
    std::fwprintf(stderr, L"the source must be a folder below a volume root\n");
    return 2;
  }
  const KVLO::SourceMap sources{{volume, {source.substr(rootLength) + L"\\*"}}};
  const KVLO::ShadowIndexMap shadows;
  KVLO::CVSSProtectionContainer container;

  KVLO::CCommunicationObject::Instance().ResetCancel();
  KVLO::CCommunicationObject::Instance().SetProgressCallback(Progress);

  CStopwatch clock;
  std::atomic<uint64_t> total{0};
  CCountingBrowseThread browse;
  CCalculateThread calc;
  CAddThread add;
  NTSTATUS status = browse.InitializeThread(&sources, &container, &shadows);
  if (status == STATUS_SUCCESS) {
    status = calc.InitializeThread(&sources, &container, &shadows, 0, &total);
  }
  if (status == STATUS_SUCCESS &&
      browse.CreateUserThread(1, 0, 0, CBrowseThread::ThreadProc,
                              static_cast<CBrowseThread*>(&browse)) != 0) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (status == STATUS_SUCCESS) {
    status = add.InitializeThread(&browse.Queue(), browse.GetHandle(), &total, &container, target,
                                  L"", 0);
  }
  if (status != STATUS_SUCCESS ||
      calc.CreateUserThread(1, 0, 0, CCalculateThread::ThreadProc, &calc) != 0 ||
      add.CreateUserThread(1, 0, 0, CAddThread::ThreadProc, &add) != 0) {
    std::fwprintf(stderr, L"set-up failed %08lx\n", static_cast<unsigned long>(status));
    return 2;
  }
  calc.Resume();
  browse.Resume();
  add.Resume();
  ::WaitForSingleObject(add.GetHandle(), INFINITE);
  // A writer that ended early leaves the producer waiting for room.
  if (::WaitForSingleObject(browse.GetHandle(), 2000) != WAIT_OBJECT_0) {
    KVLO::CCommunicationObject::Instance().SetCancel();
  }
  ::WaitForSingleObject(browse.GetHandle(), INFINITE);
  ::WaitForSingleObject(calc.GetHandle(), INFINITE);
  const double seconds = clock.Seconds();
  const auto browseStatus = static_cast<unsigned long>(browse.GetExitCode());
  const auto calcStatus = static_cast<unsigned long>(calc.GetExitCode());
  const auto addStatus = static_cast<unsigned long>(add.GetExitCode());
  browse.Close(0);
  calc.Close(0);
  add.Close(0);

  std::printf(
      "mode=pass files=%llu bytes=%llu done_bytes=%llu seconds=%.3f failed=%llu "
      "browse=%08lx calculate=%08lx add=%08lx",
      static_cast<unsigned long long>(browse.Files()),
      static_cast<unsigned long long>(total.load()),
      static_cast<unsigned long long>(add.DoneBytes()), seconds,
      static_cast<unsigned long long>(g_failed.load()), browseStatus, calcStatus, addStatus);
  PrintMemory();
  return browseStatus == 0 && calcStatus == 0 && addStatus == 0 ? 0 : 1;
}

uint64_t FileSize(HANDLE file) {
  LARGE_INTEGER size{};
  ::GetFileSizeEx(file, &size);
  return static_cast<uint64_t>(size.QuadPart);
}

void PrintCopy(const char* mode, uint64_t bytes, double seconds, ULONG buffer) {
  std::printf("mode=%s bytes=%llu seconds=%.3f mib_per_s=%.0f buffer_mib=%lu", mode,
              static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0,
              static_cast<unsigned long>(buffer / 1048576));
  PrintMemory();
}

int RunCopier(const wchar_t* sourcePath, const wchar_t* targetPath, ULONG bufferBytes) {
  CStopwatch clock;
  KVLO::CFileHandle source(::CreateFileW(sourcePath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  KVLO::CFileHandle target(::CreateFileW(targetPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source || !target) {
    std::fwprintf(stderr, L"open failed (%lu)\n", ::GetLastError());
    return 2;
  }
  KVLO::CFileCopier copier(bufferBytes);
  uint64_t copied = 0;
  NTSTATUS status = copier.Copy(
      source.Get(), target.Get(), FileSize(source.Get()), [](uint64_t) { return true; }, &copied);
  target.Reset();
  const double seconds = clock.Seconds();
  if (status != STATUS_SUCCESS) {
    std::fwprintf(stderr, L"copy failed %ls %08lx\n",
                  KVLO::CFileCopier::StepName(copier.FailedStep()),
                  static_cast<unsigned long>(status));
    return 1;
  }
  PrintCopy("copier", copied, seconds, bufferBytes);
  return 0;
}

int RunCopyFile(const wchar_t* sourcePath, const wchar_t* targetPath) {
  CStopwatch clock;
  if (!::CopyFileW(sourcePath, targetPath, TRUE)) {
    std::fwprintf(stderr, L"CopyFileW failed (%lu)\n", ::GetLastError());
    return 1;
  }
  const double seconds = clock.Seconds();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(targetPath, GetFileExInfoStandard, &data);
  PrintCopy("copyfile", (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
            seconds, 0);
  return 0;
}

int Usage() {
  std::fwprintf(stderr,
                L"usage: kvlo_bench pass <source folder> <target folder>\n"
                L"       kvlo_bench copier <source file> <target file> [buffer MiB]\n"
                L"       kvlo_bench copyfile <source file> <target file>\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return Usage();
  const std::wstring mode = argv[1];
  int result;
  if (mode == L"pass") {
    result = RunPass(argv[2], argv[3]);
  } else if (mode == L"copier") {
    ULONG mib = argc > 4 ? static_cast<ULONG>(std::wcstoul(argv[4], nullptr, 10)) : 0;
    result =
        RunCopier(argv[2], argv[3], mib ? mib * 1048576 : KVLO::CFileCopier::kDefaultBufferBytes);
  } else if (mode == L"copyfile") {
    result = RunCopyFile(argv[2], argv[3]);
  } else {
    return Usage();
  }
  std::fflush(stdout);
  return result;
}
