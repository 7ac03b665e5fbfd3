// Taking over the job of an earlier per-user install: the user's own
// folder, whose job and history any process of the user could have written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Commands.h"
#include "core/Handles.h"
#include "core/ObjectSecurity.h"
#include "core/Status.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "support/TestSupport.h"

namespace KVLOTest {
namespace {

constexpr const char* kPlantedJob =
    "<device_desc>Stick</device_desc>\r\n"
    "<instruction>1</instruction>\r\n"
    "<criteria>C:\\Data\\*</criteria>\r\n"
    "<command>net use z: \\\\server\\share secret</command>\r\n"
    "<command>evil.exe</command>\r\n"
    "<start_event>4</start_event>\r\n";

// A "completed" pass far in the future: trusted, it would keep the overdue
// warning silent for ever.
constexpr const char* kForgedHistory =
    "<event id=\"6\" timestamp=\"20991231235959\"><detail id=\"1\">0</detail>\r\n"
    "</event>\r\n";

TEST(TakeOverTest, ThePlantedJobArrivesWithItsCommandsHeldAndNoPassOfItsHistory) {
  CScratchDir from;
  CScratchDir to;
  ASSERT_TRUE(WriteBytes(from / L"instructions.config", kPlantedJob));
  ASSERT_TRUE(WriteBytes(from / L"history.event", kForgedHistory));

  bool taken = false;
  ASSERT_EQ(KVLO::TakeOverPerUserJob(from.Path(), to.Path(), taken), STATUS_SUCCESS);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(FileExists(from / L"instructions.config"));

  KVLO::CEventMedium history(to.Path());
  KVLO::CConfiguration configuration(to.Path(), history);
  KVLO::JobConfiguration job;
  ASSERT_EQ(configuration.IntializeFromFile(&job), STATUS_SUCCESS);
  EXPECT_EQ(job.device_desc, L"Stick");
  EXPECT_EQ(job.criteria, std::vector<std::wstring>{L"C:\\Data\\*"});
  EXPECT_EQ(job.command,
            (std::vector<std::wstring>{L"net use z: \\\\server\\share secret", L"evil.exe"}));
  EXPECT_EQ(job.commands_held, 1);
  // The new history holds the job's save and nothing of the old one: no
  // completed pass, so the overdue warning counts from the move.
  const std::vector<KVLO::CEvent> events = history.EventsNewestFirst();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Code(), KVLO::EventJobSaved);
  EXPECT_TRUE(FileExists(from / L"history.event")) << "the user's own file stays his";

  // A second run finds the job in place and takes nothing.
  ASSERT_TRUE(WriteBytes(from / L"instructions.config", kPlantedJob));
  ASSERT_EQ(KVLO::TakeOverPerUserJob(from.Path(), to.Path(), taken), STATUS_SUCCESS);
  EXPECT_FALSE(taken);
}

TEST(TakeOverTest, AFolderOfAnotherOwnerIsRefused) {
  CScratchDir root;
  const std::wstring from = root / L"foreign";
  const std::vector<BYTE> descriptor = KVLO::SecurityFromText(L"O:WDD:(A;OICI;FA;;;WD)");
  ASSERT_FALSE(descriptor.empty());
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<BYTE*>(descriptor.data()), FALSE};
  ASSERT_TRUE(::CreateDirectoryW(from.c_str(), &attributes));
  ASSERT_TRUE(WriteBytes(from + L"\\instructions.config", kPlantedJob));
  {
    KVLO::CFileHandle folder(::CreateFileW(from.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(folder);
    if (KVLO::SecurityTextOf(folder.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION) != L"O:WD") {
      // Wine keeps no owner it is given for a file: every file is the user's.
      GTEST_SKIP() << "the file system keeps no owner of its own";
    }
  }
  CScratchDir to;
  bool taken = true;
  EXPECT_EQ(KVLO::TakeOverPerUserJob(from, to.Path(), taken), STATUS_INVALID_OWNER);
  EXPECT_FALSE(taken);
  EXPECT_FALSE(FileExists(to / L"instructions.config"));
  EXPECT_TRUE(FileExists(from + L"\\instructions.config"));
}

}  // namespace
}  // namespace KVLOTest
