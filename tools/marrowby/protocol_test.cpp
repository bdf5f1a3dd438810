/*
 * Pins the exact command line that ParseArgs takes and the exact bytes that Reporter writes, since
 * another program reads those lines. Printed gives the reporter a temporary file, runs the calls
 * it is handed and returns the file's whole content for comparison.
 */
#include "marrowby/protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace bm::marrowby {
namespace {

TEST(MarrowbyArgs, OnlyCaptureFileWithAPath) {
  using Args = std::vector<std::string>;
  auto ok = ParseArgs(Args{"capture-file", "E:\\bm-backup\\windows.mrby"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "E:\\bm-backup\\windows.mrby");
  for (const Args& bad :
       {Args{}, Args{"capture-file"}, Args{"capture-file", ""}, Args{"capture-file", "a", "b"},
        Args{"Capture-File", "a"}, Args{"--help"}}) {
    EXPECT_FALSE(ParseArgs(bad)) << bad.size();
  }
}

// What the reporter printed.
std::string Printed(const std::function<void(Reporter&)>& f) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  Reporter r(file.get());
  f(r);
  // A stream must be repositioned between writing and reading, and the read has to start from the
  // first line.
  std::rewind(file.get());
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, file.get())) out.append(buf, n);
  return out;
}

TEST(MarrowbyReporter, LinesAsTheProgramReadsThem) {
  crypto::Digest d{};
  // With only the first and last of 32 bytes set, the 64 hex digits are "ab", 60 zeros and "01",
  // which pins both byte order and lower case.
  d[0] = 0xAB;
  d[31] = 0x01;
  const std::string out = Printed([&](Reporter& r) {
    r.Phase("Copying\r\nthe disk");
    r.Progress(0, 1000);
    r.Progress(10, 1000);  // too close to the last line to print
    r.Progress(1000, 1000);
    r.Ok(4096, d);
    r.Fail(Error::New("no\nsnapshot"));
    r.Fail(Error{});
  });
  EXPECT_EQ(out,
            "PHASE Copying  the disk\n"
            "PROGRESS 0 1000\n"
            "PROGRESS 1000 1000\n"
            "OK 4096 ab" +
                std::string(60, '0') +
                "01\n"
                "ERROR no snapshot\n"
                "ERROR the capture failed\n");
}

TEST(MarrowbyReporter, ProgressSpeaksEveryStepOfALongCapture) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string out = Printed([&](Reporter& r) {
    // Steps of 64 MiB make 33 calls. Three of every four fall short of the 256 MiB step, leaving 8
    // lines after the one at 0.
    for (int64_t done = 0; done <= 2 * kGiB; done += 64 << 20) r.Progress(done, 2 * kGiB);
  });
  // Every 256 MiB of 2 GiB, the start and the end included.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  EXPECT_TRUE(out.ends_with(fmt::format("PROGRESS {} {}\n", 2 * kGiB, 2 * kGiB))) << out;
}

}  // namespace
}  // namespace bm::marrowby
