// The agent as this program builds it: its hooks, and the start errors that
// leave the program without an agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/start.h"
#include "app/status.h"
#include "app/ui.h"
#include "testing/sim_pc.h"

namespace bm::app {
namespace {

TEST(ProgramConfig, FillsThisProgramsHooksOnly) {
  auto client = cloud::Client::New("https://example.test", {});
  ASSERT_TRUE(client) << client.error().text();
  agent::Config cfg = programConfig(*client, [](const std::string&) {});
  EXPECT_EQ(cfg.Version, "1.0.0");
  EXPECT_EQ(cfg.Arch, "amd64");
  EXPECT_EQ(cfg.App, "brindlemoor");
  EXPECT_TRUE(cfg.Info && cfg.Logf && cfg.Collect && cfg.Restart && cfg.USB && cfg.WriteUSB &&
              cfg.CancelUSB);
  // Empty hooks switch the agent's other abilities off.
  EXPECT_FALSE(cfg.Backup || cfg.ApplyUpgrade || cfg.Hardware || cfg.Moved || cfg.Deploy ||
               cfg.Diagnose || cfg.Uninstall || cfg.FindMissing || cfg.Scan);
  EXPECT_TRUE(cfg.ReleaseKey.empty());
  EXPECT_EQ(cfg.PollWait.count(), 0);
  EXPECT_EQ(cfg.BusyInterval.count(), 0);
  EXPECT_EQ(cfg.MissingEvery.count(), 0);
}

TEST(Start, AnAgentThatCannotBeBuiltLeavesTheStartErrorOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "the website comes from the simulated PC in the Linux build only";
#else
  struct Case {
    std::string base, pin, error;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9", "abc", "invalid certificate pin \"abc\""},
      {"http://127.0.0.1:9", "",
       "the website address \"http://127.0.0.1:9\" does not begin with "
       "https://"},
  };
  for (const Case& c : cases) {
    testing::SimPC pc;
    testing::SimPC::MakeStandard(pc);
    pc.machine.Website = {c.base, c.pin, ""};
    pc.Save();
    ui().reset();
    start();
    EXPECT_EQ(ui().runningAgent(), nullptr) << c.base;
    EXPECT_FALSE(ui().takeStop()) << c.base;
    EXPECT_EQ(current().text, "Brindlemoor could not start: " + c.error);
    // Nothing was written: the data folder was not even made.
    EXPECT_FALSE(std::filesystem::exists(pc.Host("C:\\ProgramData\\Brindlemoor"))) << c.base;
  }
  ui().reset();
#endif
}

// The Linux build takes the website and its release key from the simulated
// PC, each on its own, and falls back to what it was built with.
TEST(Start, TheSimulatedPCNamesTheWebsiteAndItsReleaseKey) {
#ifdef _WIN32
  GTEST_SKIP() << "the website comes from the simulated PC in the Linux build only";
#else
  const std::string key = "4ex/LNfWEHUlDohgnsyA2Y7BMfDpQN+KTeiUN5YRBdQ=";
  testing::SimPC pc;
  testing::SimPC::MakeStandard(pc);
  pc.machine.Website = {"https://127.0.0.1:8443", "pin", key};
  pc.Save();
  EXPECT_EQ(website().base, "https://127.0.0.1:8443");
  EXPECT_EQ(website().pin, "pin");
  EXPECT_EQ(releaseKey(), key);

  pc.machine.Website = {"https://127.0.0.1:8443", "pin", ""};
  pc.Save();
  EXPECT_EQ(releaseKey(), builtReleaseKey());
  pc.machine.Website = {"", "", key};
  pc.Save();
  EXPECT_EQ(website().base, builtWebsite().base);
  EXPECT_EQ(releaseKey(), key);
#endif
}

}  // namespace
}  // namespace bm::app
