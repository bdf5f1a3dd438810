// The stick job's life: the argument read, one job at a time, its end states
// and its report to the website, and the rate measured on fake time. The
// job's work is replaced by a writer the test controls.

#include "app/stick/stick_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/program_log.h"
#include "base/json.h"
#include "cloud/api_paths.h"
#include "testing/fake_clock.h"
#include "testing/registered_agent.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "uploadapi/device.h"
#include "windisk/windisk.h"

namespace bm::app {
namespace {

using namespace std::chrono_literals;
using uploadapi::BMWritten;
using uploadapi::USBWrite;

BMWritten written(std::string stick_id, int64_t size = 0) {
  BMWritten w;
  w.StickID = std::move(stick_id);
  w.Size = size;
  return w;
}

// Holds a writer until the test opens it or the job is cancelled.
class Gate {
 public:
  // Waits until opened or ctx ends; true when opened.
  bool Wait(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }
  // Waits (up to 10 s) until the writer is waiting.
  bool Entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class StickJob : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    testing::SimPC::MakeStandard(pc_);
    addDriver();
    pc_.Save();
#endif
    setStickClock(&clock_);
    programLog().SetPath(testing::U8(logs_ / "brindlemoor.log"));
  }
  void TearDown() override {
    EXPECT_TRUE(waitStickJob(30s)) << "a job task did not end";
    setStickWriter(nullptr);
    setStickClock(nullptr);
    programLog().SetPath("");
  }

  void addDriver() {
    const std::string inf = "[Version]\r\nClass=Net\r\nProvider=Intel\r\n";
    const std::string store = "C:\\Windows\\System32\\DriverStore\\FileRepository\\net.inf_1";
    pc_.WriteFile("C:\\Windows\\INF\\oem3.inf", inf);
    pc_.WriteFile(store + "\\net.inf", inf);
    pc_.machine.DriverStore["oem3.inf"] = store + "\\net.inf";
  }

  // Starts a job and waits for its whole task, the report included.
  Error runJob(const std::string& arg) {
    Error err = startStick(arg);
    EXPECT_TRUE(waitStickJob(30s));
    return err;
  }

  std::vector<BMWritten> reports() {
    std::vector<BMWritten> out;
    for (const auto& r : agent_.site().Requests(cloud::kWrittenPath)) {
      EXPECT_EQ(r.Header("Authorization"), "Device " + agent_.token());
      auto w = json::Parse<BMWritten>(r.body);
      EXPECT_TRUE(w) << r.body;
      out.push_back(w.value_or(BMWritten{}));
    }
    return out;
  }

  std::string logged() const { return testing::ReadFile(logs_ / "brindlemoor.log"); }

  testing::SimPC pc_;
  testing::TempDir logs_;
  testing::FakeClock clock_;
  testing::RegisteredAgent agent_;
  // A member, so that it outlives a job still at its end after the test body.
  Gate gate_;
};

TEST_F(StickJob, OnlyTheExactWordBackupAfterTheFirstColonAsksForABackup) {
  struct Case {
    std::string arg, id;
    bool backup;
  } cases[] = {
      {"usb-7", "usb-7", false},          {"usb-7:", "usb-7", false},
      {"usb-7:backup", "usb-7", true},    {"usb-7:Backup", "usb-7", false},
      {"usb-7:backup ", "usb-7", false},  {"usb-7:nobackup", "usb-7", false},
      {"usb-7:x:backup", "usb-7", false}, {":backup", "", true},
  };
  for (const Case& c : cases) {
    std::string got_id;
    bool got_backup = !c.backup;
    setStickWriter([&](const Context&, const std::string& id, bool backup) {
      got_id = id;
      got_backup = backup;
      return std::pair<BMWritten, Error>{};
    });
    ASSERT_FALSE(runJob(c.arg)) << c.arg;
    EXPECT_EQ(got_id, c.id) << c.arg;
    EXPECT_EQ(got_backup, c.backup) << c.arg;
    EXPECT_EQ(stickState()->Backup, c.backup) << c.arg;
  }
}

TEST_F(StickJob, ADoneJobIsReportedWithTheDriversAndItsWholeSeconds) {
  Time accepted = clock_.Now();
  Time changed;
  setStickWriter([&](const Context&, const std::string&, bool) {
    EXPECT_EQ(stickState()->State, "downloading");
    EXPECT_EQ(stickState()->At, accepted);
    clock_.Advance(75900ms);
    setStick([](USBWrite& w) {
      w.Disk = "SanDisk Ultra, 57.3 GB (E:)";
      w.State = "verifying";
    });
    changed = clock_.Now();
    return std::pair<BMWritten, Error>{written("st-41", 61530439680), {}};
  });
  ASSERT_FALSE(runJob("usb-7"));

  auto rec = stickState();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "done");
  EXPECT_EQ(rec->Disk, "SanDisk Ultra, 57.3 GB (E:)");
  EXPECT_EQ(rec->Error, "");
  EXPECT_EQ(rec->At, changed);
  EXPECT_FALSE(rec->Running());

  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].OK);
  EXPECT_EQ(sent[0].Error, "");
  EXPECT_EQ(sent[0].StickID, "st-41");
  EXPECT_EQ(sent[0].Size, 61530439680);
  EXPECT_EQ(sent[0].Seconds, 75);
#ifndef _WIN32
  EXPECT_EQ(sent[0].Drivers, 1);  // the simulated PC's one added driver
#endif
}

// The website holds its polls: a new state of the job ends the one held, so
// that the next carries it at once; progress alone does not.
TEST_F(StickJob, EachNewStateReachesTheWebsiteAtOnce) {
  agent_.site().SetPollHold(10min);
  agent_.Run([](agent::Config& cfg) {
    cfg.USB = [] { return std::pair{std::vector<uploadapi::USBStick>{}, stickState()}; };
  });
  ASSERT_TRUE(agent_.site().WaitForRequests(cloud::kPollPath, 1));
  // The job states of the polls after the first, which may show an
  // earlier test's job.
  auto states = [&] {
    std::vector<std::string> out;
    auto polls = agent_.site().Requests(cloud::kPollPath);
    for (const auto& r : std::span(polls).subspan(1)) {
      auto poll = json::Parse<uploadapi::PollRequest>(r.body);
      EXPECT_TRUE(poll) << r.body;
      if (poll && poll->Status.USBWrite) out.push_back(poll->Status.USBWrite->State);
    }
    return out;
  };
  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    setStick([](USBWrite& w) { w.State = "writing"; });
    gate_.Wait(ctx);
    setStick([](USBWrite& w) { w.Done = 5; });
    return std::pair<BMWritten, Error>{written("st-41"), {}};
  });
  ASSERT_FALSE(startStick("usb-7"));
  ASSERT_TRUE(gate_.Entered());
  EXPECT_TRUE(agent_.site().WaitForRequests(cloud::kPollPath, 2));
  EXPECT_EQ(states(), std::vector<std::string>{"writing"});

  gate_.Open();
  ASSERT_TRUE(waitStickJob(30s));
  EXPECT_TRUE(agent_.site().WaitForRequests(cloud::kPollPath, 3));
  EXPECT_EQ(states(), (std::vector<std::string>{"writing", "done"}));
}

#ifndef _WIN32
// A job that ends well says so in one line of the log: the time it took and
// what the stick holds. A job that fails says only why.
TEST_F(StickJob, AJobThatEndsWellLogsItsTimeFilesDriversAndBackup) {
  winsys::sim::Volume fat32;
  fat32.FS = "FAT32";
  fat32.Label = "BRINDLEMOOR";
  fat32.Paths = {"F:\\"};
  pc_.AddUSBStick(1, testing::USBStick{.volume = fat32});
  pc_.WriteFile("F:\\autounattend.xml", "<answer/>");
  pc_.WriteFile("F:\\sources\\install.wim", "wim");
  pc_.WriteFile("F:\\bm\\drivers\\oem3\\net.inf", "inf");
  std::string id;
  for (const usbstick::Disk& d : windisk::USBDisks(0, {}))
    if (d.Number == 1) id = d.ID;
  ASSERT_FALSE(id.empty());

  struct Case {
    std::string arg;
    std::chrono::milliseconds took;
    int64_t backup;
    Error err;
    std::string line;  // empty: none
  } cases[] = {
      {id + ":backup",
       252700ms,
       int64_t{3} << 29,
       {},
       "stick: written in 4m12s: 3 files, 1 driver, backup 1.5 GB\r\n"},
      {id, 9s, 0, {}, "stick: written in 9s: 3 files, 1 driver, no backup\r\n"},
      {"usb-gone",
       1s,
       0,
       {},
       "stick: written in 1s: files not counted (that USB stick is not plugged in any more), 1 "
       "driver, no backup\r\n"},
      {id, 5s, 0, Error::New("the stick is full"), ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(logs_ / "brindlemoor.log");
    setStickWriter([&](const Context&, const std::string&, bool) {
      clock_.Advance(c.took);
      BMWritten w = written("st-9");
      w.Backup = c.backup;
      return std::pair<BMWritten, Error>{w, c.err};
    });
    ASSERT_FALSE(runJob(c.arg)) << c.arg;
    std::string log = std::filesystem::exists(logs_ / "brindlemoor.log") ? logged() : "";
    size_t at = log.find("stick: written");
    if (c.line.empty()) {
      EXPECT_EQ(at, std::string::npos) << log;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.arg << ": " << log;
    EXPECT_EQ(log.substr(at), c.line) << c.arg;
  }
}

// A copy of the download that the job could not release (its image attached
// by a script that a cancel ended before it replied) goes at the job's end.
TEST_F(StickJob, ACopyTheJobLeftAttachedGoesAtItsEnd) {
  const std::string copy = dataDir() + "\\stick-1767000000000000000.iso";
  setStickWriter([&](const Context&, const std::string&, bool) {
    pc_.WriteFile(copy, "the copy");
    pc_.AttachImage(copy, 'D', "setup.exe", "MZ");
    return std::pair<BMWritten, Error>{written("st-3"), Error::New("opening the ISO: stopped")};
  });
  ASSERT_FALSE(runJob("usb-1"));
  EXPECT_FALSE(std::filesystem::exists(pc_.Host(copy)));
  for (const auto& v : pc_.Volumes()) EXPECT_EQ(v.Image, "") << v.GUID << " still attached";
  EXPECT_FALSE(std::filesystem::exists(pc_.Host("D:\\")));
  EXPECT_NE(logged().find("stick: removed " + copy + ", a copy of a Windows download left behind"),
            std::string::npos)
      << logged();
}
#endif

TEST_F(StickJob, AFailureStaysShownUntilTheNextJobWhichStartsClean) {
  setStickWriter([&](const Context&, const std::string&, bool) {
    setStick([](USBWrite& w) {
      w.Disk = "Kingston DataTraveler, 28.9 GB";
      w.Step = "Reading the disk";
    });
    clock_.Advance(3700ms);
    return std::pair<BMWritten, Error>{written("st-2"),
                                       Error::New("that USB stick is not plugged in any more")};
  });
  ASSERT_FALSE(runJob("usb-3:backup"));
  auto failed = stickState();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->Error, "that USB stick is not plugged in any more");
  EXPECT_EQ(stickState()->At, failed->At) << "the finished record changed by itself";
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].OK);
  EXPECT_EQ(sent[0].Error, "that USB stick is not plugged in any more");
  EXPECT_EQ(sent[0].StickID, "st-2");
  EXPECT_EQ(sent[0].Seconds, 3);
  EXPECT_NE(logged().find("stick: that USB stick is not plugged in any more"), std::string::npos)
      << logged();

  // A cancel without a running job changes nothing.
  stopStick();
  EXPECT_EQ(stickState()->State, "failed");

  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    gate_.Wait(ctx);
    return std::pair<BMWritten, Error>{};
  });
  ASSERT_FALSE(startStick("usb-4"));
  ASSERT_TRUE(gate_.Entered());
  auto fresh = stickState();
  EXPECT_EQ(fresh->State, "downloading");
  EXPECT_EQ(fresh->Error, "");
  EXPECT_EQ(fresh->Disk, "");
  EXPECT_EQ(fresh->Step, "");
  EXPECT_FALSE(fresh->Backup);
  gate_.Open();
}

TEST_F(StickJob, ASecondJobIsRefusedAndACancelledOneEndsStopped) {
  int started = 0;
  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    ++started;
    setStick([](USBWrite& w) { w.State = "writing"; });
    gate_.Wait(ctx);
    // A step that fails because it was cancelled still ends as cancelled.
    return std::pair<BMWritten, Error>{
        written("st-5"), Error::New("copying Windows to the stick: context canceled")};
  });
  ASSERT_FALSE(startStick("usb-1"));
  ASSERT_TRUE(gate_.Entered());
  auto before = stickState();

  Error second = startStick("usb-2:backup");
  EXPECT_EQ(second.text(), "a stick is already being written");
  auto during = stickState();
  EXPECT_EQ(during->State, "writing");
  EXPECT_EQ(during->At, before->At);
  EXPECT_FALSE(during->Backup);

  stopStick();
  ASSERT_TRUE(waitStickJob(30s));
  EXPECT_EQ(started, 1);
  auto rec = stickState();
  EXPECT_EQ(rec->State, "cancelled");
  EXPECT_EQ(rec->Error, "");
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].OK);
  EXPECT_EQ(sent[0].Error, "stopped");
  EXPECT_EQ(sent[0].StickID, "st-5");
  EXPECT_NE(logged().find("stick: stopped"), std::string::npos) << logged();
}

TEST_F(StickJob, WithoutAClientThereIsNoReportAndAFailedReportIsOnlyLogged) {
  setStickWriter(
      [](const Context&, const std::string&, bool) { return std::pair<BMWritten, Error>{}; });
  agent_.site().Queue("POST", cloud::kWrittenPath,
                      testing::Reply{.status = 503, .body = R"({"error":"try later"})"});
  ASSERT_FALSE(runJob("usb-1"));
  EXPECT_EQ(stickState()->State, "done");
  EXPECT_EQ(agent_.site().Requests(cloud::kWrittenPath).size(), 1u);
  EXPECT_NE(logged().find("stick: reporting: try later"), std::string::npos) << logged();

  ui().reset();
  ASSERT_FALSE(runJob("usb-1"));
  EXPECT_EQ(stickState()->State, "done");
  EXPECT_EQ(agent_.site().Requests(cloud::kWrittenPath).size(), 1u) << "reported without a client";
}

TEST_F(StickJob, TheRateLooksBackThreeMinutesAndWaitsFiveSeconds) {
  setStickWriter([&](const Context& ctx, const std::string&, bool) {
    gate_.Wait(ctx);
    return std::pair<BMWritten, Error>{};
  });
  ASSERT_FALSE(startStick("usb-1"));
  ASSERT_TRUE(gate_.Entered());
  struct Step {
    std::chrono::milliseconds advance;
    int64_t done, rate;
  } steps[] = {
      {0ms, 0, 0},          {4999ms, 4000, 0},  // under 5 seconds: no rate yet
      {2001ms, 1000, 142},                      // 1000 bytes in 7 s, truncated
      {53000ms, 6000, 100},                     // 6000 in 60 s
      {60000ms, 6600, 55},                      // 6600 in 120 s
      {120000ms, 8400, 13},  // the sample of exactly 180 s ago still counts: 2400 in 180 s
      {1ms, 9001, 20},       // now it is too old: 2401 in 120.001 s since the next one
      {600000ms, 9500, 20},  // only the newest is left: the rate stays
      {6000ms, 10100, 100},  // measured from it: 600 in 6 s
  };
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    setProgress(s.done);
    auto rec = stickState();
    EXPECT_EQ(rec->Rate, s.rate) << "at done " << s.done;
    EXPECT_EQ(rec->Done, s.done);
    EXPECT_EQ(rec->At, clock_.Now());
  }

  // A new phase measures only its own samples.
  clearSamples();
  clock_.Advance(1s);
  setProgress(0);
  clock_.Advance(4s);
  setProgress(5000);
  EXPECT_EQ(stickState()->Rate, 100) << "a fresh phase showed a rate before 5 seconds";
  clock_.Advance(1s);
  setProgress(10000);
  EXPECT_EQ(stickState()->Rate, 2000);
  gate_.Open();
}

}  // namespace
}  // namespace bm::app
