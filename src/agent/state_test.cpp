#include "agent/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "testing/temp_dir.h"

namespace bm::agent {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(State, FileIsIndentedAndLeavesOutEmptyKeys) {
  TempDir dir;
  const std::string path = (dir / "state.json").string();

  ASSERT_FALSE(SaveState(path, State{}));
  EXPECT_EQ(ReadFile(path), "{}");

  State st;
  st.DeviceID = "dev-1";
  st.InitialDone = true;
  st.Last = uploadapi::LastBackup{};
  st.Last->Finished = Time::FromCivil(2026, 12, 17, 4, 33, 17, 250'000'000, 3600);
  st.Running = RunningBackup{"", Time()};
  st.FailedUpgrade = Failed{"1.2.3", Time::FromCivil(2026, 1, 2, 3, 4, 5), "no room"};
  ASSERT_FALSE(SaveState(path, st));
  EXPECT_EQ(ReadFile(path), R"({
  "deviceId": "dev-1",
  "initialDone": true,
  "last": {
    "finished": "2026-12-17T04:33:17.25+01:00",
    "ok": false
  },
  "running": {
    "origin": "",
    "started": "0001-01-01T00:00:00Z"
  },
  "failedUpgrade": {
    "version": "1.2.3",
    "at": "2026-01-02T03:04:05Z",
    "reason": "no room"
  }
})");

  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json::Encode(*back), json::Encode(st));
  EXPECT_EQ(testing::FileNames(dir.path()), std::vector<std::string>{"state.json"});
#ifndef _WIN32
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
#endif
}

TEST(State, Load) {
  TempDir dir;
  auto missing = LoadState((dir / "none.json").string());
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(json::Encode(*missing), "{}");

  // Keys in another letter case are read; unknown ones are ignored.
  auto p = dir.Write("other.json", R"({"DEVICEID":"dev-9","Token":"t","future":[1,2]})");
  auto st = LoadState(p.string());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->DeviceID, "dev-9");
  EXPECT_EQ(st->Token, "t");

  // A file that does not decode: the error comes with what was read.
  p = dir.Write("bad.json", R"({"deviceId":"dev-1","initialDone":"yes"})");
  st = LoadState(p.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "");
  const State* partial = st.error().As<State>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->DeviceID, "dev-1");

  p = dir.Write("cut.json", R"({"deviceId":)");
  EXPECT_FALSE(LoadState(p.string()));
}

// Only a missing file means a fresh state: anything else at the path that
// cannot be read is an error, so that the agent never registers anew over it.
TEST(State, LoadRefusesWhatItCannotRead) {
  TempDir dir;
  std::vector<std::string> paths;
  // A folder where the file should be.
  std::filesystem::create_directory(dir / "folder.json");
  paths.push_back(testing::U8(dir / "folder.json"));
#ifndef _WIN32
  // A link to itself: the file cannot even be looked at.
  std::filesystem::create_symlink("loop.json", dir / "loop.json");
  paths.push_back(testing::U8(dir / "loop.json"));
#endif
  for (const std::string& path : paths) {
    auto st = LoadState(path);
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().text().find(path), std::string::npos) << st.error().text();
  }
}

TEST(State, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directory(dir / "state.json");
  State st;
  st.DeviceID = "dev-1";
  EXPECT_TRUE(SaveState((dir / "state.json").string(), st));
  EXPECT_EQ(testing::FileNames(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json"));

  // A missing folder: the temporary file cannot even be made.
  EXPECT_TRUE(SaveState((dir / "none" / "state.json").string(), st));
}

TEST(State, FailedSaveKeepsThePreviousState) {
  TempDir dir;
  const std::string path = (dir / "state.json").string();
  State st;
  st.DeviceID = "dev-1";
  ASSERT_FALSE(SaveState(path, st));
  const std::string before = ReadFile(path);
  // The new state goes to the temporary file first, which cannot be made here.
  std::filesystem::create_directory(dir / "state.json.tmp");
  st.DeviceID = "dev-2";
  EXPECT_TRUE(SaveState(path, st));
  EXPECT_EQ(ReadFile(path), before);
}

// A process killed in the middle of saving leaves the previous state or the
// next one, never a damaged file.
TEST(State, KilledDuringSavesLeavesAWholeState) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and SIGKILL";
#else
  TempDir dir;
  const std::string path = (dir / "state.json").string();
  State a, b;
  a.DeviceID = "dev-a";
  a.Token = std::string(256 << 10, 'a');
  b.DeviceID = "dev-b";
  b.Token = std::string(384 << 10, 'b');
  ASSERT_FALSE(SaveState(path, a));

  std::mt19937 random(12345);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 25; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; i++) (void)SaveState(path, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    auto st = LoadState(path);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
    if (st->DeviceID == "dev-a") {
      EXPECT_EQ(st->Token, a.Token);
      saw_a++;
    } else {
      ASSERT_EQ(st->DeviceID, "dev-b") << "round " << round;
      EXPECT_EQ(st->Token, b.Token);
      saw_b++;
    }
    std::filesystem::remove(path + ".tmp");
  }
  EXPECT_EQ(saw_a + saw_b, 25);
#endif
}

}  // namespace
}  // namespace bm::agent
