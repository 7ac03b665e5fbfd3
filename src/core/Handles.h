// Owners for the resources the program takes from the system. One move-only
// template, CUnique, holds a value of some resource kind and gives it back
// through that kind's close policy: in the destructor, in Reset, or when a
// new value is put into its slot. Every handle, key, COM pointer, system
// allocated string and lock of the program is held by one of the aliases
// below, so no error path has to remember what to give back.
//
// A policy is a struct with
//   using Type = ...;                     the value held
//   static Type Empty();                  the value that owns nothing
//   static bool IsValid(Type value);      whether the value must be closed
//   static void Close(Type value);        gives the value back
#pragma once

#include <utility>

#include "core/Platform.h"

#include <oleauto.h>

#include <setupapi.h>

namespace KVLO {

template <class Policy>
class CUnique {
 public:
  using Type = typename Policy::Type;

  CUnique() = default;
  explicit CUnique(Type value) : m_value(value) {}
  CUnique(const CUnique&) = delete;
  CUnique& operator=(const CUnique&) = delete;
  CUnique(CUnique&& other) noexcept : m_value(other.Release()) {}
  CUnique& operator=(CUnique&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~CUnique() { Reset(); }

  Type Get() const { return m_value; }
  bool IsValid() const { return Policy::IsValid(m_value); }
  explicit operator bool() const { return IsValid(); }

  // For out-parameters: gives back what is held and hands out the slot.
  Type* Put() {
    Reset();
    return &m_value;
  }
  // Gives up ownership without closing.
  Type Release() { return std::exchange(m_value, Policy::Empty()); }
  void Reset(Type value = Policy::Empty()) {
    Type old = std::exchange(m_value, value);
    if (Policy::IsValid(old)) Policy::Close(old);
  }

 private:
  Type m_value = Policy::Empty();
};

// Kernel handles whose empty value is null (events, threads, processes,
// mutexes, objects opened through the native API).
struct NullHandlePolicy {
  using Type = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
using CHandle = CUnique<NullHandlePolicy>;

// Handles whose empty value is INVALID_HANDLE_VALUE (CreateFileW and friends).
struct InvalidHandlePolicy {
  using Type = HANDLE;
  static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
using CFileHandle = CUnique<InvalidHandlePolicy>;

// Registry keys (RegOpenKeyExW, RegCreateKeyExW).
struct RegKeyPolicy {
  using Type = HKEY;
  static HKEY Empty() { return nullptr; }
  static bool IsValid(HKEY key) { return key != nullptr; }
  static void Close(HKEY key) { ::RegCloseKey(key); }
};
using CRegKey = CUnique<RegKeyPolicy>;

// Global memory (GlobalAlloc).
struct GlobalMemoryPolicy {
  using Type = HGLOBAL;
  static HGLOBAL Empty() { return nullptr; }
  static bool IsValid(HGLOBAL memory) { return memory != nullptr; }
  static void Close(HGLOBAL memory) { ::GlobalFree(memory); }
};
using CGlobalMemory = CUnique<GlobalMemoryPolicy>;

// COM strings (SysAllocString).
struct BstrPolicy {
  using Type = BSTR;
  static BSTR Empty() { return nullptr; }
  static bool IsValid(BSTR text) { return text != nullptr; }
  static void Close(BSTR text) { ::SysFreeString(text); }
};
using CBstr = CUnique<BstrPolicy>;

// Blocks the system allocates with LocalAlloc (security descriptors, SID texts).
struct LocalMemoryPolicy {
  using Type = HLOCAL;
  static HLOCAL Empty() { return nullptr; }
  static bool IsValid(HLOCAL block) { return block != nullptr; }
  static void Close(HLOCAL block) { ::LocalFree(block); }
};
using CLocalMemory = CUnique<LocalMemoryPolicy>;

// Enumerations of network resources (WNetOpenEnumW).
struct NetEnumPolicy {
  using Type = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { ::WNetCloseEnum(h); }
};
using CNetEnumHandle = CUnique<NetEnumPolicy>;

// Device information sets (SetupDiGetClassDevsW).
struct DevInfoPolicy {
  using Type = HDEVINFO;
  static HDEVINFO Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HDEVINFO set) { return set != INVALID_HANDLE_VALUE && set != nullptr; }
  static void Close(HDEVINFO set) { ::SetupDiDestroyDeviceInfoList(set); }
};
using CDevInfoSet = CUnique<DevInfoPolicy>;

// GDI objects (fonts, bitmaps, brushes).
struct GdiObjectPolicy {
  using Type = HGDIOBJ;
  static HGDIOBJ Empty() { return nullptr; }
  static bool IsValid(HGDIOBJ object) { return object != nullptr; }
  static void Close(HGDIOBJ object) { ::DeleteObject(object); }
};
using CGdiObject = CUnique<GdiObjectPolicy>;

// Pages from VirtualAlloc (the page-aligned copy buffer).
struct VirtualMemoryPolicy {
  using Type = void*;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static void Close(Type p) { ::VirtualFree(p, 0, MEM_RELEASE); }
};
using CVirtualMemory = CUnique<VirtualMemoryPolicy>;

// Modules loaded with LoadLibraryExW.
struct ModulePolicy {
  using Type = HMODULE;
  static HMODULE Empty() { return nullptr; }
  static bool IsValid(HMODULE module) { return module != nullptr; }
  static void Close(HMODULE module) { ::FreeLibrary(module); }
};
using CModule = CUnique<ModulePolicy>;

// Buffers the native API allocates from the process heap for the caller, as
// RtlDosPathNameToNtPathName_U does for the Buffer of its UNICODE_STRING.
struct RtlHeapPolicy {
  using Type = PWSTR;
  static PWSTR Empty() { return nullptr; }
  static bool IsValid(PWSTR p) { return p != nullptr; }
  static void Close(PWSTR p) { ::RtlFreeHeap(::GetProcessHeap(), 0, p); }
};
using CRtlHeapString = CUnique<RtlHeapPolicy>;

// A wide string allocated with CoTaskMemAlloc (by COM servers for the caller).
struct CoTaskMemPolicy {
  using Type = LPWSTR;
  static LPWSTR Empty() { return nullptr; }
  static bool IsValid(LPWSTR p) { return p != nullptr; }
  static void Close(LPWSTR p) { ::CoTaskMemFree(p); }
};
class CCoTaskMemString : public CUnique<CoTaskMemPolicy> {
 public:
  using CUnique::CUnique;
  // Empty text for a null pointer.
  const wchar_t* CStr() const { return Get() ? Get() : L""; }
};

// A block a COM server allocated with CoTaskMemAlloc for the caller (an array
// of structures, for instance); given back with CoTaskMemFree.
template <class T>
struct CoTaskMemBlockPolicy {
  using Type = T*;
  static T* Empty() { return nullptr; }
  static bool IsValid(T* p) { return p != nullptr; }
  static void Close(T* p) { ::CoTaskMemFree(p); }
};
template <class T>
using CCoTaskMemBlock = CUnique<CoTaskMemBlockPolicy<T>>;

// One reference to a COM interface.
template <class T>
struct ComReleasePolicy {
  using Type = T*;
  static T* Empty() { return nullptr; }
  static bool IsValid(T* p) { return p != nullptr; }
  static void Close(T* p) { p->Release(); }
};
template <class T>
class CComPtr : public CUnique<ComReleasePolicy<T>> {
 public:
  using CUnique<ComReleasePolicy<T>>::CUnique;
  // Takes over a reference the caller already holds.
  static CComPtr Attach(T* p) { return CComPtr(p); }
  // Adds a reference of its own.
  static CComPtr Copy(T* p) {
    if (p) p->AddRef();
    return CComPtr(p);
  }
  T* operator->() const { return this->Get(); }
  void** PutVoid() { return reinterpret_cast<void**>(this->Put()); }
  T* Detach() { return this->Release(); }
  // Another interface of the same object.
  template <class U>
  HRESULT As(REFIID iid, CComPtr<U>& out) const {
    if (!this->Get()) return E_POINTER;
    return this->Get()->QueryInterface(iid, out.PutVoid());
  }
};

// COM joined on this thread for the lifetime of the object. Declare it before
// the COM pointers it must outlive. Result() is the HRESULT of
// CoInitializeEx; RPC_E_CHANGED_MODE (COM already joined in another mode)
// counts as usable and is not undone.
class CComScope {
 public:
  explicit CComScope(DWORD mode = COINIT_MULTITHREADED)
      : m_result(::CoInitializeEx(nullptr, mode)) {}
  ~CComScope() {
    if (SUCCEEDED(m_result)) ::CoUninitialize();
  }
  CComScope(const CComScope&) = delete;
  CComScope& operator=(const CComScope&) = delete;

  HRESULT Result() const { return m_result; }
  bool Usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

 private:
  HRESULT m_result;
};

// A critical section with its lifetime.
class CCriticalSection {
 public:
  CCriticalSection() { ::InitializeCriticalSection(&m_section); }
  ~CCriticalSection() { ::DeleteCriticalSection(&m_section); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() { ::EnterCriticalSection(&m_section); }
  void Leave() { ::LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};

// An entered critical section: closing it leaves the section.
struct LeavePolicy {
  using Type = CCriticalSection*;
  static CCriticalSection* Empty() { return nullptr; }
  static bool IsValid(CCriticalSection* section) { return section != nullptr; }
  static void Close(CCriticalSection* section) { section->Leave(); }
};

// Holds a critical section for the lifetime of the object; Unlock/Lock let a
// caller release it early (for instance before recording an event) and take
// it again.
class CLock {
 public:
  explicit CLock(CCriticalSection& section) : m_section(&section) { Lock(); }
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  void Unlock() { m_held.Reset(); }
  void Lock() {
    if (!m_held) {
      m_section->Enter();
      m_held.Reset(m_section);
    }
  }

 private:
  CCriticalSection* m_section;
  CUnique<LeavePolicy> m_held;
};

}  // namespace KVLO
