/*
 * Finds and loads the resource DLL. The candidate directories are the program's own directory,
 * then the Path value of the App Paths key under each given registry root, in the given order. The
 * first candidate that loads wins, while a DLL that is found but cannot be used stops the search
 * with a message for the user.
 */
#include "app/ResourceLoader.h"

#include <vector>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("KVLO");

namespace KVLO {

std::wstring AppPathsDirectory(HKEY root) {
  HKEY opened = nullptr;
  if (root == nullptr ||
      ::RegOpenKeyExW(root, kAppPathsKey, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
    return {};
  }
  CRegKey key(opened);
  DWORD type = 0;
  DWORD bytes = 0;
  // The first query only learns the type and size; a string value shorter than one wide character
  // counts as absent.
  if (::RegQueryValueExW(key.Get(), L"Path", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || bytes < sizeof(wchar_t)) {
    return {};
  }
  // One spare zeroed character keeps the text terminated when the stored value lacks its
  // terminator.
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key.Get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &bytes) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring directory(text.data());
  if (directory.empty()) return {};
  // A trailing backslash lets a file name be appended directly.
  if (directory.back() != L'\\') directory += L'\\';
  return directory;
}

namespace {

std::wstring VersionText(const ResourceVersion& version) {
  // Four 32-bit numbers with their dots need at most 43 characters plus the terminator.
  wchar_t text[64];
  swprintf(text, 64, L"%lu.%lu.%lu.%lu", static_cast<unsigned long>(version.major),
           static_cast<unsigned long>(version.minor), static_cast<unsigned long>(version.build),
           static_cast<unsigned long>(version.revision));
  return text;
}

}  // namespace

NTSTATUS LoadProgramResources(CResourceLibrary& library, const std::wstring& programDirectory,
                              const std::vector<HKEY>& appPathsRoots, LANGID language,
                              std::wstring& message) {
  message.clear();
  std::vector<std::wstring> candidates;
  if (!programDirectory.empty()) candidates.push_back(programDirectory);
  for (HKEY root : appPathsRoots) {
    const std::wstring registered = AppPathsDirectory(root);
    if (!registered.empty()) candidates.push_back(registered);
  }

  NTSTATUS status = STATUS_DLL_NOT_FOUND;
  for (const std::wstring& directory : candidates) {
    // Other failures move on to the next directory; the three checked next mean the DLL was found
    // but cannot be used, so no later directory is tried.
    status = library.LoadForLanguage(directory, language);
    if (status == STATUS_SUCCESS) return status;
    if (status == STATUS_RESOURCE_DATA_NOT_FOUND) {
      message = L"Failed querying revision of resource DLL:\n\n" + library.Path();
      return status;
    }
    if (status == STATUS_RESOURCE_NAME_NOT_FOUND) {
      message = L"The resource DLL is older than the program and lacks texts it needs.\n\n" +
                library.Path();
      return status;
    }
    if (status == STATUS_REVISION_MISMATCH) {
      message = L"The version of resource DLL is not compatible (" +
                VersionText(library.FoundVersion()) + L", required is " +
                VersionText(CResourceLibrary::kRequiredVersion) + L").\n\n" + library.Path();
      return status;
    }
  }
  // status holds the last directory's result, or STATUS_DLL_NOT_FOUND when there was no candidate.
  message = std::wstring(L"Resource DLL ") + CResourceLibrary::kFileName + L" could not be loaded.";
  KVLO_LOG(L"InitResources() %08x", StatusBits(status));
  return status;
}

}  // namespace KVLO
