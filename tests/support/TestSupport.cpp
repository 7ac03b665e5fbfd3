#include <random>

#include "support/TestSupport.h"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

namespace KVLOTest {

namespace {
// Shared across threads, so each scratch name tried in the process gets a fresh number.
std::atomic<unsigned> g_counter{0};

// The long form of an absolute path, so that names ending in a dot or a
// space and long paths are taken as they are.
std::wstring AsIs(const std::wstring& path) {
  return path.size() > 2 && path[1] == L':' ? Long(path) : path;
}
}  // namespace

CScratchDir::CScratchDir() {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH, temp);
  for (;;) {
    wchar_t name[64];
    std::swprintf(name, 64, L"kvlo-test-%lu-%u\\", ::GetCurrentProcessId(), g_counter++);
    std::wstring candidate = std::wstring(temp) + name;
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      m_path = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

CScratchDir::~CScratchDir() {
  if (!m_path.empty()) RemoveTree(m_path);
}

void RemoveTree(const std::wstring& path) {
  std::wstring dir = AsIs(path);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      // The entry was just set to normal attributes so read-only files and folders can be deleted;
      // a folder is emptied by recursion before it is removed.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::RemoveDirectoryW(dir.c_str());
}

std::vector<unsigned char> ReadBytes(const std::wstring& path) {
  std::vector<unsigned char> bytes;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  unsigned char buffer[65536];
  DWORD read = 0;
  // Stops at end of file, a successful read of zero bytes, or at the first read error, keeping
  // what was read so far.
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.insert(bytes.end(), buffer, buffer + read);
  }
  ::CloseHandle(file);
  return bytes;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  // Also false when fewer bytes went out than were asked for.
  return ok && written == bytes.size();
}

std::wstring ReadUtf16(const std::wstring& path, bool* hadBom) {
  std::vector<unsigned char> bytes = ReadBytes(path);
  size_t start = 0;
  // Only the little-endian mark FF FE is recognised and skipped; the rest is read as little-endian
  // pairs, so FF FE 41 00 gives "A" and a final odd byte is dropped.
  bool bom = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  if (bom) start = 2;
  if (hadBom) *hadBom = bom;
  std::wstring text;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return text;
}

bool OthersHaveAccess(const std::wstring& path) {
  HANDLE object = ::CreateFileW(path.c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (object == INVALID_HANDLE_VALUE) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(object);
  if (error != ERROR_SUCCESS) return false;
  // A missing DACL grants everyone access, so it counts as open to others.
  bool others = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // Only allow entries count; deny entries and other types are skipped.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    for (WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
                                     WinInteractiveSid}) {
      // True once any allow entry names Everyone, Users, Authenticated Users or Interactive.
      others = others || ::IsWellKnownSid(sid, type);
    }
  }
  ::LocalFree(descriptor);
  return others;
}

bool FileExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// FindFirstFileW finds the name by listing its parent folder, so this tells whether the entry
// shows up there; wildcards in `path` also match.
bool Listed(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  return true;
}

std::vector<std::wstring> ListNames(const std::wstring& directory) {
  std::wstring dir = AsIs(directory);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void ListFiles(const std::wstring& directory, const std::wstring& prefix,
               std::vector<std::wstring>& files) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Subfolders add their files with a relative path such as a\b.txt; folders themselves are
      // not listed.
      ListFiles(directory + L"\\" + name, prefix + name + L"\\", files);
    } else {
      files.push_back(prefix + name);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

}  // namespace

std::vector<std::wstring> FilesBelow(const std::wstring& directory) {
  std::vector<std::wstring> files;
  std::wstring root = AsIs(directory);
  if (!root.empty() && root.back() == L'\\') root.pop_back();
  ListFiles(root, L"", files);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> HistoryRecords(const std::wstring& path) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> records;
  for (size_t at = text.find("<event id=\""); at != std::string::npos;
       at = text.find("<event id=\"", at + 1)) {
    // 11 is the length of <event id=", so codeStart is the first character of the id value.
    const size_t codeStart = at + 11;
    std::string record = text.substr(codeStart, text.find('"', codeStart) - codeStart);
    const size_t end = text.find("</event>", at);
    const size_t detail = text.find("<detail id=\"", at);
    // A detail counts only when it starts before this event's closing tag; its text begins after
    // the first > following it, so <event id="E1"><detail id="x">7</detail></event> yields "E1 7".
    if (detail != std::string::npos && detail < end) {
      const size_t valueStart = text.find('>', detail) + 1;
      record += " " + text.substr(valueStart, text.find("</detail>", valueStart) - valueStart);
    }
    records.push_back(record);
  }
  return records;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Each character outside ASCII becomes '?'.
  for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

std::wstring VolumeOfC() {
  wchar_t name[64] = {};
  if (!::GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64)) return {};
  return name;
}

std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

void MakeDirs(const std::wstring& path) {
  // Starts past the "C:\" root and creates each parent in turn, so C:\a\b makes C:\a and then
  // C:\a\b; errors, including folders that already exist, are ignored.
  for (size_t pos = 3; (pos = path.find(L'\\', pos)) != std::wstring::npos; ++pos) {
    ::CreateDirectoryW(Long(path.substr(0, pos)).c_str(), nullptr);
  }
  ::CreateDirectoryW(Long(path).c_str(), nullptr);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::mt19937 random(seed);
  // Each character is the low byte of one generator output, so the same size and seed always give
  // the same bytes.
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

}  // namespace KVLOTest
