/*
 * Tests how CThreadBase::GetTargetSubFolder builds the part of a target path that follows the
 * target. The computer-name flag adds a "$TEMPL:(ComputerName)" folder and the subfolder flag adds
 * the subfolder. The subfolder's own leading or trailing backslashes are trimmed, and each added
 * part ends in a backslash.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/ThreadBase.h"
#include "support/TestSupport.h"

using KVLOTest::Narrow;

namespace {

class CTestThreadBase : public KVLO::CThreadBase {
 public:
  // Sets the base class's target and subfolder directly, so no other setup is needed before
  // calling GetTargetSubFolder.
  CTestThreadBase(const wchar_t* target, const wchar_t* subFolder) {
    m_targetPath = target;
    m_subFolder = subFolder;
  }
};

}  // namespace

TEST(ThreadBase, GetTargetSubFolder) {
  const ULONG name = KVLO::ParameterComputerName;
  const ULONG sub = KVLO::ParameterSubfolder;
  struct Case {
    const wchar_t* target;
    const wchar_t* subFolder;
    ULONG parameter;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"X:", L"Backup", name | sub, L"\\$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:", L"\\Backup", sub, L"\\Backup\\"},
      {L"X:", L"Backup\\", sub, L"\\Backup\\"},
      {L"X:", L"Backup", name, L"\\$TEMPL:(ComputerName)\\"},
      {L"X:", L"Backup", 0, L"\\"},
      {L"X:", L"", sub, L"\\"},
      {L"X:", L"", name | sub, L"\\$TEMPL:(ComputerName)\\"},
      {L"X:", L"\\Backup", name | sub, L"\\$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:", L"Docs\\Old", sub | KVLO::ParameterVolumePrefix, L"\\Docs\\Old\\"},
      {L"\\\\server\\share", L"Backup", sub, L"\\Backup\\"},
      // A target that ends in a backslash supplies the joint itself: the
      // result does not start with one, and adds none when nothing is added.
      {L"X:\\", L"Backup", name | sub, L"$TEMPL:(ComputerName)\\Backup\\"},
      {L"X:\\", L"Backup", sub, L"Backup\\"},
      {L"X:\\", L"\\Backup", sub, L"Backup\\"},
      {L"X:\\", L"", sub, L""},
      {L"X:\\", L"Backup", 0, L""},
      {L"X:\\", L"Backup", name, L"$TEMPL:(ComputerName)\\"},
  };
  for (const Case& c : cases) {
    CTestThreadBase thread(c.target, c.subFolder);
    std::wstring result = thread.GetTargetSubFolder(c.parameter);
    EXPECT_EQ(result, c.expected) << Narrow(c.target) << " | " << Narrow(c.subFolder) << " | "
                                  << c.parameter;
    // Never two backslashes at the joint with the target.
    std::wstring whole = std::wstring(c.target) + result;
    // The search starts at index 2 so that the leading double backslash of a UNC target such as
    // "\\server" is not counted as a joint.
    EXPECT_EQ(whole.find(L"\\\\", 2), std::wstring::npos) << Narrow(whole);
  }
}
