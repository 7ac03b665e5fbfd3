// kvlo_bench: times an add pass on real folders, and one large file copied
// through the pass's copier against the platform's own file copy. Not a
// test: scripts/bench.sh drives it and compares it with other copy programs.
//
//   kvlo_bench pass <source folder> <target folder>
//       one add pass of everything below the source folder (CMainWorker:
//       enumeration, space calculation and the add thread; under Wine no
//       shadow copy, the live folder is read). files: files finished;
//       bytes: bytes totalled; done_bytes: bytes copied or up to date
//   kvlo_bench dated <source folder> <target folder> <day> [noflush]
//       one pass that makes a new version below the target folder (hard
//       links to the newest finished version for unchanged files), dated
//       day <day> (1-28) of February 2026, every version kept; with
//       "noflush" nothing is flushed (to measure what the flushes cost)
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
#include <vector>

#include "core/CommunicationObject.h"
#include "engine/Configuration.h"
#include "engine/Worker.h"
#include "files/FileCopy.h"

namespace {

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

// The dated folders' clock: noon of a day of February 2026.
class CDayClock : public KVLO::CTemplateSource {
 public:
  explicit CDayClock(int day) : m_day(day) {}
  NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields) override {
    fields = {};
    fields.Year = 2026;
    fields.Month = 2;
    fields.Day = static_cast<SHORT>(m_day);
    fields.Hour = 12;
    return STATUS_SUCCESS;
  }

 private:
  int m_day;
};

int RunPass(const wchar_t* sourceArgument, const wchar_t* targetArgument, int datedDay = 0,
            bool flush = true) {
  const std::wstring source = FullPath(sourceArgument);
  const std::wstring target = FullPath(targetArgument);
  // "Everything below the folder", as a job would name it.
  wchar_t mountPoint[MAX_PATH] = {};
  if (!::GetVolumePathNameW(source.c_str(), mountPoint, MAX_PATH) ||
      source.size() <= std::wcslen(mountPoint)) {
    std::fwprintf(stderr, L"the source must be a folder below a volume root\n");
    return 2;
  }
  const std::vector<std::wstring> criteria{source + L"\\*"};

  KVLO::CCommunicationObject::Instance().ResetCancel();
  KVLO::CCommunicationObject::Instance().SetProgressCallback(Progress);

  CDayClock day(datedDay);
  KVLO::CMainWorker::Setup setup;
  if (datedDay != 0) setup.clock = &day;
  setup.flush = flush;
  CStopwatch clock;
  KVLO::CMainWorker worker(setup);
  worker.SetVersionKeeping(KVLO::KeepVersions::kAll);
  const NTSTATUS status =
      worker.StartUp(datedDay != 0 ? KVLO::InstructionCopy : KVLO::InstructionAdd, criteria,
                     target, L"", {}, 0);
  const double seconds = clock.Seconds();
  const KVLO::CMainWorker::Progress progress = worker.GetProgress();
  // One status for the whole pass: the first thread that failed, else the
  // add thread's; each thread's field shows it.
  const auto passStatus = static_cast<unsigned long>(status);

  std::printf(
      "mode=pass files=%llu bytes=%llu done_bytes=%llu seconds=%.3f failed=%llu "
      "browse=%08lx calculate=%08lx add=%08lx",
      static_cast<unsigned long long>(progress.files),
      static_cast<unsigned long long>(progress.bytesNeeded),
      static_cast<unsigned long long>(progress.bytesDone), seconds,
      static_cast<unsigned long long>(g_failed.load()), passStatus, passStatus, passStatus);
  PrintMemory();
  return status == STATUS_SUCCESS ? 0 : 1;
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
                L"       kvlo_bench dated <source folder> <target folder> <day> [noflush]\n"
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
  } else if (mode == L"dated") {
    const int day = argc > 4 ? static_cast<int>(std::wcstol(argv[4], nullptr, 10)) : 0;
    if (day < 1 || day > 28) return Usage();
    result = RunPass(argv[2], argv[3], day, !(argc > 5 && std::wcscmp(argv[5], L"noflush") == 0));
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
