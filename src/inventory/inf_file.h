#pragma once
// A parsed INF file: its sections, each with its keys and its logical lines.
// Section names and keys are compared without regard to case, as Windows
// reads INF files, so both are kept in lower case.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bm::inventory {

// No physical line may be longer than this with its line feed, and no
// expanded value longer than this.
inline constexpr size_t kMaxLine = 1 << 20;

struct infFile {
  // Section -> key -> value; the first value of a key in the file wins.
  std::map<std::string, std::map<std::string, std::string>> kv;
  // Section -> every non-empty logical line, in file order.
  std::map<std::string, std::vector<std::string>> lines;

  // value with each %name% replaced by its string ("%%" is one percent sign,
  // an unknown name nothing), trimmed of double quotes and white space.
  std::string expand(std::string_view value) const;
  // The string named key (lower case): from [Strings], else [Strings.0409],
  // else any other [Strings.*] section; empty when none holds it.
  std::string_view lookup(const std::string& key) const;

 private:
  friend infFile parseINF(std::string_view text);
  // The keys of the [Strings.*] sections other than 0409, the first section
  // by name winning, so that a lookup need not visit each of them.
  std::map<std::string, std::string> localized_;
};

// Reading stops, keeping what came before, at the first physical line that
// does not fit in kMaxLine bytes with its line feed.
infFile parseINF(std::string_view text);

// The comma-separated items of text, trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view text);

}  // namespace bm::inventory
