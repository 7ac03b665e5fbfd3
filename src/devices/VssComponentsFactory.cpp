/*
 * Loads vssapi.dll lazily and at most once, finds its creation and release functions by trying
 * several export names in turn, and hands them out through one process-wide factory object. Create
 * and FreeSnapshotProperties both call Load first. Load runs the loading under std::call_once and
 * stores its HRESULT, so a failed load is not retried and every later Create returns that same
 * failure. The module handle stays in the object, which lives until the process ends.
 */
#include "devices/VssComponentsFactory.h"

#include <mutex>
#include <string>

#include "core/Handles.h"
#include "core/LogFile.h"
#include "core/Status.h"

KVLO_LOG_MODULE("VssComponentsFactory");

namespace KVLO {

namespace {

// The library exports its functions under these names: the C names since
// Windows Vista, the decorated C++ names (x64) on the systems before.
constexpr const char* kCreateExports[] = {
    "CreateVssBackupComponentsInternal",
    "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z",
};
constexpr const char* kFreeExports[] = {
    "VssFreeSnapshotPropertiesInternal",
    "VssFreeSnapshotProperties",
    "?VssFreeSnapshotProperties@@YAXPEAU_VSS_SNAPSHOT_PROP@@@Z",
};

using CreateFunction = HRESULT(WINAPI*)(IVssBackupComponents**);
using FreeFunction = void(WINAPI*)(VSS_SNAPSHOT_PROP*);

HRESULT HResultFromLastError() {
  const DWORD error = ::GetLastError();
  // An error of 0 becomes ERROR_GEN_FAILURE, so a failed call never turns into S_OK.
  return HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
}

template <class Function, size_t N>
Function FindExport(HMODULE module, const char* const (&names)[N]) {
  // Names are tried in array order, and the first name that resolves is used.
  for (const char* name : names) {
    if (FARPROC found = ::GetProcAddress(module, name)) {
      return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
    }
  }
  return nullptr;
}

class CSystemVssFactory final : public CVssComponentsFactory {
 public:
  HRESULT Create(IVssBackupComponents** components) override {
    if (!components) return E_POINTER;
    *components = nullptr;
    const HRESULT loaded = Load();
    if (FAILED(loaded)) return loaded;
    const HRESULT result = m_create(components);
    // An object returned with a failing HRESULT is released, so the caller never holds a reference
    // on failure.
    if (FAILED(result) && *components) {
      (*components)->Release();
      *components = nullptr;
    }
    return result;
  }

  void FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) override {
    // Properties can only exist once the library is loaded.
    if (properties && SUCCEEDED(Load())) m_free(properties);
  }

 private:
  HRESULT Load() {
    // Concurrent first calls wait for the single load; later calls return the stored result.
    std::call_once(m_once, [this] { m_loaded = LoadLibraryAndExports(); });
    return m_loaded;
  }

  // Loaded from the system directory only, never from the search path.
  HRESULT LoadLibraryAndExports() {
    m_module.Reset(::LoadLibraryExW(L"vssapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!m_module && ::GetLastError() == ERROR_INVALID_PARAMETER) {
      // Windows 7 without the update that brought the search flags: the
      // same file by its full path.
      wchar_t directory[MAX_PATH];
      const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
      // A length of 0 means failure, and MAX_PATH or more means the buffer was too small, so the
      // path is built only from a complete directory name.
      if (length > 0 && length < MAX_PATH) {
        std::wstring path = std::wstring(directory, length) + L"\\vssapi.dll";
        m_module.Reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
      }
    }
    if (!m_module) {
      const HRESULT result = HResultFromLastError();
      KVLO_LOG(L"CVssComponentsFactory LoadLibraryExW() vssapi.dll %08x", StatusBits(result));
      return result;
    }
    m_create = FindExport<CreateFunction>(m_module.Get(), kCreateExports);
    m_free = FindExport<FreeFunction>(m_module.Get(), kFreeExports);
    // Both functions are required; clearing both pointers keeps them consistent with the stored
    // failure. The log names the first alternative of whichever list found nothing.
    if (!m_create || !m_free) {
      const HRESULT result = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
      KVLO_LOG(L"CVssComponentsFactory GetProcAddress() %hs %08x",
               m_create ? kFreeExports[0] : kCreateExports[0], StatusBits(result));
      m_create = nullptr;
      m_free = nullptr;
      return result;
    }
    return S_OK;
  }

  std::once_flag m_once;
  // E_UNEXPECTED only until call_once has run.
  HRESULT m_loaded = E_UNEXPECTED;
  CModule m_module;
  CreateFunction m_create = nullptr;
  FreeFunction m_free = nullptr;
};

}  // namespace

CVssComponentsFactory& CVssComponentsFactory::System() {
  // A function-local static, built on first call with thread-safe initialization.
  static CSystemVssFactory factory;
  return factory;
}

}  // namespace KVLO
