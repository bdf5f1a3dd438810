// The watcher of devices without drivers.

#include <gtest/gtest.h>

#include <atomic>

#include "testing/agent_testbed.h"
#include "base/json.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMissingPath = "/api/v1/devices/self/missing";

// The first device has a third text and a hardware ID, the second has neither, so the report is
// checked with and without them.
std::vector<uploadapi::MissingDevice> twoDevices() {
  uploadapi::MissingDevice a{"PCI\\VEN_8086&DEV_A0F0\\1", "Network Controller", "Net", {}};
  uploadapi::MissingDevice b{"USB\\VID_0BDA&PID_8153\\2", "USB Ethernet", "", {}};
  a.HardwareIDs = std::vector<std::string>{"PCI\\VEN_8086&DEV_A0F0"};
  return {a, b};
}

// The IDs count up from dev-0, so a test can tell which entries survive the cut to twenty.
std::string suggestions(int n) {
  uploadapi::MissingResponse r;
  r.Suggestions.emplace();
  for (int i = 0; i < n; i++)
    r.Suggestions->push_back({fmt::format("dev-{}", i), "Network Controller",
                              fmt::format("pkg-{}", i), "Intel Wi-Fi", "", "", false});
  return json::Encode(r);
}

class MissingTest : public AgentTest {
 protected:
  // The state says that the first collect and backup are done, so neither disturbs the checks. The
  // FindMissing hook counts its calls on the watcher's thread, and fail makes it return an error.
  MissingTest() {
    WriteState(R"({"initialDone":true,"collected":true})");
    cfg.FindMissing = [this](const Context&) -> Result<std::vector<uploadapi::MissingDevice>> {
      checks++;
      if (fail) return Error::New("device manager is not answering");
      return twoDevices();
    };
    cfg.Collect = [](const Context&, const cloud::Client&, const Config::Progress&) {
      return Result<std::string>("");
    };
  }

  // Runs the next check, which is due after wait.
  void Check(std::chrono::nanoseconds wait) {
    const int before = checks;
    ASSERT_TRUE(clock.WaitForSleep(wait)) << wait.count();
    clock.Advance(wait);
    ASSERT_TRUE(Eventually([&] { return checks > before; }));
  }

  // Atomic because the watcher's thread changes it while the test reads it.
  std::atomic<int> checks = 0;
  std::atomic<bool> fail = false;
};

TEST_F(MissingTest, KeepsTwentySuggestionsAndLogsChanges) {
  // Cut to twenty these are 20, 20 and 3: the second answer leaves the number as it was and gives
  // no log line.
  for (int n : {25, 25, 3}) site->Queue("POST", kMissingPath, {200, suggestions(n)});
  Start();
  // checkMissing does nothing before the registration, and the first poll shows that it is done.
  ASSERT_TRUE(WaitForPolls(1));
  Check(10s);
  ASSERT_TRUE(log.WaitFor("devices without drivers: 2 found, 20 with an approved driver"));
  auto kept = agent->Status().Suggestions;
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().InstanceID, "dev-0");
  EXPECT_EQ(kept.back().InstanceID, "dev-19");
  Check(30min);
  Check(30min);
  ASSERT_TRUE(log.WaitFor("devices without drivers: 2 found, 3 with an approved driver"));
  // A new wait means that the third check has ended and can log nothing more before the count.
  ASSERT_TRUE(clock.WaitForSleep(30min));
  EXPECT_EQ(log.Count("devices without drivers"), 2u);
  EXPECT_EQ(agent->Status().Suggestions.size(), 3u);

  auto sent = json::Parse<uploadapi::MissingReport>(site->Requests(kMissingPath)[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::Encode(*sent), json::Encode(uploadapi::MissingReport{twoDevices()}));
}

TEST_F(MissingTest, ABurstOfKicksGivesTwoChecks) {
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  agent->Gather();
  // The kick has ended the first wait of 10 s early, and the watcher is in its settle time.
  ASSERT_TRUE(clock.WaitForSleep(5s));
  // One of these waits for the next check; the other finds it waiting and goes.
  agent->Gather();
  agent->Gather();
  // The clock stands still until the three collects are done, so the later kicks arrive within the
  // settle time.
  ASSERT_TRUE(log.WaitFor("drivers and printers uploaded: ", 3));
  clock.Advance(5s);
  // The kick left in the queue starts a second settle time at once, without the 30 minutes
  // between.
  Check(5s);
  ASSERT_TRUE(clock.WaitForSleep(30min));
  EXPECT_EQ(checks, 2);
}

// The waits show the rule: 5 minutes after a failure, be it from the hook or the website, and 30
// minutes after a success.
TEST_F(MissingTest, AFailedCheckIsTriedAgainSooner) {
  fail = true;
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  Check(10s);
  ASSERT_TRUE(log.WaitFor("devices without drivers: device manager is not answering"));
  fail = false;
  Check(5min);
  ASSERT_TRUE(clock.WaitForSleep(30min));
  site->Queue("POST", kMissingPath, {500, R"({"error":"try later"})"});
  Check(30min);
  ASSERT_TRUE(log.WaitFor("devices without drivers: try later"));
  ASSERT_TRUE(clock.WaitForSleep(5min));
}

TEST_F(MissingTest, Scan) {
  // Check cannot be used here, since it counts calls of FindMissing.
  cfg.FindMissing = nullptr;
  cfg.Scan = [](const Context&) -> Result<std::vector<uploadapi::ScanDevice>> {
    return std::vector<uploadapi::ScanDevice>(3);
  };
  site->Queue("POST", "/api/v1/devices/self/scan", {200, R"({"missing":2,"updates":1})"});
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  ASSERT_TRUE(clock.WaitForSleep(10s));
  clock.Advance(10s);
  ASSERT_TRUE(log.WaitFor("scan: 3 devices; 2 missing drivers and 1 updates offered"));
  AgentView v = agent->Status();
  ASSERT_TRUE(v.Scan);
  EXPECT_EQ(v.Scan->Missing, 2);
  EXPECT_EQ(v.Scan->Updates, 1);
  EXPECT_EQ(v.ScannedAt, clock.Now());
}

TEST_F(MissingTest, NoWatcherWithoutHooks) {
  cfg.FindMissing = nullptr;
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  agent->Gather();
  agent->Gather();
  ASSERT_TRUE(log.WaitFor("drivers and printers uploaded: ", 2));
  // Without either hook Run starts no watcher, and a loop with nothing to retry asks the clock for
  // no wait.
  EXPECT_TRUE(clock.Pending().empty());
  EXPECT_TRUE(clock.Asked().empty());
}

}  // namespace
}  // namespace bm::agent
