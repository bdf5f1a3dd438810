#pragma once
// The lines mrbytool prints: progress on standard error while a command runs,
// and one summary line on standard output when it is done.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "mrby/mrby.h"

namespace bm::mrbytool {

// "verify: 37% (384 of 1024 MiB)", or without the share when size is unknown
// (negative) or 0.
std::string ProgressLine(std::string_view verb, int64_t done, int64_t size);

// Prints progress lines to out, at most one per 64 MiB and always the last
// (done equal to size), however often the work reports.
class ProgressLines {
 public:
  ProgressLines(std::string verb, std::FILE* out) : verb_(std::move(verb)), out_(out) {}
  void operator()(int64_t done, int64_t size);
  // A Progress that reports here; this object must outlive it.
  mrby::Progress Progress() {
    return [this](int64_t done, int64_t size) { (*this)(done, size); };
  }

 private:
  std::string verb_;
  std::FILE* out_;
  int64_t printed_ = 0;  // done at the last line printed
};

// What a verification found, for the summary line: "format version 2, file
// 1234 bytes, 5 records, captured 8388608 bytes, zero 4194304, stored 1000,
// sha256 <hex>, 0.25s, 4.7 MB/s" (the speed over the file's bytes).
std::string VerifySummary(const mrby::VerifyResult& r, std::chrono::nanoseconds elapsed);

// "0.25s, 4.7 MB/s": the time and bytes per time.
std::string TimeAndSpeed(int64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace bm::mrbytool
