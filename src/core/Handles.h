// Owners for the resources the program takes from the system. All are
// move-only; releasing happens in the destructor or in Reset/Close.
#pragma once

#include <utility>

#include "core/Platform.h"

namespace KVLO {

// Kernel handles whose empty value is null (events, threads, processes,
// mutexes, objects opened through the native API).
struct NullHandlePolicy {
  static HANDLE Empty() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};

// Handles whose empty value is INVALID_HANDLE_VALUE (CreateFileW and friends).
struct InvalidHandlePolicy {
  static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};

template <class Policy>
class CUniqueHandle {
 public:
  CUniqueHandle() = default;
  explicit CUniqueHandle(HANDLE h) : m_handle(h) {}
  CUniqueHandle(const CUniqueHandle&) = delete;
  CUniqueHandle& operator=(const CUniqueHandle&) = delete;
  CUniqueHandle(CUniqueHandle&& other) noexcept : m_handle(other.Release()) {}
  CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~CUniqueHandle() { Reset(); }

  HANDLE Get() const { return m_handle; }
  bool IsValid() const { return Policy::IsValid(m_handle); }
  explicit operator bool() const { return IsValid(); }

  // For out-parameters: closes what is held and hands out the slot.
  HANDLE* Put() {
    Reset();
    return &m_handle;
  }
  HANDLE Release() { return std::exchange(m_handle, Policy::Empty()); }
  void Reset(HANDLE h = Policy::Empty()) {
    HANDLE old = std::exchange(m_handle, h);
    if (Policy::IsValid(old)) Policy::Close(old);
  }

 private:
  HANDLE m_handle = Policy::Empty();
};

using CHandle = CUniqueHandle<NullHandlePolicy>;
using CFileHandle = CUniqueHandle<InvalidHandlePolicy>;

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

// Holds a critical section for the lifetime of the object; Unlock/Lock let a
// caller release it early (for instance before recording an event).
class CLock {
 public:
  explicit CLock(CCriticalSection& section) : m_section(&section) { m_section->Enter(); }
  ~CLock() { Unlock(); }
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  void Unlock() {
    if (m_held) {
      m_held = false;
      m_section->Leave();
    }
  }
  void Lock() {
    if (!m_held) {
      m_section->Enter();
      m_held = true;
    }
  }

 private:
  CCriticalSection* m_section;
  bool m_held = true;
};

// Owner of one COM interface pointer.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  // Takes over a reference the caller already holds.
  static CComPtr Attach(T* p) {
    CComPtr result;
    result.m_p = p;
    return result;
  }
  CComPtr(const CComPtr&) = delete;
  CComPtr& operator=(const CComPtr&) = delete;
  CComPtr(CComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }
  ~CComPtr() { Reset(); }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  T** Put() {
    Reset();
    return &m_p;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  // Another interface of the same object.
  template <class U>
  HRESULT As(REFIID iid, CComPtr<U>& out) const {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, out.PutVoid());
  }

 private:
  T* m_p = nullptr;
};

// A wide string the system allocated with CoTaskMemAlloc.
class CCoTaskMemString {
 public:
  CCoTaskMemString() = default;
  CCoTaskMemString(const CCoTaskMemString&) = delete;
  CCoTaskMemString& operator=(const CCoTaskMemString&) = delete;
  CCoTaskMemString(CCoTaskMemString&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  CCoTaskMemString& operator=(CCoTaskMemString&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }
  ~CCoTaskMemString() { Reset(); }

  const wchar_t* Get() const { return m_p; }
  // Empty text for a null pointer.
  const wchar_t* CStr() const { return m_p ? m_p : L""; }
  LPWSTR* Put() {
    Reset();
    return &m_p;
  }
  void Reset() {
    if (LPWSTR p = std::exchange(m_p, nullptr)) ::CoTaskMemFree(p);
  }

 private:
  LPWSTR m_p = nullptr;
};

}  // namespace KVLO
