#pragma once
// What the imaging tool says on its standard output, one line each, flushed
// at once so that the program that started it follows along:
//   PHASE <text>           the current step, for people
//   PROGRESS <done> <total>  bytes read so far and bytes to read in all
//   OK <size> <sha256>     the image is finished: its size and file checksum
//   ERROR <text>           the capture failed, and why

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"

namespace bm::marrowby {

// The image path of the one command line there is: "capture-file PATH".
Result<std::string> ParseArgs(std::span<const std::string> args);
std::string Usage();

class Reporter {
 public:
  explicit Reporter(std::FILE* out) : out_(out) {}

  void Phase(std::string_view text);
  // Printed when the work has moved on by a step since the last line, and
  // always for the last byte, so that a long capture neither floods the pipe
  // nor falls silent.
  void Progress(int64_t done, int64_t total);
  void Ok(int64_t size, const crypto::Digest& sha256);
  void Fail(const Error& error);

 private:
  void Line(std::string_view line);

  std::FILE* out_;
  int64_t last_done_ = -1;
};

}  // namespace bm::marrowby
