// Small helpers for native file calls on NT paths: object attributes that name
// a path case-insensitively, opening a file or directory into a CHandle,
// finishing a call that answered STATUS_PENDING, and the runtime library's
// path conversion.
#pragma once

#include <string>

#include "core/Handles.h"
#include "core/Platform.h"

namespace KVLO {

// OBJECT_ATTRIBUTES for one path (OBJ_CASE_INSENSITIVE, no security
// descriptor, no quality of service): a whole NT path, or with `root` a name
// relative to that open directory. Keeps its own copy of the text; not
// copyable because the attributes point into the object.
class CNtObjectName {
 public:
  explicit CNtObjectName(std::wstring path, HANDLE root = nullptr) : m_path(std::move(path)) {
    // A counted string holds at most 32767 characters.
    m_valid = m_path.size() <= 0x7FFF;
    m_name.Buffer = m_path.data();
    m_name.Length = m_valid ? static_cast<USHORT>(m_path.size() * sizeof(wchar_t)) : 0;
    m_name.MaximumLength = m_name.Length;
    InitializeObjectAttributes(&m_attributes, &m_name, OBJ_CASE_INSENSITIVE, root, nullptr);
  }
  CNtObjectName(const CNtObjectName&) = delete;
  CNtObjectName& operator=(const CNtObjectName&) = delete;

  bool IsValid() const { return m_valid; }
  OBJECT_ATTRIBUTES* Get() { return &m_attributes; }

 private:
  std::wstring m_path;
  bool m_valid = false;
  UNICODE_STRING m_name{};
  OBJECT_ATTRIBUTES m_attributes{};
};

// A call on `handle` that answered STATUS_PENDING is waited out; the status of
// the operation is then the one in the I/O status block.
inline NTSTATUS AwaitIo(NTSTATUS status, HANDLE handle, const IO_STATUS_BLOCK& io) {
  if (status != STATUS_PENDING) return status;
  ::NtWaitForSingleObject(handle, FALSE, nullptr);
  return io.Status;
}

// NtOpenFile on an NT path, or with `root` on a name relative to that open
// folder; `handle` is replaced only on success.
inline NTSTATUS OpenNtFile(const std::wstring& path, ACCESS_MASK access, ULONG share, ULONG options,
                           CHandle& handle, HANDLE root = nullptr) {
  CNtObjectName name(path, root);
  if (!name.IsValid()) return STATUS_NAME_TOO_LONG;
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  NTSTATUS status = ::NtOpenFile(&opened, access, name.Get(), &io, share, options);
  if (NT_SUCCESS(status)) handle.Reset(opened);
  return status;
}

// The attributes of the entry `name` of the open folder `folder`, asked
// through a handle of its own that reads attributes only (so no holder's
// sharing refuses it): Wine answers NtQueryAttributesFile relative to a
// folder handle with STATUS_OBJECT_NAME_NOT_FOUND. 0 and *attributes, or the
// open's failure (STATUS_OBJECT_NAME_NOT_FOUND when there is no such entry).
inline NTSTATUS QueryAttributesIn(HANDLE folder, const std::wstring& name, ULONG* attributes) {
  CHandle entry;
  NTSTATUS status = OpenNtFile(name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, entry, folder);
  if (status != STATUS_SUCCESS) return status;
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(::NtQueryInformationFile(entry.Get(), &io, &basic, sizeof(basic),
                                            FileBasicInformation),
                   entry.Get(), io);
  if (status == STATUS_SUCCESS) *attributes = basic.FileAttributes;
  return status;
}

// RtlDosPathNameToNtPathName_U returns a BOOLEAN (one byte), while the SDK
// header declares a BOOL: only the low byte of the answer is meaningful. The
// buffer of `ntPath` comes from the process heap (CRtlHeapString owns it).
inline bool RuntimeDosPathToNtPath(const wchar_t* path, UNICODE_STRING* ntPath,
                                   const wchar_t** filePart, void* relativeName) {
  return static_cast<BOOLEAN>(
             ::RtlDosPathNameToNtPathName_U(path, ntPath, filePart, relativeName)) != FALSE;
}

}  // namespace KVLO
