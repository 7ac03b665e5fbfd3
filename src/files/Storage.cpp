#include "files/Storage.h"

#include <cwchar>

#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("Storage");

namespace KVLO::Storage {

namespace {

// Unquoted view: one pair of enclosing double quotes is ignored.
std::wstring Unquoted(const wchar_t* path) {
  size_t length = std::wcslen(path);
  // A bare pair of quotes (length 2) gives an empty string.
  if (length >= 2 && path[0] == L'"' && path[length - 1] == L'"') {
    return std::wstring(path + 1, length - 2);
  }
  return std::wstring(path, length);
}

bool StartsWithDevice(const std::wstring& p) {
  static const wchar_t kDevice[] = L"device";
  // Only a capital D is accepted; the next five letters are compared case-insensitively, so
  // "\Device\X" passes and "\device\X" does not.
  if (p.size() <= 4 || p[0] != L'\\' || (p[1] != L'D')) return false;
  if (p.size() < 8) return false;
  for (int i = 1; i < 6; ++i) {
    if (towlower(p[1 + i]) != kDevice[i]) return false;
  }
  return p[7] == L'\\';
}

// A counted copy of `text` allocated like the runtime library's strings, so
// that RtlFreeUnicodeString releases it.
bool AllocateUnicode(const std::wstring& text, UNICODE_STRING* out) {
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  // UNICODE_STRING lengths are USHORT: 32767 characters plus the terminator make 65536 bytes,
  // which is refused.
  if (bytes > 0xFFFF) return false;
  auto* buffer = static_cast<wchar_t*>(::RtlAllocateHeap(::GetProcessHeap(), 0, bytes));
  if (!buffer) return false;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

}  // namespace

NTSTATUS DosPathToNtPath(const wchar_t* path, UNICODE_STRING* ntPath, const wchar_t** filePart,
                         void* relativeName) {
  if (path == nullptr || ntPath == nullptr) return STATUS_INVALID_PARAMETER;
  *ntPath = UNICODE_STRING{};
  if (filePart) *filePart = nullptr;
  std::wstring p = Unquoted(path);
  std::wstring converted;
  if (StartsWithDevice(p)) {
    converted = p;
  } else if (p.size() > 2 && p.compare(0, 4, L"\\??\\") == 0) {
    converted = p;
  } else if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') {
    converted = L"\\??\\" + p;
  } else {
    if (::RtlDosPathNameToNtPathName_U(p.c_str(), ntPath, filePart, relativeName)) {
      return STATUS_SUCCESS;
    }
    converted = (!p.empty() && p[0] == L'\\') ? L"\\Device\\LanmanRedirector" + p : L"\\??\\" + p;
  }
  // Out of memory leaves the output empty; the result is still 0.
  AllocateUnicode(converted, ntPath);
  return STATUS_SUCCESS;
}

NTSTATUS ToNtPath(std::wstring path, std::wstring& ntPath, void* relativeName) {
  if (path.empty()) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING converted{};
  NTSTATUS status = DosPathToNtPath(path.c_str(), &converted, nullptr, relativeName);
  if (status != STATUS_SUCCESS) return status;
  // Length counts bytes without the terminator; a failed allocation leaves Buffer null and yields
  // an empty path.
  ntPath.assign(converted.Buffer ? converted.Buffer : L"", converted.Length / sizeof(wchar_t));
  ::RtlFreeUnicodeString(&converted);
  return STATUS_SUCCESS;
}

bool PathExists(std::wstring path, bool deniedCounts) {
  std::wstring ntPath;
  if (ToNtPath(std::move(path), ntPath) != STATUS_SUCCESS || ntPath.empty()) return false;
  UNICODE_STRING name{};
  name.Buffer = ntPath.data();
  name.Length = static_cast<USHORT>(ntPath.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  FILE_BASIC_INFORMATION basic{};
  NTSTATUS status = ::NtQueryAttributesFile(&attributes, &basic);
  if (status == STATUS_SUCCESS) return true;
  // The object is there but could not be queried; the caller decides whether that counts as
  // existing.
  if (status == STATUS_ACCESS_DENIED || status == STATUS_SHARING_VIOLATION) return deniedCounts;
  return false;
}

}  // namespace KVLO::Storage
