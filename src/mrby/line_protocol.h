#pragma once
// How the imaging tool talks to the program that starts it. The program runs
// "marrowby capture-file PATH"; the tool says on its standard output, one line
// each, flushed at once so that the program follows along:
//   PHASE <text>             the current step, for people
//   PROGRESS <done> <total>  bytes read so far and bytes to read in all
//   OK <size> <sha256>       the image is finished: its size and file checksum
//   ERROR <text>             the capture failed, and why
// The tool writes them with LineWriter and the program reads them with
// ParseLine.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "base/crypto.h"
#include "base/error.h"

namespace bm::mrby {

// The command of the tool's one command line, followed by the image's path.
inline constexpr std::string_view kCaptureCommand = "capture-file";

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}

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

// What one line said. Texts come without the white space around them.
struct PhaseLine {
  std::string text;
};
struct ProgressLine {
  int64_t done = 0;
  int64_t total = 0;  // at least 1
};
struct OkLine {
  int64_t size = 0;  // 0 when the field is not a number
  std::string sha256;
};
struct ErrorLine {
  std::string text;
};
// monostate: a line of none of the four kinds, or a PROGRESS line whose
// numbers do not read.
using ToolLine = std::variant<std::monostate, PhaseLine, ProgressLine, OkLine, ErrorLine>;

ToolLine ParseLine(std::string_view line);

}  // namespace bm::mrby
