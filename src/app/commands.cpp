/*
 * Turns command-line words into a call of one console command. runCommand normalises the first
 * word, compares it with the known names and checks how many words follow before it calls the
 * matching function in Commands. An unknown or absent word gives nullopt, while a known command
 * with the wrong number of words gives kUsageExit and calls nothing.
 */
#include "app/commands.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace bm::app {

std::string normalizeCommand(const std::string& word) {
  size_t start = word.find_first_not_of("-/");
  // A word made only of "-" and "/" has no start, and substr(npos) would throw, so it becomes the
  // empty string, which matches no command.
  return ToLower(start == std::string::npos ? std::string() : word.substr(start));
}

std::optional<long long> parseDecimal(const std::string& text) {
  std::string_view s = text;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a leading "-" but no "+", so the plus is stripped by hand; without this check
  // "+-3" would then parse as -3.
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Seconds as a duration; a count too large for the duration saturates
// rather than wrapping into a wrong (possibly negative) wait.
std::chrono::nanoseconds seconds(long long n) {
  // The largest whole second count that fits is 9223372036, so 9223372037 already saturates.
  constexpr long long kMax = std::numeric_limits<long long>::max() / 1000000000LL;
  if (n > kMax) return std::chrono::nanoseconds::max();
  if (n < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(n);
}

}  // namespace

std::optional<int> runCommand(std::span<const std::string> args, const Commands& c) {
  if (args.empty()) return std::nullopt;
  const std::string word = normalizeCommand(args[0]);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const size_t n = rest.size();
  if (word == "pe-disk") return n == 2 ? c.peDisk(rest[0], rest[1]) : kUsageExit;
  if (word == "pe-report") {
    if (n != 3 && n != 4) return kUsageExit;
    // Seconds that do not parse count as 0 and the command still runs, unlike a bad disk number in
    // pe-restore, which ends in kUsageExit.
    return c.peReport(rest[0], rest[1], seconds(parseDecimal(rest[2]).value_or(0)),
                      n == 4 ? rest[3] : std::string());
  }
  if (word == "pe-newdisk") return n == 3 ? c.peNewDisk(rest[0], rest[1], rest[2]) : kUsageExit;
  if (word == "pe-hasbackup") return n == 2 ? c.peHasBackup(rest[0], rest[1]) : kUsageExit;
  if (word == "pe-restore") {
    if (n != 3) return kUsageExit;
    auto disk = parseDecimal(rest[1]);
    // Checked before the cast, since 4294967299 narrowed to a 32-bit int would become disk 3.
    if (!disk || *disk < std::numeric_limits<int>::min() || *disk > std::numeric_limits<int>::max())
      return kUsageExit;
    return c.peRestore(rest[0], static_cast<int>(*disk), rest[2]);
  }
  if (word == "usbtest") return c.usbTest(rest);
  return std::nullopt;
}

}  // namespace bm::app
