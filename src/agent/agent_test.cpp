// The agent before it runs: what New makes of the state file, and the status
// it reports.

#include <gtest/gtest.h>

#include "testing/agent_testbed.h"
#include "base/json.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

// A running entry in the state file means that the process ended before runJob could clear it. New
// turns that entry into a failed last outcome, logs one line and saves the file, without Run being
// called. The origin is carried over, here web.
TEST_F(AgentTest, InterruptedBackupBecomesTheLastOutcome) {
  WriteState(R"({"deviceId":"dev-1","running":{"origin":"web","started":"2026-12-16T22:05:09Z"}})");
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"the backup started 2026-12-16 22:05:09 was "
                                     "interrupted (service restart, shutdown or crash)"});
  const std::string text = testing::ReadFile(StatePath());
  // An entry left in the file would make the next start report the same interruption again.
  EXPECT_EQ(text.find("running"), std::string::npos) << text;
  State st = ReadState();
  ASSERT_TRUE(st.Last);
  EXPECT_FALSE(st.Last->OK);
  EXPECT_EQ(st.Last->Origin, "web");
  // The input holds the start time alone, 22:05:09, so the later finish time expected here is set
  // by New.
  EXPECT_EQ(st.Last->Finished, Time::FromCivil(2026, 12, 17, 4, 33, 17));
  EXPECT_EQ(st.Last->Message,
            "interrupted: the service stopped during the backup (restart, shutdown or crash)");
}

// A bad state file is an error and is not taken as an empty state, which has no device ID and
// would make the PC register anew.
TEST_F(AgentTest, UnreadableStateStopsTheStart) {
  // Cut-off JSON, a number where a text belongs, and bytes that are not valid UTF-8 give the same
  // kind of error.
  for (const char* text : {"{", R"({"deviceId": 5})", "\xff\xfe{}"}) {
    WriteState(text);
    auto a = Agent::New(cfg);
    ASSERT_FALSE(a) << text;
    const std::string want = "reading " + StatePath() + ": ";
    EXPECT_EQ(a.error().text().substr(0, want.size()), want) << a.error().text();
    // The prefix check would also pass with nothing after the colon, so the length proves that a
    // reason follows.
    EXPECT_GT(a.error().text().size(), want.size());
  }
}

TEST_F(AgentTest, MakesTheStateFolder) {
  // Two levels are missing, data and Brindlemoor, so creating the last one alone would fail.
  cfg.StatePath = (dir / "data" / "Brindlemoor" / "state.json").string();
  // With no stored IDs to compare with, these are simply recorded, and that save is what creates
  // the file.
  cfg.Hardware = [] { return std::pair<std::string, std::string>("m-1", "d-1"); };
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a) << a.error().text();
  // The hardware comparison saved the IDs it saw into the new folder.
  EXPECT_EQ(testing::ReadFile(cfg.StatePath),
            "{\n  \"machineId\": \"m-1\",\n  \"diskId\": \"d-1\"\n}");
#ifndef _WIN32
  // The outer folder is checked because the recursion in MakePrivateDirs makes it, and it must get
  // mode 0700 as well as the inner one.
  EXPECT_EQ(std::filesystem::status(dir / "data").permissions(), std::filesystem::perms::owner_all);
#endif
}

// A new machine ID outweighs a new disk ID: the first case changes both, yet one line is logged
// and the flag is true. A new disk alone leaves the registration as it was.
TEST_F(AgentTest, HardwareChanges) {
  // Fields that a move clears and fields that it keeps are both set, so that a wrongly cleared or
  // wrongly kept one shows up.
  const std::string before = R"({"deviceId":"dev-1","token":"tok-1","code":"C","codeDisplay":"C 1",
    "statusUrl":"https://x/pc/1","owner":"ann","initialDone":true,"collected":true,
    "last":{"finished":"2026-12-16T22:05:09Z","ok":true},"machineId":"m-1","diskId":"d-1"})";
  struct Case {
    const char *machine, *disk;
    const char* want_log;  // empty: nothing logged
    int moved;             // -1: not told, else the flag
    const char *want_id, *want_restored, *want_machine, *want_disk;
  } cases[] = {
      {"m-2", "d-2",
       "this system was restored onto another machine (was m-1, now m-2): registering as a new PC",
       1, "", "tok-1", "m-2", "d-2"},
      {"m-1", "d-2", "the system disk changed (was d-1, now d-2)", 0, "dev-1", "", "m-1", "d-2"},
      {"m-1", "d-1", "", -1, "dev-1", "", "m-1", "d-1"},
      // An ID that cannot be read changes nothing and keeps the stored one.
      {"", "", "", -1, "dev-1", "", "m-1", "d-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + "/" + c.disk);
    WriteState(before);
    LogLines lines;
    cfg.Logf = lines.Hook();
    cfg.Hardware = [&] { return std::pair<std::string, std::string>(c.machine, c.disk); };
    // Minus one is neither 0 nor 1, so a hook that was not called differs from one called with
    // false.
    int moved = -1;
    cfg.Moved = [&](bool machine) { moved = machine; };
    auto a = Agent::New(cfg);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(lines.Lines(),
              *c.want_log ? std::vector<std::string>{c.want_log} : std::vector<std::string>{});
    EXPECT_EQ(moved, c.moved);
    State st = ReadState();
    EXPECT_EQ(st.DeviceID, c.want_id);
    // After a move the old token is kept here, because registerDevice sends it as RestoredFrom
    // with the new registration.
    EXPECT_EQ(st.RestoredFrom, c.want_restored);
    EXPECT_EQ(st.MachineID, c.want_machine);
    EXPECT_EQ(st.DiskID, c.want_disk);
    // The expected RestoredFrom decides: tok-1 begins with a non-zero character and gives true, an
    // empty text begins with its terminator and gives false.
    const bool moved_away = *c.want_restored != 0;
    EXPECT_EQ(st.Token.empty(), moved_away);
    EXPECT_EQ(st.StatusURL.empty(), moved_away);
    EXPECT_EQ(st.InitialDone, !moved_away);
    EXPECT_EQ(st.Last.has_value(), !moved_away);
    EXPECT_EQ(st.Owner, "ann");  // kept either way
    EXPECT_TRUE(st.Collected);
  }
}

// Run is not called, so the values come from the file and the configuration.
TEST_F(AgentTest, StatusBeforeRunning) {
  WriteState(R"({"deviceId":"dev-1","token":"tok-1","code":"C-1","codeDisplay":"C 1",
    "statusUrl":"https://old.example/pc/dev-1?x=1","owner":"ann",
    "last":{"finished":"2026-12-16T22:05:09Z","ok":true,"size":7}})");
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a) << a.error().text();
  Agent& agent = **a;
  AgentView v = agent.Status();
  EXPECT_TRUE(v.Registered);
  EXPECT_EQ(v.DeviceID, "dev-1");
  EXPECT_EQ(v.Code, "C-1");
  EXPECT_EQ(v.CodeDisplay, "C 1");
  EXPECT_EQ(v.Owner, "ann");
  // The saved address names another host. Its path and query, /pc/dev-1?x=1, are put behind the
  // address of the configured site.
  EXPECT_EQ(v.PageURL, site->URL() + "/pc/dev-1?x=1");
  // Idle, no task, no upgrade, no USB hook: the state and the last outcome only.
  EXPECT_EQ(json::Encode(v.Device),
            R"({"state":"idle","last":{"finished":"2026-12-16T22:05:09Z","ok":true,"size":7}})");
  EXPECT_FALSE(agent.Cancel());
  ASSERT_TRUE(agent.Client());
  EXPECT_EQ(agent.Client()->DeviceToken, "tok-1");
  EXPECT_EQ(agent.Client()->Base, site->URL());
}

// Without a device ID there is no client, and the page address stays empty instead of being the
// bare site address.
TEST_F(AgentTest, NoClientBeforeRegistration) {
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)->Client());
  EXPECT_FALSE((*a)->Status().Registered);
  EXPECT_EQ((*a)->Status().PageURL, "");
}

// The two ages lie one hour on either side of a day. The age, measured on the test clock, decides
// whether Status shows the stored failure.
TEST_F(AgentTest, UpgradeFailureShowsForADay) {
  struct Case {
    std::chrono::hours ago;
    const char* want;
  } cases[] = {
      {23h, "Update to 1.4.0 failed: the release signature is not valid"},
      {25h, ""},
  };
  for (const auto& c : cases) {
    const Time at = clock.Now().Add(-c.ago);
    WriteState(R"({"failedUpgrade":{"version":"1.4.0","at":")" + at.RFC3339() +
               R"(","reason":"the release signature is not valid"}})");
    auto a = Agent::New(cfg);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->Status().Device.UpdateError, c.want) << c.ago.count();
  }
}

TEST_F(AgentTest, StatusCarriesTheSticks) {
  cfg.USB = [] {
    uploadapi::USBWrite w;
    w.State = "writing";
    w.Done = 5;
    // The empty text and the 0 of the stick leave no key in the JSON expected below.
    return std::make_pair(std::vector<uploadapi::USBStick>{{"usb-1", "SanDisk 32 GB", "", 0}},
                          std::optional<uploadapi::USBWrite>(w));
  };
  auto a = Agent::New(cfg);
  ASSERT_TRUE(a);
  EXPECT_EQ(json::Encode((*a)->Status().Device),
            R"({"state":"idle","usb":[{"id":"usb-1","name":"SanDisk 32 GB"}],)"
            R"("usbWrite":{"state":"writing","done":5}})");
}

}  // namespace
}  // namespace bm::agent
