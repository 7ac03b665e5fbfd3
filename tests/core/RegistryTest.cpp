/*
 * Tests that ReadRegistryDword returns true and fills the output only for a REG_DWORD value. A
 * string value, a QWORD value, a missing value and a missing key each give false and leave the
 * output as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Registry.h"

TEST(ReadRegistryDword, OnlyDwordValuesOfAnOpenKey) {
  // The process id keeps keys from test processes running at once apart.
  std::wstring subKey = L"Software\\Zorvik\\KvloTest" + std::to_wstring(::GetCurrentProcessId());
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD dword = 0x12345678;
  ::RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4);
  const wchar_t text[] = L"7";
  ::RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  ULONGLONG qword = 9;
  ::RegSetValueExW(key, L"Wide", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8);
  ::RegCloseKey(key);

  DWORD value = 1;
  EXPECT_TRUE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Number", &value));
  EXPECT_EQ(value, 0x12345678u);
  value = 1;
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Text", &value));
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Wide", &value));
  EXPECT_FALSE(KVLO::ReadRegistryDword(HKEY_CURRENT_USER, subKey.c_str(), L"Missing", &value));
  EXPECT_FALSE(
      KVLO::ReadRegistryDword(HKEY_CURRENT_USER, (subKey + L"\\None").c_str(), L"Number", &value));
  // After four failed reads the output still holds the 1 set before them.
  EXPECT_EQ(value, 1u);

  ::RegDeleteKeyW(HKEY_CURRENT_USER, subKey.c_str());
}
