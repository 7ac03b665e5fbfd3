/*
 * Loads the program's resource library as a data image, checks its file version and that every
 * needed text is present, and serves texts and filled patterns from it. LoadBesideExecutable picks
 * the directory. LoadForLanguage tries the folders from LanguageFolders before the plain
 * directory. Load does the opening and the checks, and keeps the module only when all of them
 * pass. String reads a text out of the held module, and Format passes it through
 * FormatResourceText. The single object from Instance is the state every caller shares.
 */
#include "core/ResourceStrings.h"

#include <vector>

#include "core/LogFile.h"
#include "core/Status.h"
#include "resource.h"

KVLO_LOG_MODULE("ResourceStrings");

namespace KVLO {

std::wstring ResourceVersion::Text() const {
  return std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." + std::to_wstring(build) +
         L"." + std::to_wstring(revision);
}

CResourceLibrary& CResourceLibrary::Instance() {
  // Built on the first call; every later call returns the same object.
  static CResourceLibrary instance;
  return instance;
}

NTSTATUS ReadFileVersion(const std::wstring& path, ResourceVersion& version) {
  // Cleared first, so every failure below leaves a zero version for FoundVersion to report.
  version = {};
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return STATUS_RESOURCE_DATA_NOT_FOUND;
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
    return STATUS_RESOURCE_DATA_NOT_FOUND;
  void* value = nullptr;
  UINT length = 0;
  // "\\" names the root block, which holds the fixed file info; a missing or short block counts as
  // no version.
  if (!::VerQueryValueW(block.data(), L"\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return STATUS_RESOURCE_DATA_NOT_FOUND;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (info->dwSignature != VS_FFI_SIGNATURE) return STATUS_RESOURCE_DATA_NOT_FOUND;
  version.major = HIWORD(info->dwFileVersionMS);
  version.minor = LOWORD(info->dwFileVersionMS);
  version.build = HIWORD(info->dwFileVersionLS);
  version.revision = LOWORD(info->dwFileVersionLS);
  return STATUS_SUCCESS;
}

NTSTATUS CResourceLibrary::Load(const std::wstring& path) {
  // Dropping the old module, version and path before anything else is what makes a failed Load
  // leave nothing loaded and Path name the refused file.
  m_module.Reset();
  m_found = {};
  m_path = path;
  if (path.empty()) return STATUS_INVALID_PARAMETER;

  // A resource image: mapped for its resources, no imports resolved and no
  // entry point called.
  CModule module(::LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) {
    const NTSTATUS status = StatusFromLastError();
    KVLO_LOG(L"LoadLibraryExW() '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  // The version is read from the file by its path, apart from the image just mapped.
  NTSTATUS status = ReadFileVersion(path, m_found);
  if (status != STATUS_SUCCESS) {
    KVLO_LOG(L"ReadFileVersion() '%s' %08x", path.c_str(), StatusBits(status));
    return status;
  }
  if (m_found.Packed() != kRequiredVersion.Packed()) {
    KVLO_LOG(L"resource library '%s' has version %s, required is %s", path.c_str(),
             m_found.Text().c_str(), kRequiredVersion.Text().c_str());
    return STATUS_REVISION_MISMATCH;
  }
  // A library of the required version made before the newest texts would
  // show them blank: every text of the program and the runner must be there.
  const UINT ranges[][2] = {{IDS_FIRST, IDS_PROGRAM_LAST}, {IDS_CLI_FIRST, IDS_LAST}};
  for (const auto& range : ranges) {
    for (UINT id = range[0]; id <= range[1]; ++id) {
      const wchar_t* text = nullptr;
      // A buffer size of 0 asks only for the text's place and length; a result of 0 or less counts
      // as the text missing.
      if (::LoadStringW(module.Get(), id, reinterpret_cast<LPWSTR>(&text), 0) <= 0) {
        KVLO_LOG(L"resource library '%s' has no text %u", path.c_str(), id);
        return STATUS_RESOURCE_NAME_NOT_FOUND;
      }
    }
  }
  // Only now does the module move into the member, so each early return above releases it with the
  // local.
  m_module = std::move(module);
  return STATUS_SUCCESS;
}

std::vector<std::wstring> LanguageFolders(LANGID language) {
  std::vector<std::wstring> folders;
  // For 0x0C07 (German, Austria) this gives 0x0407, the German default.
  const LANGID defaultOfPrimary = MAKELANGID(PRIMARYLANGID(language), SUBLANG_DEFAULT);
  for (LANGID candidate : {language, defaultOfPrimary}) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // A language with no locale name is skipped, so an unknown one yields no folders at all.
    if (::LCIDToLocaleName(MAKELCID(candidate, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <=
            0 ||
        name[0] == L'\0') {
      continue;
    }
    bool known = false;
    // When the language already is its primary's default, both names agree and only one folder is
    // kept.
    for (const std::wstring& folder : folders) known = known || folder == name;
    if (!known) folders.emplace_back(name);
  }
  return folders;
}

NTSTATUS CResourceLibrary::LoadForLanguage(const std::wstring& directory, LANGID language) {
  // Load of an empty path clears the state and returns STATUS_INVALID_PARAMETER.
  if (directory.empty()) return Load({});
  for (const std::wstring& folder : LanguageFolders(language)) {
    const std::wstring path = PathInDirectory(directory, (folder + L"\\" + kFileName).c_str());
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Only existing files reach Load, so a missing language library is passed over without a log
    // line.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    if (Load(path) == STATUS_SUCCESS) return STATUS_SUCCESS;
  }
  // The plain directory comes last; its Load result is what the caller sees once every language
  // folder has failed.
  return Load(PathInDirectory(directory, kFileName));
}

NTSTATUS CResourceLibrary::LoadBesideExecutable() {
  const std::wstring directory = GetExecutableDirectory();
  if (directory.empty()) {
    // Load refuses an empty path; say why here.
    KVLO_LOG(L"GetExecutableDirectory() found no directory %08x",
             StatusBits(STATUS_INVALID_PARAMETER));
  }
  return LoadForLanguage(directory, ::GetUserDefaultUILanguage());
}

std::wstring CResourceLibrary::String(UINT id) const {
  if (!m_module) return {};
  // With no buffer, LoadStringW hands out the text inside the resource
  // (not terminated) and its length.
  const wchar_t* text = nullptr;
  const int length = ::LoadStringW(m_module.Get(), id, reinterpret_cast<LPWSTR>(&text), 0);
  // The text lives only in the mapped module, so it is copied with its length right away.
  if (length > 0 && text != nullptr) return std::wstring(text, static_cast<size_t>(length));
  // The same through a buffer; a string table entry holds at most 65535 units.
  std::wstring buffer(65536, L'\0');
  const int copied =
      ::LoadStringW(m_module.Get(), id, buffer.data(), static_cast<int>(buffer.size()));
  // `copied` counts the units written without the terminator; 0 or less leaves an empty text.
  buffer.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  return buffer;
}

std::wstring CResourceLibrary::Format(UINT id,
                                      std::initializer_list<std::wstring_view> args) const {
  return FormatResourceText(String(id), args);
}

std::wstring FormatResourceText(std::wstring_view pattern,
                                std::initializer_list<std::wstring_view> args) {
  std::wstring text;
  text.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    // A % as the very last character has nothing after it and is kept as it is.
    if (c != L'%' || i + 1 == pattern.size()) {
      text.push_back(c);
      continue;
    }
    const wchar_t next = pattern[i + 1];
    if (next == L'%') {
      text.push_back(L'%');
      ++i;
    } else if (next >= L'1' && next <= L'9') {
      // %1 maps to index 0; %5 with three arguments appends nothing but still consumes both
      // characters.
      const size_t index = static_cast<size_t>(next - L'1');
      if (index < args.size()) text.append(*(args.begin() + index));
      ++i;
    } else {
      // The % is kept, and the next turn of the loop copies the character after it.
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace KVLO
