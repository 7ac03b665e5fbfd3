// kvlo_minimal: the reference the pass is measured against. It copies a tree
// with the fewest native calls per file the platform allows (open the source,
// read, close it; create the target with its attributes, write, set its
// times, close it), or lists two trees with large directory reads and
// compares them, as a no-change pass must. It checks nothing a backup has to
// (no temporary name, no link check, no per-file reports): the limit, not a
// backup program. Not a test: scripts/bench.sh runs it beside kvlo_bench.
//
//   kvlo_minimal copy <source folder> <target folder> <threads>
//       the folders are listed and created first, then <threads> threads
//       copy the files (one thread: the caller's own)
//   kvlo_minimal list <source folder> <target folder>
//       both trees listed; files missing or older at the target are counted
//   kvlo_minimal link <source folder> <base folder> <new folder>
//       the least a new version of an unchanged tree needs: the source and
//       the base listed folder by folder, each folder made in the new tree,
//       each unchanged base file (same size and last-write time) opened and
//       given its new name with one call relative to the new folder, closed
//
// Every mode prints one line of "key=value" pairs and ends with 0 on success.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Handles.h"
#include "core/NtApi.h"
#include "core/TextCase.h"
#include "files/HardLinker.h"
#include "storage/NtPath.h"

namespace {

using KVLO::AwaitIo;
using KVLO::CHandle;
using KVLO::CNtObjectName;

constexpr ULONG kListingBytes = 1024 * 1024;
constexpr ULONG kCopyBytes = 1024 * 1024;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

double Now() {
  LARGE_INTEGER frequency, now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::wstring NtFolder(const wchar_t* path) {
  wchar_t full[4096] = {};
  const DWORD length = ::GetFullPathNameW(path, 4096, full, nullptr);
  std::wstring result = L"\\??\\";
  result.append(full, length);
  while (!result.empty() && result.back() == L'\\') result.pop_back();
  return result;
}

struct Entry {
  std::wstring name;
  bool folder;
  FILE_BASIC_INFORMATION basic;
  uint64_t size;
};

// Every entry of one folder but "." and "..", through one large buffer.
bool ListFolder(const std::wstring& folder, BYTE* buffer, std::vector<Entry>& entries) {
  entries.clear();
  CHandle handle;
  if (KVLO::OpenNtFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                       handle) != STATUS_SUCCESS) {
    return false;
  }
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = AwaitIo(
        ::NtQueryDirectoryFile(handle.Get(), nullptr, nullptr, nullptr, &io, buffer, kListingBytes,
                               FileDirectoryInformation, FALSE, nullptr, FALSE),
        handle.Get(), io);
    if (status == STATUS_NO_MORE_FILES) return true;
    if (status != STATUS_SUCCESS) return false;
    for (const BYTE* position = buffer;;) {
      const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(position);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Entry entry{std::move(name), (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, {}, 0};
        entry.basic.CreationTime = info->CreationTime;
        entry.basic.LastAccessTime = info->LastAccessTime;
        entry.basic.LastWriteTime = info->LastWriteTime;
        entry.basic.ChangeTime = info->ChangeTime;
        entry.basic.FileAttributes = info->FileAttributes;
        entry.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
        entries.push_back(std::move(entry));
      }
      if (info->NextEntryOffset == 0) break;
      position += info->NextEntryOffset;
    }
  }
}

struct Job {
  std::wstring source;
  std::wstring target;
  FILE_BASIC_INFORMATION basic;
};

bool CreateFolder(const std::wstring& path) {
  CNtObjectName name(path);
  IO_STATUS_BLOCK io{};
  HANDLE created = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &created, FILE_LIST_DIRECTORY | SYNCHRONIZE, name.Get(), &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      kShareAll, FILE_OPEN_IF, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status != STATUS_SUCCESS) return false;
  ::NtClose(created);
  return true;
}

// Lists the source tree, creates its folders at the target and collects the
// files to copy.
bool Collect(const std::wstring& source, const std::wstring& target, std::vector<Job>& jobs) {
  std::unique_ptr<BYTE[]> buffer(new BYTE[kListingBytes]);
  std::vector<std::pair<std::wstring, std::wstring>> pending{{source, target}};
  std::vector<Entry> entries;
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    if (!CreateFolder(to) || !ListFolder(from, buffer.get(), entries)) return false;
    for (Entry& entry : entries) {
      if (entry.folder) {
        pending.emplace_back(from + L"\\" + entry.name, to + L"\\" + entry.name);
      } else {
        jobs.push_back(Job{from + L"\\" + entry.name, to + L"\\" + entry.name, entry.basic});
      }
    }
  }
  return true;
}

// One file: open, read, close; create with its attributes, write, set times,
// close. The bytes copied, or -1.
int64_t CopyOne(const Job& job, BYTE* buffer) {
  CHandle source;
  if (KVLO::OpenNtFile(
          job.source, GENERIC_READ | SYNCHRONIZE, kShareAll,
          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY,
          source) != STATUS_SUCCESS) {
    return -1;
  }
  CNtObjectName name(job.target);
  IO_STATUS_BLOCK io{};
  HANDLE created = nullptr;
  const ULONG attributes = job.basic.FileAttributes & ~FILE_ATTRIBUTE_DIRECTORY;
  if (::NtCreateFile(&created, GENERIC_WRITE | SYNCHRONIZE, name.Get(), &io, nullptr,
                     attributes ? attributes : FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF,
                     FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                     0) != STATUS_SUCCESS) {
    return -1;
  }
  CHandle target(created);
  int64_t copied = 0;
  for (;;) {
    IO_STATUS_BLOCK read{};
    NTSTATUS status = AwaitIo(::NtReadFile(source.Get(), nullptr, nullptr, nullptr, &read, buffer,
                                           kCopyBytes, nullptr, nullptr),
                              source.Get(), read);
    if (status == STATUS_END_OF_FILE || (status == STATUS_SUCCESS && read.Information == 0)) break;
    if (status != STATUS_SUCCESS) return -1;
    IO_STATUS_BLOCK written{};
    status = AwaitIo(::NtWriteFile(target.Get(), nullptr, nullptr, nullptr, &written, buffer,
                                   static_cast<ULONG>(read.Information), nullptr, nullptr),
                     target.Get(), written);
    if (status != STATUS_SUCCESS) return -1;
    copied += static_cast<int64_t>(read.Information);
    if (read.Information < kCopyBytes) break;
  }
  source.Reset();
  FILE_BASIC_INFORMATION times = job.basic;
  times.FileAttributes = 0;  // set at the create already
  ::NtSetInformationFile(target.Get(), &io, &times, sizeof(times), FileBasicInformation);
  return copied;
}

int RunCopy(const wchar_t* sourceArgument, const wchar_t* targetArgument, int threads) {
  const double start = Now();
  std::vector<Job> jobs;
  if (!Collect(NtFolder(sourceArgument), NtFolder(targetArgument), jobs)) {
    std::fwprintf(stderr, L"listing or folder creation failed\n");
    return 1;
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> failed{0};
  auto work = [&] {
    std::unique_ptr<BYTE[]> buffer(new BYTE[kCopyBytes]);
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const int64_t copied = CopyOne(jobs[i], buffer.get());
      if (copied < 0) {
        ++failed;
      } else {
        bytes += static_cast<uint64_t>(copied);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  std::printf("mode=copy threads=%d files=%zu bytes=%llu failed=%llu seconds=%.3f\n", threads,
              jobs.size(), static_cast<unsigned long long>(bytes.load()),
              static_cast<unsigned long long>(failed.load()), Now() - start);
  return failed == 0 ? 0 : 1;
}

int RunList(const wchar_t* sourceArgument, const wchar_t* targetArgument) {
  const double start = Now();
  std::unique_ptr<BYTE[]> buffer(new BYTE[kListingBytes]);
  std::vector<std::pair<std::wstring, std::wstring>> pending{
      {NtFolder(sourceArgument), NtFolder(targetArgument)}};
  std::vector<Entry> entries, targetEntries;
  std::unordered_map<std::wstring, LARGE_INTEGER> present;
  uint64_t files = 0, outOfDate = 0;
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    if (!ListFolder(from, buffer.get(), entries)) {
      std::fwprintf(stderr, L"listing failed %ls\n", from.c_str());
      return 1;
    }
    present.clear();
    if (ListFolder(to, buffer.get(), targetEntries)) {
      for (const Entry& entry : targetEntries) {
        if (!entry.folder) present.emplace(KVLO::UpperCase(entry.name), entry.basic.LastWriteTime);
      }
    }
    for (const Entry& entry : entries) {
      if (entry.folder) {
        pending.emplace_back(from + L"\\" + entry.name, to + L"\\" + entry.name);
        continue;
      }
      ++files;
      auto it = present.find(KVLO::UpperCase(entry.name));
      if (it == present.end() || it->second.QuadPart < entry.basic.LastWriteTime.QuadPart) {
        ++outOfDate;
      }
    }
  }
  std::printf("mode=list files=%llu out_of_date=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(outOfDate),
              Now() - start);
  return 0;
}

int RunLink(const wchar_t* sourceArgument, const wchar_t* baseArgument,
            const wchar_t* newArgument) {
  const double start = Now();
  std::unique_ptr<BYTE[]> buffer(new BYTE[kListingBytes]);
  struct Level {
    std::wstring source, base, target;
  };
  std::vector<Level> pending{
      {NtFolder(sourceArgument), NtFolder(baseArgument), NtFolder(newArgument)}};
  std::vector<Entry> entries, baseEntries;
  std::unordered_map<std::wstring, const Entry*> inBase;
  uint64_t files = 0, linked = 0;
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    CNtObjectName name(level.target);
    IO_STATUS_BLOCK io{};
    HANDLE made = nullptr;
    if (::NtCreateFile(&made, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, name.Get(), &io,
                       nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_OPEN_IF,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                       0) != STATUS_SUCCESS ||
        !ListFolder(level.source, buffer.get(), entries) ||
        !ListFolder(level.base, buffer.get(), baseEntries)) {
      std::fwprintf(stderr, L"folder failed %ls\n", level.source.c_str());
      return 1;
    }
    CHandle folder(made);
    inBase.clear();
    for (const Entry& entry : baseEntries) {
      if (!entry.folder) inBase.emplace(KVLO::UpperCase(entry.name), &entry);
    }
    for (const Entry& entry : entries) {
      if (entry.folder) {
        pending.push_back({level.source + L"\\" + entry.name, level.base + L"\\" + entry.name,
                           level.target + L"\\" + entry.name});
        continue;
      }
      ++files;
      auto it = inBase.find(KVLO::UpperCase(entry.name));
      if (it == inBase.end() || it->second->size != entry.size ||
          it->second->basic.LastWriteTime.QuadPart != entry.basic.LastWriteTime.QuadPart) {
        continue;
      }
      CHandle file;
      if (KVLO::OpenNtFile(level.base + L"\\" + entry.name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           kShareAll, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                           file) != STATUS_SUCCESS) {
        continue;
      }
      if (KVLO::CHardLinker::System().Link(file.Get(), folder.Get(), entry.name) ==
          STATUS_SUCCESS) {
        ++linked;
      }
    }
  }
  std::printf("mode=link files=%llu linked=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(linked),
              Now() - start);
  return linked == files ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 5 && std::wcscmp(argv[1], L"link") == 0) return RunLink(argv[2], argv[3], argv[4]);
  if (argc >= 5 && std::wcscmp(argv[1], L"copy") == 0) {
    const int threads = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    return RunCopy(argv[2], argv[3], threads < 1 ? 1 : threads);
  }
  if (argc >= 4 && std::wcscmp(argv[1], L"list") == 0) return RunList(argv[2], argv[3]);
  std::fwprintf(stderr,
                L"usage: kvlo_minimal copy <source folder> <target folder> <threads>\n"
                L"       kvlo_minimal list <source folder> <target folder>\n"
                L"       kvlo_minimal link <source folder> <base folder> <new folder>\n");
  return 2;
}
