// The built mrbytool as a process: its exit codes, where its lines go, and
// Ctrl-C.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time.h"
#include "mrby/mrby.h"
#include "mrby/writer.h"
#include "testing/temp_dir.h"

namespace bm::mrbytool {
namespace {

#ifndef _WIN32
using namespace std::chrono_literals;

// A full path, because posix_spawn does not search PATH.
const std::string kTool = std::string(BM_BINARY_DIR) + "/bin/mrbytool";

struct Exit {
  int code = -1;
  std::string out, err;
};

class MrbytoolProcess : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing binary gives one clear
  // message.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool << " is not built"; }

  // Starts the tool with its output in files of the folder.
  pid_t Start(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Replaces descriptors 1 and 2 in the child only. O_TRUNC drops the text of an earlier run, so
    // an Exit holds the output of one run; two children at once would share these files.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn wants pointers to non-const characters, hence the casts. They point into kTool
    // and args, which outlive the call, and the list has to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Reads the files only after waitpid has returned, when the child can write no more. WIFEXITED
  // is false for a process that a signal ended, so a tool that dies of Ctrl-C instead of handling
  // it fails here.
  Exit Wait(pid_t pid) {
    Exit e;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    e.code = WEXITSTATUS(status);
    e.out = testing::ReadFile(dir_ / "out");
    e.err = testing::ReadFile(dir_ / "err");
    return e;
  }

  Exit Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  std::string Image() {
    std::string disk(8 << 20, '\0');
    // Sets every third byte to a value that changes each 512 bytes: offset 1536 gets 1536 >> 9 =
    // 3. The bytes between stay zero.
    for (size_t i = 0; i < disk.size(); i += 3) disk[i] = static_cast<char>(i >> 9);
    const std::string raw = dir_.Write("disk.raw", disk).string();
    mrby::MakeOptions options;
    options.FinishedUTC = Time::FromUnix(1800000000);
    const std::string image = (dir_ / "disk.mrby").string();
    Error err = mrby::MakeImage(Context::Background(), raw, image, options);
    EXPECT_TRUE(err.ok()) << err.text();
    return image;
  }

  testing::TempDir dir_;
};

TEST_F(MrbytoolProcess, ExitCodesAndStreams) {
  Exit e = Run({});
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_TRUE(e.err.starts_with("mrbytool: no command given\nusage: mrbytool make ")) << e.err;

  e = Run({"verify", "a", "b"});
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(e.err.starts_with("mrbytool: verify takes IMAGE, not 2 paths\nusage: ")) << e.err;

  // Usage that was asked for goes to standard output with code 0; after a wrong command line it
  // goes to standard error with code 2.
  e = Run({"help"});
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(e.out.starts_with("usage: mrbytool make ")) << e.out;
  EXPECT_EQ(e.err, "");

  const std::string image = Image();
  e = Run({"verify", image});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(e.out.starts_with("sound image: format version 2, ")) << e.out;
  EXPECT_TRUE(e.err.starts_with("verify: 100% (")) << e.err;

  // A failure ends with the library's own text.
  std::string file = testing::ReadFile(image);
  // The library then verifies the same damaged file, and its text becomes the expected one, so
  // this test does not fix the wording.
  file[100] ^= 1;
  dir_.Write("disk.mrby", file);
  auto want = mrby::Verify(Context::Background(), image);
  ASSERT_FALSE(want.ok());
  e = Run({"verify", image});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.out, "");
  // Only the end is compared, since progress lines may come before the error.
  EXPECT_TRUE(e.err.ends_with("mrbytool: " + want.error().text() + "\n")) << e.err;

  e = Run({"vhdx", (dir_ / "none.mrby").string(), (dir_ / "x.vhdx").string()});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("No such file or directory"), std::string::npos) << e.err;
}

TEST_F(MrbytoolProcess, InterruptRemovesTheUnfinishedImage) {
  // 64 GiB of holes: reading them takes far longer than the test waits.
  const auto disk = dir_ / "big.raw";
  { std::ofstream(disk).flush(); }
  // The shift is done in 64 bits; 64 << 30 does not fit in an int.
  std::filesystem::resize_file(disk, int64_t{64} << 30);
  const std::string image = (dir_ / "big.mrby").string();
  pid_t pid = Start({"make", disk.string(), image});
  // Once the first progress line shows that the work runs.
  for (int i = 0; i < 500 && std::filesystem::file_size(dir_ / "err") == 0; i++)
    std::this_thread::sleep_for(10ms);
  // The loop gives up after about 5 seconds. Without a progress line there is no proof that the
  // handler is installed, and a signal sent before that would simply end the process.
  ASSERT_GT(std::filesystem::file_size(dir_ / "err"), 0u);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  Exit e = Wait(pid);
  EXPECT_EQ(e.code, 1);
  // The newline in front requires that at least one progress line was printed and ended properly
  // before the message.
  EXPECT_TRUE(e.err.ends_with("\nmrbytool: interrupted\n")) << e.err;
  EXPECT_EQ(e.out, "");
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(std::filesystem::exists(image + ".part"));
}
#endif

}  // namespace
}  // namespace bm::mrbytool
