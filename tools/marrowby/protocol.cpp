/*
 * Turns each step of a capture into one line of text and flushes it at once. Reporter's public
 * calls all end in Line, and free text goes through OneLine first, as a line break inside it would
 * read as another message.
 */
#include "marrowby/protocol.h"

#include <fmt/format.h>

#include <algorithm>

namespace bm::marrowby {

namespace {

// Progress lines at least this far apart: about one a second at disk speed.
constexpr int64_t kProgressStep = 256 << 20;

// One line stays one line whatever the text holds.
std::string OneLine(std::string_view text) {
  std::string s(text);
  // One space for each character, so "\r\n" becomes two spaces.
  std::ranges::replace(s, '\n', ' ');
  std::ranges::replace(s, '\r', ' ');
  return s;
}

}  // namespace

Result<std::string> ParseArgs(std::span<const std::string> args) {
  if (args.size() != 2 || args[0] != "capture-file" || args[1].empty())
    return Error::New("expected exactly: capture-file PATH");
  return args[1];
}

std::string Usage() {
  return "usage: marrowby capture-file PATH\n"
         "  Images this PC's system disk into the file PATH.\n";
}

void Reporter::Line(std::string_view line) {
  fmt::print(out_, "{}\n", line);
  std::fflush(out_);
}

void Reporter::Phase(std::string_view text) { Line("PHASE " + OneLine(text)); }

void Reporter::Progress(int64_t done, int64_t total) {
  // The first call prints because last_done_ starts at -1. After a line at 0, 255 MiB is dropped
  // and 256 MiB printed.
  if (done != total && last_done_ >= 0 && done - last_done_ < kProgressStep) return;
  last_done_ = done;
  Line(fmt::format("PROGRESS {} {}", done, total));
}

void Reporter::Ok(int64_t size, const crypto::Digest& sha256) {
  Line(fmt::format("OK {} {}", size, crypto::Hex(sha256)));
}

void Reporter::Fail(const Error& error) {
  std::string text = OneLine(error.text());
  if (text.empty()) text = "the capture failed";
  Line("ERROR " + text);
}

}  // namespace bm::marrowby
