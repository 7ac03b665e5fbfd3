// Counts the blocks a test's fakes hand out with CoTaskMemAlloc and which of
// them the code under test gives back with CoTaskMemFree. The COM allocator
// reports every free to a spy (IMallocSpy) that the first ledger installs
// for the rest of the process; each ledger recognises its own blocks.
#pragma once

#include <string_view>

#include "core/Platform.h"

namespace KVLOTest {

class CTaskMemLedger {
 public:
  CTaskMemLedger();
  // Blocks still outstanding are forgotten (not freed): the test has failed.
  ~CTaskMemLedger();
  CTaskMemLedger(const CTaskMemLedger&) = delete;
  CTaskMemLedger& operator=(const CTaskMemLedger&) = delete;

  // Whether the allocator accepted the spy; without it nothing is counted.
  static bool SpyInstalled();

  // CoTaskMemAlloc of `bytes`, remembered; null when memory runs out.
  void* Allocate(size_t bytes);
  // A zero-terminated copy of `text` in a remembered block.
  wchar_t* CopyString(std::wstring_view text);

  long Allocated() const;
  long Freed() const;
  long Outstanding() const { return Allocated() - Freed(); }

 private:
  friend class CTaskMemSpy;
  void NoteFreed();

  volatile LONG m_allocated = 0;
  volatile LONG m_freed = 0;
};

}  // namespace KVLOTest
