/*
 * Checks the log against a real file in a temporary folder, under a fake clock that moves only
 * when a test advances it, so whole lines can be compared byte for byte. The fixture points the
 * log at that file. The tests then print, some after seeding the file by hand to reach the size
 * limit, and read the raw content back with its CR LF endings.
 */
#include "winsys/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

using bm::testing::U8;

namespace fs = std::filesystem;
using bm::testing::ReadFile;
using namespace std::chrono_literals;

// Repeats the limit of log.cpp, which is private to that file; the two must change together.
constexpr size_t kRotateAbove = 5242880;

// Splits text at CR LF. A tail without an ending comes back marked, so it fails the caller's check
// of the line's beginning.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back("UNENDED:" + text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() { log_.SetPath(U8(file_)); }

  // The order of these members matters: file_ is built from dir_, and log_ keeps a reference to
  // clock_.
  bm::testing::TempDir dir_;
  fs::path file_ = dir_ / "brindlemoor.log";
  bm::testing::FakeClock clock_{Time::FromCivil(2026, 12, 17, 4, 33, 17, 42'000'000)};
  Log log_{clock_};
};

TEST_F(LogTest, WritesStampedOneLineEntries) {
  log_.Printf("isos: {} found in {}", 2, "C:\\Users\\Ann\\Downloads");
  // 04:33:17.042 plus 1:02:03.004 gives the 05:35:20.046 expected below.
  clock_.Advance(1h + 2min + 3s + 4ms);
  log_.Printf("stick: {}", "first\nsecond\r\n\tthird");
  log_.Print("old files: \u202Egnp.exe");
  EXPECT_EQ(ReadFile(file_),
            "2026-12-17 04:33:17.042 isos: 2 found in C:\\Users\\Ann\\Downloads\r\n"
            "2026-12-17 05:35:20.046 stick: first\\nsecond\\r\\n\\tthird\r\n"
            "2026-12-17 05:35:20.046 old files: \\u202egnp.exe\r\n");
}

TEST_F(LogTest, DropsLinesWithoutAFile) {
  Log unset(clock_);
  unset.Printf("agent: {}", "nowhere");
  EXPECT_EQ(unset.Path(), "");

  // A missing folder is not created: the data folder's set-up makes it.
  fs::path inMissing = dir_ / "logs" / "brindlemoor.log";
  log_.SetPath(U8(inMissing));
  log_.Printf("agent: {}", "dropped");
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(LogTest, RotatesOnlyAboveFiveMebibytes) {
  std::string full(kRotateAbove, 'x');
  dir_.Write("brindlemoor.log", full);
  // A file of exactly the limit stays, since only a larger one is moved.
  log_.Print("kept");
  EXPECT_FALSE(fs::exists(dir_ / "brindlemoor.log.1"));
  EXPECT_EQ(ReadFile(file_), full + "2026-12-17 04:33:17.042 kept\r\n");

  std::string over = full + "y";
  dir_.Write("brindlemoor.log", over);
  dir_.Write("brindlemoor.log.1", "an older generation");
  log_.Print("fresh");
  EXPECT_EQ(ReadFile(dir_ / "brindlemoor.log.1"), over);
  EXPECT_EQ(ReadFile(file_), "2026-12-17 04:33:17.042 fresh\r\n");
}

TEST_F(LogTest, ConcurrentLinesStayWholeAndRotateOnce) {
  // One byte over the limit, so the first line printed rotates. The 1600 short lines after it stay
  // far below the limit; a second rotation would replace ".1" and change its size.
  std::string over(kRotateAbove + 1, 'x');
  dir_.Write("brindlemoor.log", over);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log_.Printf("agent: thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();

  EXPECT_EQ(fs::file_size(dir_ / "brindlemoor.log.1"), over.size());
  std::set<std::string> seen;
  for (const auto& line : lines(ReadFile(file_))) {
    ASSERT_TRUE(line.starts_with("2026-12-17 04:33:17.042 agent: thread ")) << line;
    // The stamp takes 23 characters and a blank follows, so the message starts at 24.
    EXPECT_TRUE(seen.insert(line.substr(24)).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(LogPath, IsInTheLogsFolder) {
  EXPECT_EQ(LogPath("C:\\ProgramData\\Brindlemoor"),
            "C:\\ProgramData\\Brindlemoor\\logs\\brindlemoor.log");
}

}  // namespace
}  // namespace bm::winsys
