#include "files/VersionBase.h"

#include "core/LogFile.h"
#include "storage/NtPath.h"

KVLO_LOG_MODULE("VersionBase");

namespace KVLO {

NTSTATUS CVersionBase::Open(const std::wstring& ntFolder, LONGLONG timeGrain) {
  Reset();
  std::wstring folder = ntFolder;
  if (folder.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (folder.back() != L'\\') folder += L'\\';
  const NTSTATUS status = m_chain.OpenRoot(folder);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"base version '%s' %08x", folder.c_str(), status);
    return status;
  }
  m_folder = folder;
  m_grain = timeGrain;
  return STATUS_SUCCESS;
}

void CVersionBase::Reset() {
  m_listing.Reset();
  m_chain.Reset();
  m_folder.clear();
  m_grain = 0;
}

bool CVersionBase::Same(LARGE_INTEGER lastWrite, LONGLONG size, ULONG attributes,
                        LARGE_INTEGER copyWrite, LONGLONG copySize, ULONG copyAttributes) const {
  const LONGLONG apart = copyWrite.QuadPart > lastWrite.QuadPart
                             ? copyWrite.QuadPart - lastWrite.QuadPart
                             : lastWrite.QuadPart - copyWrite.QuadPart;
  return apart <= m_grain && size == copySize &&
         (attributes & kComparedAttributes) == (copyAttributes & kComparedAttributes);
}

bool CVersionBase::Holds(const std::wstring& relative, LARGE_INTEGER lastWrite, LONGLONG size,
                         ULONG attributes, HANDLE* folder, std::wstring* name) {
  if (!IsOpen() || relative.empty()) return false;
  const std::wstring path = m_folder + relative;
  HANDLE held = nullptr;
  if (m_chain.Reach(path, false, nullptr, 0, &held, nullptr) != STATUS_SUCCESS) return false;
  LARGE_INTEGER copyWrite{};
  if (m_listing.Find(path, held, &copyWrite) != CTargetListing::Answer::kFile) return false;
  if (!Same(lastWrite, size, attributes, copyWrite, m_listing.LastSize(),
            m_listing.LastAttributes())) {
    return false;
  }
  *folder = held;
  name->assign(path, path.rfind(L'\\') + 1, std::wstring::npos);
  return true;
}

NTSTATUS CVersionBase::OpenCopy(HANDLE folder, const std::wstring& name, LARGE_INTEGER lastWrite,
                                LONGLONG size, ULONG attributes, CHandle& file) const {
  CHandle opened;
  NTSTATUS status = OpenNtFile(
      name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, opened,
      folder);
  if (status != STATUS_SUCCESS) return status;
  // One question for times, size and attributes.
  FILE_NETWORK_OPEN_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  status = AwaitIo(::NtQueryInformationFile(opened.Get(), &io, &info, sizeof(info),
                                            FileNetworkOpenInformation),
                   opened.Get(), io);
  if (status != STATUS_SUCCESS) return status;
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      !Same(lastWrite, size, attributes, info.LastWriteTime, info.EndOfFile.QuadPart,
            info.FileAttributes)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  file = std::move(opened);
  return STATUS_SUCCESS;
}

}  // namespace KVLO
