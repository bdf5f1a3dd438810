/*
 * Checks the exact text of progress and summary lines, and which reports ProgressLines lets
 * through. The helper printed feeds a list of done and size pairs through the callback into a
 * temporary file and returns what was written.
 */
#include "mrbytool/report.h"

#include <gtest/gtest.h>

#include <memory>

namespace bm::mrbytool {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(MrbytoolReport, ProgressLine) {
  EXPECT_EQ(ProgressLine("verify", 384 * kMiB, 1024 * kMiB), "verify: 37% (384.0 of 1024.0 MiB)");
  // One byte short of the end: the share is cut to 99 while both amounts round to 2.5.
  EXPECT_EQ(ProgressLine("vhdx", 5 * kMiB / 2 - 1, 5 * kMiB / 2), "vhdx: 99% (2.5 of 2.5 MiB)");
  EXPECT_EQ(ProgressLine("verify", 200 * kMiB, -1), "verify: 200.0 MiB");
  EXPECT_EQ(ProgressLine("verify", 0, 0), "verify: 0.0 MiB");
  // Large images: the share must not overflow.
  EXPECT_EQ(ProgressLine("make", int64_t{3} << 40, int64_t{4} << 40),
            "make: 75% (3145728.0 of 4194304.0 MiB)");
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The lines that reports give, as printed.
std::string printed(const std::vector<std::pair<int64_t, int64_t>>& reports) {
  std::unique_ptr<std::FILE, CloseFile> f(std::tmpfile());
  ProgressLines lines("verify", f.get());
  auto progress = lines.Progress();
  for (auto [done, size] : reports) progress(done, size);
  std::string out(std::ftell(f.get()), '\0');
  std::rewind(f.get());
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f.get()), out.size());
  return out;
}

TEST(MrbytoolReport, ProgressLinesAtMostEvery64MiB) {
  // Reports every 4 MiB of a 150 MiB file: a line per 64 MiB and the last.
  std::vector<std::pair<int64_t, int64_t>> reports;
  // The loop stops at 148 MiB, so the last report comes after an uneven step of 2 MiB. It is
  // printed although only 22 MiB have passed since the line at 128 MiB.
  for (int64_t done = 4 * kMiB; done < 150 * kMiB; done += 4 * kMiB)
    reports.push_back({done, 150 * kMiB});
  reports.push_back({150 * kMiB, 150 * kMiB});
  EXPECT_EQ(printed(reports),
            "verify: 42% (64.0 of 150.0 MiB)\n"
            "verify: 85% (128.0 of 150.0 MiB)\n"
            "verify: 100% (150.0 of 150.0 MiB)\n");
  // A final report repeated, as a verification ends, prints once.
  EXPECT_EQ(printed({{64 * kMiB, 100 * kMiB}, {100 * kMiB, 100 * kMiB}, {100 * kMiB, 100 * kMiB}}),
            "verify: 64% (64.0 of 100.0 MiB)\n"
            "verify: 100% (100.0 of 100.0 MiB)\n");
  // 80 bytes round to 0.0 MiB, yet the final report still gets its line.
  EXPECT_EQ(printed({{80, 80}}), "verify: 100% (0.0 of 0.0 MiB)\n");
}

TEST(MrbytoolReport, VerifySummary) {
  mrby::VerifyResult r;
  r.FormatVersion = 2;
  r.FileSize = 5 * kMiB;
  r.Trailer.Records = 7;
  r.Trailer.CapturedBytes = 16 * kMiB;
  r.Trailer.ZeroBytes = 8 * kMiB;
  r.Trailer.StoredBytes = 4000;
  // Only the first and last of the 32 bytes are set; the 30 between them give the 60 zeros
  // expected below.
  r.SHA256[0] = 0xab;
  r.SHA256[31] = 0x01;
  // 5 MiB in 2.5 seconds is expected as 2.0, so the speed counts units of 2^20 bytes; with 10^6 it
  // would be 2.1.
  EXPECT_EQ(VerifySummary(r, std::chrono::milliseconds(2500)),
            "format version 2, file 5242880 bytes, 7 records, captured 16777216 bytes, zero "
            "8388608, stored 4000, sha256 ab" +
                std::string(60, '0') + "01, 2.50s, 2.0 MB/s");
}

}  // namespace
}  // namespace bm::mrbytool
