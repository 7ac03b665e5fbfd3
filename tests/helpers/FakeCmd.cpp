// Stands in for cmd.exe in the batch runner's tests: writes what it was
// started with into "started.txt" in its working folder, UTF-16 LE, one
// item a line: its command line, its working folder, then its environment,
// one "name=value" a line, as it got it.
#include <windows.h>

#include <string>

int wmain() {
  std::wstring text = ::GetCommandLineW();
  text += L"\n";
  wchar_t folder[MAX_PATH + 1] = {};
  ::GetCurrentDirectoryW(MAX_PATH + 1, folder);
  text += folder;
  text += L"\n";
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    text += entry;
    text += L"\n";
  }
  ::FreeEnvironmentStringsW(block);
  HANDLE file = ::CreateFileW(L"started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
  ::CloseHandle(file);
  return 0;
}
