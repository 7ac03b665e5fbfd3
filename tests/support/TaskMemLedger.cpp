/*
 * Tracks which CoTaskMemAlloc blocks handed out by test fakes come back through CoTaskMemFree. One
 * process-wide IMallocSpy, built on first use, maps each remembered block to its ledger; the
 * allocator calls PreFree on every free, and a match raises that ledger's freed count and drops
 * the entry. Ledgers add blocks through Allocate and remove all of theirs when destroyed, so a
 * later free never reaches a destroyed ledger.
 */
#include "support/TaskMemLedger.h"

#include <objidl.h>

#include <cstring>
#include <unordered_map>

#include "core/Handles.h"

namespace KVLOTest {

// The process's allocator spy: passes every request through unchanged and,
// for a free, tells the ledger that handed the block out.
class CTaskMemSpy : public IMallocSpy {
 public:
  static CTaskMemSpy& Instance() {
    // Built once and never deleted, so the allocator can keep calling it for the rest of the
    // process; whether registration succeeded is kept for SpyInstalled.
    static CTaskMemSpy* spy = [] {
      auto* created = new CTaskMemSpy();
      created->m_installed = SUCCEEDED(::CoRegisterMallocSpy(created));
      return created;
    }();
    return *spy;
  }
  bool Installed() const { return m_installed; }

  void Remember(void* block, CTaskMemLedger* ledger) {
    KVLO::CLock lock(m_lock);
    m_owners[block] = ledger;
  }
  void Forget(CTaskMemLedger* ledger) {
    KVLO::CLock lock(m_lock);
    for (auto it = m_owners.begin(); it != m_owners.end();) {
      // Drops every block of this ledger; entries of other ledgers stay.
      it = it->second == ledger ? m_owners.erase(it) : std::next(it);
    }
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMallocSpy) {
      *object = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives for the whole process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T bytes) override { return bytes; }
  void* STDMETHODCALLTYPE PostAlloc(void* block) override { return block; }
  void* STDMETHODCALLTYPE PreFree(void* block, BOOL) override {
    KVLO::CLock lock(m_lock);
    auto it = m_owners.find(block);
    if (it != m_owners.end()) {
      it->second->NoteFreed();
      // Erased so that an address the allocator hands out again later is not counted a second time
      // for this ledger.
      m_owners.erase(it);
    }
    return block;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T bytes, void** newBlock, BOOL) override {
    *newBlock = block;
    return bytes;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override { return block; }
  void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T bytes, BOOL) override { return bytes; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int allocated) override { return allocated; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 private:
  CTaskMemSpy() = default;
  virtual ~CTaskMemSpy() = default;

  bool m_installed = false;
  KVLO::CCriticalSection m_lock;
  std::unordered_map<void*, CTaskMemLedger*> m_owners;
};

// Touches the spy so it is registered before this ledger hands out its first block.
CTaskMemLedger::CTaskMemLedger() { CTaskMemSpy::Instance(); }

CTaskMemLedger::~CTaskMemLedger() { CTaskMemSpy::Instance().Forget(this); }

bool CTaskMemLedger::SpyInstalled() { return CTaskMemSpy::Instance().Installed(); }

void* CTaskMemLedger::Allocate(size_t bytes) {
  void* block = ::CoTaskMemAlloc(bytes);
  if (block == nullptr) return nullptr;
  // Remembered before the count rises; the caller can only free the block after this returns.
  CTaskMemSpy::Instance().Remember(block, this);
  ::InterlockedIncrement(&m_allocated);
  return block;
}

wchar_t* CTaskMemLedger::CopyString(std::wstring_view text) {
  // One extra character for the terminator: "ab" takes 6 bytes, and an empty view still gets a
  // block holding only L'\0'.
  auto* copy = static_cast<wchar_t*>(Allocate((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
  copy[text.size()] = L'\0';
  return copy;
}

long CTaskMemLedger::Allocated() const {
  // A compare-exchange of 0 with 0 reads the counter atomically and leaves it unchanged either
  // way.
  return ::InterlockedCompareExchange(const_cast<volatile LONG*>(&m_allocated), 0, 0);
}

long CTaskMemLedger::Freed() const {
  return ::InterlockedCompareExchange(const_cast<volatile LONG*>(&m_freed), 0, 0);
}

void CTaskMemLedger::NoteFreed() { ::InterlockedIncrement(&m_freed); }

}  // namespace KVLOTest
