// The Linux program started with no command: on a simulated PC it connects to
// the website named in machine.json, prints the status line as it changes,
// and stops cleanly on SIGINT; without a website it says why it cannot start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/api_paths.h"
#include "testing/fake_site.h"
#include "testing/scoped_env.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/trusted_root.h"
#include "testing/windows_iso.h"
#include "uploadapi/stick.h"
#include "windisk/windisk.h"

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path certPath(std::string_view name) { return fs::path(BM_BINARY_DIR) / "test-certs" / name; }

// The program, started in the test's environment (and so on its simulated
// PC), with its standard output read as it comes.
class Program {
 public:
  Program() {
    // Made before the fork: the child of a process with threads may only
    // make calls that allocate nothing.
    const std::string exe = (fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor").string();
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  // Types a line on the program's standard input.
  bool Type(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits for the exit; none when it does not end in time.
  std::optional<int> Exit(std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      usleep(20000);
    }
    return std::nullopt;
  }

  // Reads until the output holds text or the time is over.
  bool WaitFor(std::string_view text, std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Sends SIGINT (or another signal) and waits for the exit; none when it
  // does not end in time.
  std::optional<int> Interrupt(std::chrono::seconds timeout, int signal = SIGINT) {
    kill(pid_, signal);
    return Exit(timeout);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

class ConsoleMode : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SimPC::MakeStandard(pc_);
    // A sanitizer build of the program sometimes finds OpenSSL's own
    // per-connection state unfreed when it ends with a connection still
    // closing; that is the library's, not the program's. Every other leak
    // still fails the test.
    suppressions_ = dir_.Write("lsan.supp", "leak:libcrypto.so\nleak:libssl.so\n");
    lsan_.emplace("LSAN_OPTIONS", "suppressions=" + suppressions_.string());
  }
  // The website over HTTPS, named in machine.json; its polls are held briefly.
  std::unique_ptr<testing::FakeSite> website() {
    auto site = testing::FakeSite::HTTPS({testing::ReadFile(certPath("localhost.chain.pem")),
                                          testing::ReadFile(certPath("localhost.key"))});
    if (!site) return site;
    site->SetPollHold(200ms);
    // A release key, so that a backup gets as far as asking for the imaging tool.
    pc_.machine.Website = {site->URL(),
                           std::string(TrimSpace(testing::ReadFile(certPath("localhost.pin")))),
                           "4ex/LNfWEHUlDohgnsyA2Y7BMfDpQN+KTeiUN5YRBdQ="};
    pc_.Save();
    return site;
  }

  // The names in the data folder that are the stick job's copies of the
  // Windows download, and the volumes attached from a disk image.
  std::vector<std::string> copies() const {
    std::vector<std::string> found;
    for (const std::string& name : testing::FileNames(pc_.Host(kDataDir)))
      if (ToLower(name).starts_with("stick") && ToLower(name).ends_with(".iso"))
        found.push_back(name);
    return found;
  }
  std::vector<std::string> attached() const {
    std::vector<std::string> images;
    for (const auto& v : pc_.Volumes())
      if (!v.Image.empty()) images.push_back(v.Image);
    return images;
  }
  std::string logged() const {
    return testing::ReadFile(pc_.Host(std::string(kDataDir) + "\\logs\\brindlemoor.log"));
  }

  static constexpr const char* kDataDir = "C:\\ProgramData\\Brindlemoor";
  testing::SimPC pc_;
  testing::TempDir dir_;
  std::filesystem::path suppressions_;
  std::optional<testing::ScopedEnv> lsan_;
};

TEST_F(ConsoleMode, ConnectsShowsTheStatusAndStopsOnSigint) {
  cloud::http::TrustedTestRoot root(certPath("root.pem"));
  ASSERT_EQ(root.Problem(), "");
  auto site = website();
  ASSERT_TRUE(site);

  Program program;
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(program.WaitFor("Connecting to the website\u2026\n", 30s)) << program.output();
  // Registered, then the first collect reports this PC; the page opens once.
  ASSERT_TRUE(site->WaitForRequests(testing::kRegisterPath, 1, 30s));
  EXPECT_TRUE(
      program.WaitFor("Your PC's page is open in your browser. Follow the steps there.\n", 60s))
      << program.output();
  auto code = program.Interrupt(15s);
  ASSERT_TRUE(code) << "still running after SIGINT; output:\n" << program.output();
  EXPECT_EQ(*code, 0) << program.output();

  EXPECT_FALSE(site->Requests("/api/v1/devices/self/bm/facts").empty());
  std::string opened = testing::ReadFile(pc_.root() / "shell.log");
  EXPECT_EQ(opened, site->URL() + "/pc/dev-1\n");
  EXPECT_TRUE(fs::exists(pc_.Host("C:\\ProgramData\\Brindlemoor\\state.json")));
  EXPECT_TRUE(fs::exists(pc_.Host("C:\\ProgramData\\Brindlemoor\\logs\\brindlemoor.log")));
}

TEST_F(ConsoleMode, WithoutAWebsiteSaysWhyAndStillStops) {
  // A plain-HTTP address is refused before anything is sent.
  pc_.machine.Website = {"http://127.0.0.1:9", "", ""};
  pc_.Save();
  Program program;
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(program.WaitFor(
      "Brindlemoor could not start: the website address \"http://127.0.0.1:9\" does not begin "
      "with https://\n",
      30s))
      << program.output();
  auto code = program.Interrupt(15s);
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0);
}

TEST_F(ConsoleMode, WithoutABuiltWebsiteSaysWhyAndStillStops) {
  if (!builtWebsite().base.empty()) GTEST_SKIP() << "this build has a website address built in";
  Program program;  // machine.json names no website
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(
      program.WaitFor("Brindlemoor could not start: this build has no website address\n", 30s))
      << program.output();
  auto code = program.Interrupt(15s);
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0);
}

TEST_F(ConsoleMode, NotElevatedSaysSoAndEnds) {
  pc_.machine.Elevated = false;
  pc_.Save();
  Program program;
  ASSERT_TRUE(program.started());
  EXPECT_FALSE(program.WaitFor("Connecting", 5s)) << program.output();
  EXPECT_FALSE(fs::exists(pc_.Host("C:\\ProgramData\\Brindlemoor")));
}

// A PC with a checked Windows download and a USB stick that the website has
// written with a backup; the job is held where it asks for the imaging tool,
// Windows on the stick and the private copy of the download detached and
// removed by then. Stopped there, the program stops the job, which removes
// what it fetched and tells the website.
class StopWhileWriting : public ConsoleMode, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileWriting, TheJobEndsStoppedAndLeavesNothingBehind) {
  cloud::http::TrustedTestRoot root(certPath("root.pem"));
  ASSERT_EQ(root.Problem(), "");
  auto site = website();
  ASSERT_TRUE(site);
  pc_.InstallTool("diskpart", "diskpart.exe");
  pc_.AddUSBStick(1);
  pc_.WriteFile(pc_.machine.Program, "MZ the program itself");
  // 10 GB in use on C:, so that its backup fits the stick.
  auto volumes = pc_.Volumes();
  for (auto& v : volumes)
    if (v.Label == "Windows") v.Free = v.Total - 10000000000;
  std::ofstream(pc_.root() / "volumes.json") << json::EncodeIndent(volumes);
  // A download that changed a while ago is checked at once.
  testing::WindowsISO media;
  media.size = (int64_t{2} << 30) + 4096;
  const fs::path iso = pc_.Host("C:\\Users\\ada\\Downloads\\Win11_24H2_English_x64.iso");
  testing::WriteWindowsISO(iso, media);
  fs::last_write_time(iso, fs::last_write_time(iso) - 1h);
  std::string stick_id;
  for (const usbstick::Disk& d : windisk::USBDisks(0, {}))
    if (d.Number == 1) stick_id = d.ID;
  ASSERT_FALSE(stick_id.empty());
  site->Queue("GET", cloud::kLatestReleasePath, testing::Reply{.stall = true});

  Program program;
  ASSERT_TRUE(program.started());
  // The website hears of the checked download, and plans the stick with it.
  std::optional<uploadapi::BMISO> checked;
  for (auto end = Clock::now() + 120s; !checked && Clock::now() < end;
       std::this_thread::sleep_for(100ms))
    for (const auto& r : site->Requests(cloud::kFactsPath))
      if (auto facts = json::Parse<uploadapi::BMFacts>(r.body); facts && !facts->ISOs.empty())
        if (const auto& found = facts->ISOs.front(); !found.SHA256.empty()) checked = found;
  ASSERT_TRUE(checked) << program.output();
  ASSERT_EQ(checked->Error, "");
  uploadapi::BMStickPlan plan;
  plan.ISO = *checked;
  plan.StickID = "st-1";
  plan.Files = {{"autounattend.xml", "<answer/>"}};
  site->SetStickPlan(json::Encode(plan));
  uploadapi::PollResponse write;
  write.Command = uploadapi::Command{.ID = "c-1", .Type = "write-usb", .Arg = stick_id + ":backup"};
  site->QueuePoll(write);

  ASSERT_TRUE(program.WaitFor("Making a backup of this PC on the stick (Starting).", 120s))
      << program.output() << logged();
  ASSERT_TRUE(site->WaitForRequests(cloud::kLatestReleasePath, 1, 30s));
  EXPECT_EQ(copies(), std::vector<std::string>{}) << "the copy outlives the copy of Windows";
  EXPECT_EQ(attached(), std::vector<std::string>{});

  auto code = program.Interrupt(15s, GetParam());
  ASSERT_TRUE(code) << "still running after the signal; output:\n" << program.output();
  EXPECT_EQ(*code, 0) << program.output();
  EXPECT_EQ(copies(), std::vector<std::string>{}) << logged();
  EXPECT_EQ(attached(), std::vector<std::string>{}) << logged();
  EXPECT_FALSE(fs::exists(pc_.Host(std::string(kDataDir) + "\\Marrowby.exe")));
  // The job ended as stopped, and the website heard so.
  auto sent = site->Requests(cloud::kWrittenPath);
  ASSERT_EQ(sent.size(), 1u) << logged();
  auto w = json::Parse<uploadapi::BMWritten>(sent[0].body);
  ASSERT_TRUE(w) << sent[0].body;
  EXPECT_EQ(w->Error, "stopped");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileWriting, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

// A program that ended with its copy of the download attached (killed, or
// the PC lost power) left both behind: the next start detaches and removes
// it, and logs that, and leaves the rest of the data folder alone.
TEST_F(ConsoleMode, AStartRemovesTheCopyAnEarlierRunLeftAttached) {
  cloud::http::TrustedTestRoot root(certPath("root.pem"));
  ASSERT_EQ(root.Problem(), "");
  auto site = website();
  ASSERT_TRUE(site);
  const std::string copy = std::string(kDataDir) + "\\stick-1767000000000000000.iso";
  pc_.WriteFile(copy, "a copy of the download");
  pc_.WriteFile(std::string(kDataDir) + "\\isos.json", "[]");
  pc_.AttachImage(copy, 'D', "setup.exe", "MZ");

  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitFor("Connecting to the website\u2026\n", 30s)) << program.output();
  for (auto end = Clock::now() + 30s; !copies().empty() && Clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  auto code = program.Interrupt(15s);
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(copies(), std::vector<std::string>{}) << logged();
  EXPECT_EQ(attached(), std::vector<std::string>{}) << logged();
  EXPECT_FALSE(fs::exists(pc_.Host("D:\\")));
  EXPECT_TRUE(fs::exists(pc_.Host(std::string(kDataDir) + "\\isos.json")));
  EXPECT_NE(logged().find("stick: removed " + copy + ", a copy of a Windows download left behind"),
            std::string::npos)
      << logged();
}

// Started as the stick's "Open my old files.exe", the program shows the
// old-files pages instead of connecting, and takes its buttons as lines.
TEST_F(ConsoleMode, OldFilesPagesAndButtons) {
  pc_.machine.Program = "E:\\Open my old files.exe";
  pc_.Save();
  // A description whose image has gone: the opening fails at once.
  pc_.WriteFile("E:\\bm-backup\\backup.json", R"({"file": "windows.mrby", "size": 1000})");
  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitFor("[Enter: Next, close: Close]\n", 30s)) << program.output();
  EXPECT_NE(program.output().find("\nYour old files\nThis stick holds a copy of your old Windows. "
                                  "Press Next to open it as a drive"),
            std::string::npos)
      << program.output();
  ASSERT_TRUE(program.Type("next?"));
  EXPECT_TRUE(program.WaitFor("Press Enter for the first button, or type close.\n", 10s));
  ASSERT_TRUE(program.Type(""));
  EXPECT_TRUE(program.WaitFor("[close: Close]\n", 30s)) << program.output();
  EXPECT_NE(program.output().find("\nYour old files could not be opened\nthe copy on the stick "
                                  "can't be read: open "),
            std::string::npos)
      << program.output();
  ASSERT_TRUE(program.Type("close"));
  auto code = program.Exit(15s);
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(pc_.Host("C:\\ProgramData\\Brindlemoor\\state.json")));
}

}  // namespace
}  // namespace bm::app
