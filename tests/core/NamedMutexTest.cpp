// The mutexes of one account: the same key gives the same mutex, and its
// descriptor allows the calling account and no one else. (Under Wine every
// process runs as one administrator and a descriptor is not enforced: what
// it denies is read back here, not tried.)
#include "core/NamedMutex.h"

#include <gtest/gtest.h>

#include <aclapi.h>

#include <vector>

#include "core/ObjectSecurity.h"
#include "core/ProcessToken.h"

namespace {

TEST(NamedMutex, AnAccountMutexIsSharedByItsKeyAndAllowsTheAccountAlone) {
  KVLO::CHandle first(KVLO::CreateAccountMutex(L"KVLO-test", L"C:\\Target"));
  ASSERT_TRUE(first);
  KVLO::CHandle same(KVLO::CreateAccountMutex(L"KVLO-test", L"c:\\target"));
  ASSERT_TRUE(same);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  KVLO::CHandle other(KVLO::CreateAccountMutex(L"KVLO-test", L"C:\\Other"));
  ASSERT_TRUE(other);
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // One entry: the account of this process, with every right of a mutex.
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  KVLO::CHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(::GetTokenInformation(token.Get(), TokenUser, user.data(), size, &size));
  PSID account = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(first.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &entry));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask & MUTEX_ALL_ACCESS, static_cast<DWORD>(MUTEX_ALL_ACCESS));
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, account));
  ::LocalFree(descriptor);
}

// A mutex of the account's name made first by someone else (here with
// another owner, as another account would make it to hold every pass for
// ever) is not the account's lock: refused, never waited for.
TEST(NamedMutex, AMutexOfTheNameMadeFirstByAnotherOwnerIsRefused) {
  const std::vector<BYTE> account = KVLO::ProcessAccountSid();
  ASSERT_FALSE(account.empty());
  const std::wstring name =
      KVLO::AccountMutexName(const_cast<BYTE*>(account.data()), L"KVLO-test", L"C:\\Foreign");
  const std::vector<BYTE> foreign = KVLO::SecurityFromText(L"O:SYD:(A;;GA;;;WD)");
  ASSERT_FALSE(foreign.empty());
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(foreign.data()), FALSE};
  KVLO::CHandle squatter(::CreateMutexW(&attributes, TRUE, name.c_str()));
  ASSERT_TRUE(squatter);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(squatter.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const bool ownerKept = owner != nullptr && ::IsWellKnownSid(owner, WinLocalSystemSid);
  ::LocalFree(descriptor);
  if (!ownerKept) GTEST_SKIP() << "the system gave the squatter's mutex another owner";

  ::SetLastError(0);
  EXPECT_FALSE(KVLO::CHandle(KVLO::CreateAccountMutex(L"KVLO-test", L"c:\\foreign")));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The account's own mutex of another key is made as ever.
  EXPECT_TRUE(KVLO::CHandle(KVLO::CreateAccountMutex(L"KVLO-test", L"C:\\Own")));
  ::ReleaseMutex(squatter.Get());
}

}  // namespace
