#include "mrby/line_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace bm::mrby {

namespace {

// Progress lines at least this far apart: about one a second at disk speed.
constexpr int64_t kProgressStep = 256 << 20;

// One line stays one line whatever the text holds.
std::string OneLine(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, '\n', ' ');
  std::ranges::replace(s, '\r', ' ');
  return s;
}

// The first field of text after skip fields separated by white space; empty
// when there are fewer.
std::string_view field(std::string_view text, size_t skip) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  for (size_t n = 0;; n++) {
    while (i < text.size() && isSpace(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) i++;
    if (start == i) return {};
    if (n == skip) return text.substr(start, i - start);
  }
}

std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

void LineWriter::Line(std::string_view line) {
  fmt::print(out_, "{}\n", line);
  std::fflush(out_);
}

void LineWriter::Phase(std::string_view text) { Line("PHASE " + OneLine(text)); }

void LineWriter::Progress(int64_t done, int64_t total) {
  if (done != total && last_done_ >= 0 && done - last_done_ < kProgressStep) return;
  last_done_ = done;
  Line(fmt::format("PROGRESS {} {}", done, total));
}

void LineWriter::Ok(int64_t size, const crypto::Digest& sha256) {
  Line(fmt::format("OK {} {}", size, crypto::Hex(sha256)));
}

void LineWriter::Fail(const Error& error) {
  std::string text = OneLine(error.text());
  if (text.empty()) text = "the capture failed";
  Line("ERROR " + text);
}

ToolLine ParseLine(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line.starts_with("PHASE ")) return PhaseLine{std::string(TrimSpace(line.substr(6)))};
  if (line.starts_with("PROGRESS ")) {
    std::string_view rest = line.substr(9);
    auto done = decimal(field(rest, 0));
    auto total = decimal(field(rest, 1));
    if (!done || !total || *total < 1) return {};
    return ProgressLine{.done = *done, .total = *total};
  }
  if (line.starts_with("OK "))
    return OkLine{.size = decimal(field(line, 1)).value_or(0),
                  .sha256 = std::string(field(line, 2))};
  if (line.starts_with("ERROR ")) return ErrorLine{std::string(TrimSpace(line.substr(6)))};
  return {};
}

}  // namespace bm::mrby
