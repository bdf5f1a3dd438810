// The poll loop against the fake website: registration, retries, commands,
// backup jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/json.h"
#include "base/text.h"
#include "testing/agent_testbed.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using testing::kPollPath;
using testing::kRegisterPath;

uploadapi::PollResponse withCommand(std::string type, std::string arg = "") {
  uploadapi::PollResponse r;
  // Braced values are evaluated from left to right, so the ID is built from type before type is
  // moved away.
  r.Command = uploadapi::Command{"c-" + type, std::move(type), std::move(arg)};
  return r;
}

// A new PC registers, collects its drivers and printers and, if it has no owner, makes a full
// first backup. With the owner bob the backup is left out, though InitialDone is set all the same,
// so it does not come later either.
TEST_F(AgentTest, FirstStart) {
  for (const std::string owner : {"", "bob"}) {
    SCOPED_TRACE("owner " + owner);
    FreshSite();
    site->SetOwner("tok-1", owner);
    // The second round must register as a new PC, not go on with the file of the first.
    std::filesystem::remove(StatePath());
    LogLines lines;
    cfg.Logf = lines.Hook();
    cfg.App = "brindlemoor";
    cfg.Info = [] {
      uploadapi::DeviceInfo i;
      i.OS = "Windows 11 Pro 23H2";
      i.ClientVersion = "1.0.0";
      return i;
    };
    std::atomic<int> collects = 0;
    cfg.Collect = [&](const Context&, const cloud::Client& c, const Config::Progress&) {
      EXPECT_EQ(c.DeviceToken, "tok-1");
      collects++;
      return Result<std::string>("4 drivers");
    };
    std::promise<std::string> backup;
    cfg.Backup = [&](const Context&, Job& job) {
      backup.set_value(fmt::format("{} full={} gold={} {}", job.Origin, job.Full, job.Gold,
                                   job.Client.DeviceToken));
      return Result<int64_t>(1234);
    };
    // Declared after the values that the hooks refer to, so it is destroyed first and stops the
    // agent while they still exist.
    StopAtEnd stop{this};
    Start();
    ASSERT_TRUE(lines.WaitFor("drivers and printers uploaded: 4 drivers"));
    // A second collect ends only after the first has decided about its backup.
    agent->Gather();
    ASSERT_TRUE(lines.WaitFor("drivers and printers uploaded: 4 drivers", 2));

    if (owner.empty()) {
      ASSERT_TRUE(lines.WaitFor("backup finished: 1234 bytes"));
      EXPECT_EQ(backup.get_future().get(), "initial full=true gold=false tok-1");
      EXPECT_EQ(lines.Count("backup started (initial)"), 1u);
    } else {
      EXPECT_EQ(lines.Count("backup started"), 0u);
    }
    EXPECT_EQ(lines.Lines()[0],
              "registered as dev-1, machine code CODE 1, account \"" + owner + "\"");

    auto regs = site->Requests(kRegisterPath);
    ASSERT_EQ(regs.size(), 1u);
    auto reg = json::Parse<uploadapi::RegisterRequest>(regs[0].body);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->App, "brindlemoor");
    EXPECT_EQ(reg->OS, "Windows 11 Pro 23H2");

    Stop();
    State st = ReadState();
    EXPECT_TRUE(st.InitialDone);
    EXPECT_TRUE(st.Collected);
    EXPECT_EQ(st.DeviceID, "dev-1");
    EXPECT_EQ(st.Token, "tok-1");
    EXPECT_EQ(st.Owner, owner);
    // An outcome exists where a backup ran, which is the round without an owner.
    EXPECT_EQ(st.Last.has_value(), owner.empty());
    // One collect came from firstWorkLocked, the other from Gather.
    EXPECT_EQ(collects, 2);
  }
}

TEST_F(AgentTest, DescriptionComesAgainAfterHalfAnHour) {
  // InitialDone keeps firstWorkLocked from trying a first backup; the PC still has to register, as
  // there is no device ID.
  WriteState(R"({"initialDone":true})");
  cfg.Info = [] { return uploadapi::DeviceInfo{}; };
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  // After 29 minutes the description is not yet due; one more minute makes exactly 30, which
  // counts because the comparison is >=.
  clock.Advance(29min);
  site->ReleasePolls();
  ASSERT_TRUE(WaitForPolls(2));
  clock.Advance(1min);
  site->ReleasePolls();
  ASSERT_TRUE(WaitForPolls(3));
  auto polls = Polls();
  EXPECT_TRUE(polls[0].Info);
  EXPECT_FALSE(polls[1].Info);
  EXPECT_TRUE(polls[2].Info);
  EXPECT_EQ(polls[0].Wait, 25);
}

TEST_F(AgentTest, PollFailuresWaitLongerEachTime) {
  WriteState(R"({"initialDone":true})");
  const testing::Reply down{500, R"({"error":"the portal is down"})"};
  for (int i = 0; i < 8; i++) site->Queue("POST", kPollPath, down);
  Start();
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    ASSERT_TRUE(clock.WaitForSleep(wait)) << wait.count();
    AgentView v = agent->Status();
    EXPECT_FALSE(v.Connected);
    EXPECT_EQ(v.LastError, "contacting the portal: the portal is down");
    clock.Advance(wait);
  }
  ASSERT_TRUE(WaitForPolls(9));
  site->ReleasePolls();
  EXPECT_TRUE(Eventually([&] { return agent->Status().Connected; }));
  EXPECT_EQ(agent->Status().LastError, "");
  // One success sets the wait back: the poll after it fails again. That poll
  // goes out only once the gap after the success has passed.
  site->Queue("POST", kPollPath, down);
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(clock.WaitForSleep(1s));
  std::vector<std::string> want;
  for (const char* w : {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1s"})
    want.push_back(fmt::format("contacting the portal: the portal is down (retrying in {})", w));
  EXPECT_EQ(log.Containing("contacting the portal"), want);
}

TEST_F(AgentTest, RegistrationFailuresRetry) {
  site->Queue("POST", kRegisterPath, {503, R"({"error":"maintenance"})"});
  site->Queue("POST", kRegisterPath, {503, R"({"error":"maintenance"})"});
  Start();
  ASSERT_TRUE(clock.WaitForSleep(1s));
  EXPECT_EQ(agent->Status().LastError, "registering: maintenance");
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForSleep(2s));
  clock.Advance(2s);
  ASSERT_TRUE(log.WaitFor("registered as dev-1"));
  EXPECT_EQ(log.Containing("registering"),
            (std::vector<std::string>{"registering: maintenance (retrying in 1s)",
                                      "registering: maintenance (retrying in 2s)"}));
  EXPECT_TRUE(agent->Status().Connected);
}

TEST_F(AgentTest, ForgottenPCRegistersAgainAtOnce) {
  WriteState(R"({"initialDone":true,"last":{"finished":"2026-12-16T22:05:09Z","ok":true,"size":7},
    "healthyVersion":"0.9.0","machineId":"m-1","enrollToken":"",
    "failedUpgrade":{"version":"1.1.0","at":"2026-12-16T22:05:09Z","reason":"x"}})");
  Start();
  ASSERT_TRUE(log.WaitFor("registered as dev-1"));
  ASSERT_TRUE(WaitForPolls(1));
  site->Forget("tok-1");
  site->ReleasePolls();
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(log.WaitFor("registered as dev-2"));
  ASSERT_TRUE(Eventually([&] {
    auto polls = site->Requests(kPollPath);
    return polls.back().Header("authorization") == "Device tok-2";
  }));
  EXPECT_EQ(log.Count("the portal no longer knows this PC; registering again"), 1u);
  EXPECT_EQ(log.Count("retrying"), 0u);
  // Only the pause after the one poll that went through: the registration
  // came at once.
  EXPECT_EQ(clock.Asked(), std::vector<std::chrono::nanoseconds>{1s});
  Stop();
  EXPECT_EQ(testing::ReadFile(StatePath()), R"({
  "deviceId": "dev-2",
  "token": "tok-2",
  "code": "CODE-2",
  "codeDisplay": "CODE 2",
  "statusUrl": ")" + site->URL() + R"(/pc/dev-2",
  "initialDone": true,
  "last": {
    "finished": "2026-12-16T22:05:09Z",
    "ok": true,
    "size": 7
  }
})");
}

// A token or ID that would break a request's header is not taken: the reply
// counts as a failed registration, and the next one is tried after the wait.
TEST_F(AgentTest, RegistrationRepliesThatCouldInjectHeadersAreRefused) {
  struct Case {
    std::string id, token;
  } cases[] = {
      {"dev-x", "tok\r\nX-Injected: yes"},
      {"dev-x\nX-Injected: yes", "tok-x"},
      {"dev-x", std::string("tok\0x", 5)},
      {"dev-x", "tok\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.token));
    FreshSite();
    LogLines lines;
    cfg.Logf = lines.Hook();
    StopAtEnd stop{this};
    std::filesystem::remove(StatePath());
    uploadapi::RegisterResponse bad;
    bad.ID = c.id;
    bad.Token = c.token;
    bad.StatusURL = site->URL() + "/pc/x";
    site->Queue("POST", kRegisterPath, {200, json::Encode(bad)});
    Start();
    ASSERT_TRUE(clock.WaitForSleep(1s));
    EXPECT_EQ(agent->Status().LastError,
              "registering: the website sent a device ID or token holding a control character");
    EXPECT_FALSE(agent->Status().Registered);
    EXPECT_FALSE(agent->Client());
    clock.Advance(1s);
    ASSERT_TRUE(lines.WaitFor("registered as dev-1"));
    ASSERT_TRUE(WaitForPolls(1));
    EXPECT_EQ(lines.Containing("registering"),
              std::vector<std::string>{"registering: the website sent a device ID or token holding "
                                       "a control character (retrying in 1s)"});
    for (const auto& r : site->Requests()) {
      EXPECT_EQ(r.Header("x-injected"), "") << r.path;
      if (r.path != kRegisterPath) {
        EXPECT_EQ(r.Header("authorization"), "Device tok-1") << r.path;
      }
    }
    Stop();
    EXPECT_EQ(ReadState().Token, "tok-1");
  }
}

// A token that an earlier version stored from such a reply is never sent:
// the PC registers anew instead of failing every poll from then on.
TEST_F(AgentTest, AStoredTokenThatCouldInjectHeadersIsReplacedByANewRegistration) {
  WriteState(R"({"deviceId":"dev-0","token":"tok\r\nX-Injected: yes","initialDone":true})");
  Start();
  ASSERT_TRUE(log.WaitFor("registered as dev-1"));
  ASSERT_TRUE(WaitForPolls(1));
  EXPECT_EQ(log.Count("the stored device token cannot be sent; registering again"), 1u);
  for (const auto& r : site->Requests()) EXPECT_EQ(r.Header("x-injected"), "") << r.path;
  Stop();
  EXPECT_EQ(ReadState().Token, "tok-1");
}

// A website that is failing, or plays tricks, must not be flooded by its
// PCs: past the first seconds, none asks more than once a second.
TEST_F(AgentTest, AFailingWebsiteIsAskedAtMostOnceASecond) {
  uploadapi::RegisterResponse good;
  good.ID = "dev-1";
  good.Token = "tok-1";
  uploadapi::RegisterResponse no_id = good;
  no_id.ID = "";
  const testing::Reply forgotten{401, R"({"error":"unknown device","code":"unknown_device"})"};
  struct Case {
    const char* name;
    uploadapi::RegisterResponse registration;
    testing::Reply poll;
  } cases[] = {
      {"every poll answered 401", good, forgotten},
      {"registrations without an ID", no_id, {}},
      {"polls answered at once with nothing", good, {200, "{}"}},
  };
  constexpr auto kStart = 5s, kSpan = 120s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time passes only when the agent waits: as fast as it can, it would ask
    // again and again at the same moment.
    testing::FakeClock time;
    cfg.Clock = &time;
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> asked;  // when each request came
    const Time began = time.Now();
    // The site's handlers use this case's clock and list: the agent stops
    // and the site goes (its last handlers ended) before they do.
    struct CaseEnd {
      std::remove_pointer_t<decltype(this)>* test;
      ~CaseEnd() {
        test->Stop();
        test->site.reset();
      }
    } case_end{this};
    std::filesystem::remove(StatePath());
    WriteState(R"({"initialDone":true})");
    auto answer = [&](testing::Reply reply) {
      return [&, reply](const testing::Recorded&) {
        std::lock_guard lock(mu);
        asked.push_back(time.Now().Sub(began));
        return reply;
      };
    };
    FreshSite();
    site->On("POST", kRegisterPath, answer({200, json::Encode(c.registration)}));
    site->On("POST", kPollPath, answer(c.poll));
    Start();
    const size_t enough = 10 * (kStart + kSpan) / 1s;  // a flood, surely
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return asked.size() >= enough || (!asked.empty() && asked.back() >= kStart + kSpan);
    }));
    Stop();
    std::lock_guard lock(mu);
    ASSERT_LT(asked.size(), enough) << "still at " << FormatDuration(asked.back());
    const auto in_span = std::count_if(
        asked.begin(), asked.end(), [&](auto at) { return at >= kStart && at < kStart + kSpan; });
    EXPECT_LE(in_span, kSpan / 1s);
  }
}

TEST_F(AgentTest, RepeatedAssignmentsAndDiagnosticsAreQueuedOnce) {
  WriteState(R"({"initialDone":true})");
  uploadapi::PollResponse r;
  uploadapi::Assignment a;
  a.ID = "a-1";
  a.Kind = "driver";
  a.Driver = uploadapi::DriverDownload{"drv-1", "Intel Wi-Fi", "netwtw.inf", "/d/1", "", 0};
  r.Assignments = {a};
  r.Diagnostics = {
      uploadapi::Diagnostic{"d-1", "file", "C:\\Windows\\INF\\setupapi.dev.log", "", 0}};
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(WaitForPolls(3));
  // The worker takes tasks in order: once this one is done, the others are.
  agent->Gather();
  ASSERT_TRUE(log.WaitFor("this build cannot collect drivers and printers"));

  EXPECT_EQ(log.Count("assignment from the website: install driver Intel Wi-Fi"), 1u);
  EXPECT_EQ(log.Count("diagnostic from the website: file C:\\Windows\\INF\\setupapi.dev.log"), 1u);
  auto reports = site->Requests("/api/v1/devices/self/assignments/a-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(
      reports[0].body,
      R"({"ok":false,"message":"this version of Marrowby cannot install drivers or printers"})");
  EXPECT_EQ(log.Count("installing driver Intel Wi-Fi failed: this version of Marrowby cannot "
                      "install drivers or printers"),
            1u);
  reports = site->Requests("/api/v1/devices/self/diagnostics/d-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"ok":false,"output":"this version of Marrowby cannot answer diagnostics"})");
}

TEST_F(AgentTest, OwnerFollowsTheWebsite) {
  Start();
  ASSERT_TRUE(WaitForPolls(1));
  site->SetOwner("tok-1", "alice");
  site->ReleasePolls();
  ASSERT_TRUE(log.WaitFor("account: \"alice\""));
  ASSERT_TRUE(PassPollGap());
  EXPECT_EQ(agent->Status().Owner, "alice");
  ASSERT_TRUE(WaitForPolls(2));
  site->SetOwner("tok-1", "");
  site->ReleasePolls();
  ASSERT_TRUE(log.WaitFor("account: \"\""));
  ASSERT_TRUE(PassPollGap());
  ASSERT_TRUE(WaitForPolls(3));
  EXPECT_EQ(agent->Status().Owner, "");
  EXPECT_EQ(log.Count("account: "), 2u);
  Stop();
  EXPECT_EQ(testing::ReadFile(StatePath()).find("owner"), std::string::npos);
}

TEST_F(AgentTest, StopDuringARetryWaitReturnsAtOnce) {
  site->Queue("POST", kRegisterPath, {500, R"({"error":"down"})"});
  Start();
  ASSERT_TRUE(clock.WaitForSleep(1s));
  // Measured on the real clock, because the test clock stands still and would show no time at all.
  auto began = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(site->Requests(kRegisterPath).size(), 1u);
}

TEST_F(AgentTest, Enrolment) {
  struct Case {
    std::optional<testing::Reply> first;  // the site's first answer, else its own
    std::vector<std::string> want;
    const char* owner;
  } cases[] = {
      {std::nullopt, {"enrolled into account \"owner-of-E-1\""}, "owner-of-E-1"},
      {testing::Reply{403, R"({"error":"this enrolment token has expired"})"},
       {"enrolling: this enrolment token has expired"},
       ""},
      // No answer: the token stays and is presented again at the next pass.
      {testing::Reply{.drop = true},
       {"enrolling: ", "enrolled into account \"owner-of-E-1\""},
       "owner-of-E-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want[0]);
    FreshSite();
    LogLines lines;
    cfg.Logf = lines.Hook();
    StopAtEnd stop{this};
    std::filesystem::remove(StatePath());
    WriteState(R"({"initialDone":true})");
    Start();
    ASSERT_TRUE(WaitForPolls(1));
    Stop();
    State st = ReadState();
    st.EnrollToken = "E-1";
    ASSERT_FALSE(SaveState(StatePath(), st));

    if (c.first) site->Queue("POST", testing::kEnrollPath, *c.first);
    Start();
    ASSERT_TRUE(WaitForPolls(2));
    site->ReleasePolls();
    ASSERT_TRUE(PassPollGap());
    ASSERT_TRUE(WaitForPolls(3));
    auto got = lines.Containing("enrol");
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].find(c.want[i]), 0u) << got[i];
    if (c.want.size() > 1) {
      EXPECT_NE(got[0].find("(will retry)"), std::string::npos) << got[0];
    }
    EXPECT_EQ(agent->Status().Owner, c.owner);
    Stop();
    EXPECT_EQ(ReadState().EnrollToken, "");
  }
}

TEST_F(AgentTest, Commands) {
  WriteState(R"({"initialDone":true})");
  std::vector<std::string> called;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    called.push_back(std::move(what));
  };
  cfg.WriteUSB = [&](const std::string& arg) {
    note("write " + arg);
    return Error::New("the stick is gone");
  };
  cfg.CancelUSB = [&] { note("cancel stick"); };
  cfg.Restart = [&] {
    note("restart");
    return Error();
  };
  StopAtEnd stop{this};
  const std::vector<uploadapi::PollResponse> replies = {
      withCommand("full"),      withCommand("gold"),
      withCommand("backup"),    withCommand("write-usb", "usb-7:backup"),
      withCommand("cancel"),    withCommand("restart"),
      withCommand("uninstall"), withCommand("upgrade"),
      withCommand("dance"),
  };
  for (const auto& r : replies) site->Queue("POST", kPollPath, {200, json::Encode(r)});
  Start();
  // One poll more than there are replies: the loop polls again after it has carried out a command,
  // so the last one is done.
  ASSERT_TRUE(WaitForPolls(replies.size() + 1));
  // The agent has stopped before called is read, so that read needs no lock.
  Stop();
  // The whole log is compared, so silence counts too: cancel without a job, upgrade without a
  // release in the reply and the unknown dance add nothing after their own line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "registered as dev-1, machine code CODE 1, account \"\"",
                             "command from the website: full",
                             "cannot start backup: this build cannot make backups",
                             "command from the website: gold",
                             "cannot start backup: this build cannot make backups",
                             "command from the website: backup",
                             "cannot start backup: this build cannot make backups",
                             "command from the website: write-usb",
                             "write-usb: the stick is gone",
                             "command from the website: cancel",
                             "command from the website: restart",
                             "restarting the computer, as asked from the website",
                             "command from the website: uninstall",
                             "uninstall: not supported here",
                             "command from the website: upgrade",
                             "command from the website: dance",
                         }));
  EXPECT_EQ(called, (std::vector<std::string>{"write usb-7:backup", "cancel stick", "restart"}));
}

TEST_F(AgentTest, CommandsWithoutHooks) {
  WriteState(R"({"initialDone":true})");
  site->Queue("POST", kPollPath, {200, json::Encode(withCommand("write-usb", "usb-1"))});
  site->Queue("POST", kPollPath, {200, json::Encode(withCommand("restart"))});
  Start();
  ASSERT_TRUE(WaitForPolls(3));
  EXPECT_EQ(log.Count("write-usb: not supported here"), 1u);
  EXPECT_EQ(log.Count("restart: not supported here"), 1u);
}

// A backup hook that runs until the test lets it end, or its context ends.
struct HeldBackup {
  std::promise<void> started;
  std::promise<Result<int64_t>> outcome;
  // Made from outcome, so it has to be declared after it. A shared_future can be read more than
  // once.
  std::shared_future<Result<int64_t>> result{outcome.get_future().share()};

  std::function<Result<int64_t>(const Context&, Job&)> Hook() {
    return [this](const Context& ctx, Job& job) -> Result<int64_t> {
      job.SetSource([] { return Progress{"Uploading", false, 10, 100, true}; });
      job.SetUploadID("up-1");
      started.set_value();
      // Real time is polled in steps of 5 ms, because one wait has to notice both the result and
      // the end of ctx.
      while (result.wait_for(5ms) != std::future_status::ready)
        if (ctx.Done()) return ctx.Err();
      return result.get();
    };
  }
};

TEST_F(AgentTest, PollsWhileABackupRuns) {
  WriteState(R"({"initialDone":true})");
  HeldBackup backup;
  cfg.Backup = backup.Hook();
  // With a hook present, a refused restart can be put down to the running backup.
  cfg.Restart = [] { return Error(); };
  StopAtEnd stop{this};
  site->Queue("POST", kPollPath, {200, json::Encode(withCommand("full"))});
  Start();
  backup.started.get_future().wait();
  // The wait of 3 s is the busy interval: the poll after the command found a job running.
  ASSERT_TRUE(clock.WaitForSleep(3s));
  ASSERT_TRUE(WaitForPolls(2));

  // Every busy interval a short poll, which the site answers at once.
  const Time started = clock.Now();
  for (size_t n = 3; n <= 4; n++) {
    clock.Advance(3s);
    ASSERT_TRUE(WaitForPolls(n));
    ASSERT_TRUE(clock.WaitForSleep(3s));
  }
  auto polls = Polls();
  // The first poll went out before the command had come, so it is left out.
  for (size_t i = 1; i < polls.size(); i++) {
    EXPECT_EQ(polls[i].Status.State, "imaging") << i;
    EXPECT_EQ(polls[i].Wait, 0) << i;
  }
  // The clock had not moved between the start of the job and the reading above, so startedAt is
  // that time.
  EXPECT_EQ(json::Encode(polls.back().Status),
            R"({"state":"imaging","phase":"Uploading","done":10,"total":100,"uploadId":"up-1",)"
            R"("origin":"web","startedAt":")" +
                started.RFC3339() + R"(","waitingClaim":true})");

  // No restart while it runs; a second job is refused.
  site->Queue("POST", kPollPath, {200, json::Encode(withCommand("restart"))});
  site->Queue("POST", kPollPath, {200, json::Encode(withCommand("backup"))});
  // One step serves both replies, since a command is followed by the next poll without the busy
  // wait.
  clock.Advance(3s);
  ASSERT_TRUE(log.WaitFor("cannot start backup: a backup is already running"));
  EXPECT_EQ(log.Count("restart: not now, a backup or an upgrade is running"), 1u);

  // The end of the job is reported at once, without waiting for the interval.
  ASSERT_TRUE(clock.WaitForSleep(3s));
  const size_t before = site->Requests(kPollPath).size();
  // The clock is not moved from here on, so the next poll has to come from the job's end signal.
  backup.outcome.set_value(42);
  ASSERT_TRUE(WaitForPolls(before + 1));
  ASSERT_TRUE(log.WaitFor("backup finished: 42 bytes"));
  ASSERT_TRUE(Eventually([&] {
    auto p = Polls();
    return p.back().Status.State == "idle";
  }));
  polls = Polls();
  EXPECT_EQ(polls.back().Wait, 25);
  ASSERT_TRUE(polls.back().Status.Last);
  EXPECT_TRUE(polls.back().Status.Last->OK);
  EXPECT_EQ(polls.back().Status.Last->Size, 42);
  EXPECT_EQ(polls.back().Status.Last->Origin, "web");
}

// The ends differ in which context is done when the hook returns: a cancel ends the job's own, a
// stop ends the base context as well, and a failure ends neither. In each case the outcome is not
// OK and the origin stays web.
TEST_F(AgentTest, HowABackupEnds) {
  enum End { kCancelCommand, kStop, kFailure };
  struct Case {
    End end;
    const char* log;
    const char* message;
  } cases[] = {
      {kCancelCommand, "backup cancelled", "cancelled"},
      {kStop, "backup stopped with the service",
       "interrupted: the service stopped during the backup"},
      {kFailure, "backup failed: the disk is full", "the disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    FreshSite();
    LogLines lines;
    cfg.Logf = lines.Hook();
    std::filesystem::remove(StatePath());
    WriteState(R"({"initialDone":true})");
    HeldBackup backup;
    cfg.Backup = backup.Hook();
    StopAtEnd stop{this};
    site->Queue("POST", kPollPath, {200, json::Encode(withCommand("gold"))});
    Start();
    backup.started.get_future().wait();
    ASSERT_TRUE(lines.WaitFor("gold-source capture started (web)"));
    // While it runs, the file says so.
    ASSERT_TRUE(ReadState().Running);
    EXPECT_EQ(ReadState().Running->Origin, "web");
    switch (c.end) {
      case kCancelCommand:
        // The answer is queued while the loop waits, so that the poll after this step brings the
        // cancel.
        ASSERT_TRUE(clock.WaitForSleep(3s));
        site->Queue("POST", kPollPath, {200, json::Encode(withCommand("cancel"))});
        clock.Advance(3s);
        break;
      // Run waits for the cancelled job before it returns, which gives runJob the time to save its
      // outcome.
      case kStop: Stop(); break;
      case kFailure: backup.outcome.set_value(Error::New("the disk is full")); break;
    }
    ASSERT_TRUE(lines.WaitFor(c.log));
    Stop();
    State st = ReadState();
    EXPECT_FALSE(st.Running);
    ASSERT_TRUE(st.Last);
    EXPECT_FALSE(st.Last->OK);
    EXPECT_EQ(st.Last->Message, c.message);
    EXPECT_EQ(st.Last->Origin, "web");
  }
}

}  // namespace
}  // namespace bm::agent
