// The task worker: collects, installations, diagnostics and their reports.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/json.h"
#include "testing/agent_testbed.h"
#include "testing/fake_clock.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using testing::kPollPath;

constexpr std::string_view kReports = "/api/v1/devices/self/";

uploadapi::Assignment assignment(std::string id, std::string kind) {
  uploadapi::Assignment a;
  a.ID = std::move(id);
  a.Kind = std::move(kind);
  return a;
}

// Returns the parsed body of the one report sent to path, which is relative to kReports. Any other
// number of requests fails the test, but without ending it: with none, an empty R comes back, so
// that got[0] is not read from an empty list.
template <class R>
R reportOf(testing::FakeSite& site, const std::string& path) {
  auto got = site.Requests(std::string(kReports) + path);
  EXPECT_EQ(got.size(), 1u) << path;
  if (got.empty()) return R{};
  auto r = json::Parse<R>(got[0].body);
  EXPECT_TRUE(r) << got[0].body;
  return r.value_or(R{});
}

TEST_F(AgentTest, ReportsAreTriedFiveTimes) {
  cfg.Clock = &fakeClock;
  WriteState(R"({"initialDone":true})");
  std::atomic<int> tries = 0;
  site->On("POST", "/api/v1/devices/self/assignments/a-1", [&](const testing::Recorded&) {
    tries++;
    return testing::Reply{503, R"({"error":"busy"})"};
  });
  StopAtEnd stop{this};
  uploadapi::PollResponse r;
  r.Assignments = {assignment("a-1", "script")};
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  ASSERT_TRUE(site->WaitForRequests("/api/v1/devices/self/assignments/a-1", 5));
  agent->Gather();
  ASSERT_TRUE(log.WaitFor("this build cannot collect drivers and printers"));
  Stop();
  EXPECT_EQ(tries, 5);
  auto sleeps = fakeClock.Sleeps();
  std::erase(sleeps, 1s);  // the poll loop's pause after the reply
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{5s, 10s, 15s, 20s, 25s}));
}

// One installation fails and one succeeds, in a single poll's answer. The test follows both
// through the status texts, the reports and the log.
TEST_F(AgentTest, Installations) {
  WriteState(R"({"initialDone":true})");
  std::vector<std::string> tasks;
  cfg.Deploy = [&](const Context&, const cloud::Client& c, const uploadapi::Assignment& a,
                   const Config::Progress& progress) {
    EXPECT_EQ(c.DeviceToken, "tok-1");
    tasks.push_back(agent->Status().Device.Task);
    progress("Downloading");
    tasks.push_back(agent->Status().Device.Task);
    // The spaces in front are trimmed from the report. The newline at the end stays and meets the
    // one withError adds, hence the blank line in the expected message.
    if (a.ID == "a-1") return Output{"  copied 3 files\n", Error::New("pnputil exited with 5")};
    return Output{"added to the print queue", {}};
  };
  StopAtEnd stop{this};
  uploadapi::PollResponse r;
  r.Assignments = {assignment("a-1", "driver"), assignment("a-2", "printer")};
  r.Assignments[0].Driver = uploadapi::DriverDownload{"d", "Realtek Audio", "", "", "", 0};
  r.Assignments[1].Printer = uploadapi::Printer{};
  r.Assignments[1].Printer->Name = "Office";
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  // The worker takes the tasks in order, so once a-2 is reported, a-1 has been dealt with.
  ASSERT_TRUE(site->WaitForRequests("/api/v1/devices/self/assignments/a-2", 1));
  Stop();

  auto a1 = reportOf<uploadapi::AssignmentResult>(*site, "assignments/a-1");
  EXPECT_FALSE(a1.OK);
  EXPECT_EQ(a1.Message, "copied 3 files\n\npnputil exited with 5");
  auto a2 = reportOf<uploadapi::AssignmentResult>(*site, "assignments/a-2");
  EXPECT_TRUE(a2.OK);
  EXPECT_EQ(a2.Message, "added to the print queue");
  EXPECT_EQ(log.Count("installing driver Realtek Audio failed: pnputil exited with 5"), 1u);
  EXPECT_EQ(log.Count("installed printer Office: added to the print queue"), 1u);
  // Each task's first text is set before Deploy is called, and a progress text replaces it in the
  // status at once. The five-second limit holds back only the wake of the poll, not the text.
  EXPECT_EQ(tasks, (std::vector<std::string>{"Installing driver Realtek Audio", "Downloading",
                                             "Installing printer Office", "Downloading"}));
}

// Deploy returns output and an error here, as a failed installation would, but only after the
// context has ended. deploy must then leave before its log line and its report.
TEST_F(AgentTest, StoppingDuringAnInstallationReportsNothing) {
  WriteState(R"({"initialDone":true})");
  std::promise<void> entered;
  cfg.Deploy = [&](const Context& ctx, const cloud::Client&, const uploadapi::Assignment&,
                   const Config::Progress&) {
    entered.set_value();
    ctx.Wait();
    return Output{"half done", ctx.Err()};
  };
  StopAtEnd stop{this};
  uploadapi::PollResponse r;
  r.Assignments = {assignment("a-1", "driver")};
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  // Without this wait, Stop could come before the worker has taken the task, and the test would
  // pass without an installation having been interrupted.
  entered.get_future().wait();
  Stop();
  EXPECT_EQ(log.Count("install"), 1u);  // only the assignment's arrival
  EXPECT_TRUE(site->Requests("/api/v1/devices/self/assignments/a-1").empty());
}

// Covers a good answer that is too long and a failed one that is short, so that the OK and
// Truncated flags are seen to be independent of each other.
TEST_F(AgentTest, DiagnosticAnswers) {
  WriteState(R"({"initialDone":true})");
  // 3 MB of numbered lines.
  std::string big;
  // Each line is 24 bytes long, so 125,000 of them make exactly 3,000,000 bytes, nearly three
  // times what a report may hold.
  for (int i = 0; big.size() < 3'000'000; i++) big += fmt::format("line {:07d} of the log\n", i);
  cfg.Diagnose = [&](const Context&, const uploadapi::Diagnostic& d) {
    if (d.ID == "big") return Output{big, {}};
    return Output{"read 2 keys\n", Error::New("access denied")};
  };
  StopAtEnd stop{this};
  uploadapi::PollResponse r;
  r.Diagnostics = {{"big", "file", "C:\\big.log", "", 0}, {"bad", "registry", "HKLM\\X", "", 0}};
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  ASSERT_TRUE(site->WaitForRequests("/api/v1/devices/self/diagnostics/bad", 1));
  Stop();

  auto answer = reportOf<uploadapi::DiagnosticResult>(*site, "diagnostics/big");
  EXPECT_TRUE(answer.OK);
  EXPECT_TRUE(answer.Truncated);
  // 1047552 is 1023 * 1024, the value of kDiagnosticLimit. The lower bound allows up to 4096 bytes
  // to be given up so that the answer can begin at a line's start.
  EXPECT_LE(answer.Output.size(), 1047552u);
  EXPECT_GT(answer.Output.size(), 1047552u - 4096);
  // The end of the answer, from the start of a line.
  ASSERT_TRUE(big.ends_with(answer.Output));
  // The byte just before the kept part ends a line, so the cut fell between two lines.
  EXPECT_EQ(big[big.size() - answer.Output.size() - 1], '\n');
  EXPECT_TRUE(answer.Output.starts_with("line "));

  answer = reportOf<uploadapi::DiagnosticResult>(*site, "diagnostics/bad");
  EXPECT_FALSE(answer.OK);
  EXPECT_FALSE(answer.Truncated);
  EXPECT_EQ(answer.Output, "read 2 keys\n\naccess denied");
}

// Moves the clock by hand through one task: the text at 0 seconds wakes the poll, those following
// at 0 and 1 second do not, and the one at 5 seconds does.
TEST_F(AgentTest, ProgressTextsWakeThePollAtMostEveryFiveSeconds) {
  // "collected" is not set in this state, so the agent collects without being asked and the test
  // needs no call to Gather.
  WriteState(R"({"initialDone":true})");
  auto pollWith = [&](const std::string& task) {
    return Eventually([&] {
      for (const auto& p : Polls())
        if (p.Status.Task == task) return true;
      return false;
    });
  };
  cfg.Collect = [&](const Context&, const cloud::Client&, const Config::Progress& progress) {
    // Waits until a poll has carried the first text. If the next text were set earlier, it would
    // replace this one in the status and that poll could show it instead.
    EXPECT_TRUE(pollWith("Collecting drivers and printers"));
    progress("Reading drivers");
    clock.Advance(1s);
    progress("Reading printers");
    // A wake, had there been one, would show by now.
    std::this_thread::sleep_for(300ms);
    // Now 1 + 4 = 5 seconds after the wake. setTask holds a text back only while less than 5
    // seconds have passed, so exactly 5 is enough.
    clock.Advance(4s);
    progress("Uploading");
    EXPECT_TRUE(pollWith("Uploading"));
    return Result<std::string>("2 drivers");
  };
  StopAtEnd stop{this};
  Start();
  ASSERT_TRUE(log.WaitFor("drivers and printers uploaded: 2 drivers"));
  // The end of the task is reported at once.
  ASSERT_TRUE(Eventually([&] { return Polls().back().Status.Task.empty(); }));
  // The two "Reading" texts must be missing: each was replaced before any poll went out with it.
  std::vector<std::string> seen;
  for (const auto& p : Polls())
    if (!p.Status.Task.empty()) seen.push_back(p.Status.Task);
  // (Polls without a task come from before it began or after it ended; a poll
  // that a wake abandoned may even reach the site after the one replacing it.)
  EXPECT_EQ(seen, (std::vector<std::string>{"Collecting drivers and printers", "Uploading"}));
}

// A failed collection must not wipe out the summary of an earlier one: the view shows the old
// summary and the new error together.
TEST_F(AgentTest, CollectFailureIsKeptForTheWindow) {
  WriteState(R"({"initialDone":true,"collected":true})");
  int calls = 0;
  cfg.Collect = [&](const Context&, const cloud::Client&, const Config::Progress&) {
    if (++calls == 1) return Result<std::string>("5 drivers");
    return Result<std::string>(Error::New("the facts script failed"));
  };
  StopAtEnd stop{this};
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  agent->Gather();
  // collect logs this line while it holds the lock under which it also sets the summary, so the
  // status read next already has the result.
  ASSERT_TRUE(log.WaitFor("drivers and printers uploaded: 5 drivers"));
  EXPECT_EQ(agent->Status().Gathered, "5 drivers");
  agent->Gather();
  ASSERT_TRUE(log.WaitFor("collecting drivers and printers failed: the facts script failed"));
  AgentView v = agent->Status();
  EXPECT_EQ(v.Gathered, "5 drivers");
  EXPECT_EQ(v.GatherError, "the facts script failed");
}

// The first registration fails, so the task from Gather is taken while there is no client yet. It
// must be kept through the worker's waits and then run once, with the token the registration
// brought.
TEST_F(AgentTest, CollectWaitsForTheRegistration) {
  WriteState(R"({"initialDone":true,"collected":true})");
  site->Queue("POST", testing::kRegisterPath, {500, R"({"error":"down"})"});
  std::atomic<int> calls = 0;
  std::string token;
  cfg.Collect = [&](const Context&, const cloud::Client& c, const Config::Progress&) {
    token = c.DeviceToken;
    calls++;
    return Result<std::string>("");
  };
  StopAtEnd stop{this};
  Start();
  agent->Gather();
  ASSERT_TRUE(log.WaitFor("registering: down (retrying in 1s)"));
  // The worker looks again every second until the PC has its token.
  ASSERT_TRUE(Eventually([&] {
    if (calls > 0) return true;
    // Time moves only when something is waiting on the clock. Both the registration's retry and
    // the worker's next look for a client are due after 1 second.
    if (!clock.Pending().empty()) clock.Advance(1s);
    return false;
  }));
  ASSERT_TRUE(log.WaitFor("drivers and printers uploaded: "));
  // However often the worker looked for a client, the one task makes one collection.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(token, "tok-1");
  for (auto d : clock.Asked()) EXPECT_EQ(d, 1s);
}

TEST_F(AgentTest, TooManyTasks) {
  WriteState(R"({"initialDone":true,"collected":true})");
  site->Queue("POST", testing::kRegisterPath, {500, R"({"error":"down"})"});
  Start();
  // Before registration the worker holds the first task and waits.
  agent->Gather();
  ASSERT_TRUE(Eventually([&] { return clock.Pending().size() == 2; }));  // and the retry
  // The clock stands still, so the worker takes nothing more: 64 tasks fill the queue and the 65th
  // is dropped. Had the first task still been in the queue, two would have been.
  for (int i = 0; i < 65; i++) agent->Gather();
  EXPECT_EQ(log.Count("too many queued tasks; dropping one"), 1u);
}

}  // namespace
}  // namespace bm::agent
