/*
 * Turns decoded INF text into maps of sections, and answers string references from them. parseINF
 * cuts the text into physical lines, joins continued ones and files each logical line under the
 * current section, both whole and, if it has "=", as a key and value. It then gathers the
 * localized strings, so that expand, which calls lookup for each %name%, needs no further
 * preparation. Values are stored unexpanded, because a [Strings] section may come after the lines
 * that use it.
 */
#include "inventory/inf_file.h"

#include "base/text.h"

namespace bm::inventory {

namespace {

// A semicolon starts a comment unless it stands between double quotes.
std::string_view stripComment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Strips every quote at either end, not just one pair, so ""x"" gives x.
std::string_view trimQuotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

}  // namespace

infFile parseINF(std::string_view text) {
  infFile f;
  std::string section;  // empty before the first section and in a nameless one
  auto logical = [&](std::string_view line) {
    if (line.empty()) return;
    // A header without its closing bracket is an ordinary line of the section before it.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = ToLower(TrimSpace(line.substr(1, line.size() - 2)));
      if (!section.empty()) {
        // Indexing creates the entries, so a section without lines is still present in both maps;
        // a repeated header just continues its section.
        f.kv[section];
        f.lines[section];
      }
    } else if (!section.empty()) {
      f.lines[section].emplace_back(line);
      if (size_t eq = line.find('='); eq != line.npos)
        f.kv[section].try_emplace(ToLower(TrimSpace(line.substr(0, eq))),
                                  TrimSpace(line.substr(eq + 1)));
    }
  };
  std::string pending;  // a logical line continued with a backslash
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The one added is the line feed, counted even for a last line that has none. A carriage
    // return is still part of line here and counts too.
    if (line.size() + 1 > kMaxLine) break;
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = TrimSpace(stripComment(line));
    // Checked after the comment is gone, so a backslash followed by a comment still continues the
    // line.
    if (line.ends_with('\\')) {
      pending.append(line.substr(0, line.size() - 1));
      continue;
    }
    // An empty line completes a pending one. If the text ends while a line is pending, that line
    // is never filed.
    if (pending.empty()) {
      logical(line);
    } else {
      pending.append(line);
      logical(TrimSpace(pending));
      pending.clear();
    }
  }

  // The map is sorted, so all names starting with "strings." lie together from here on and the
  // first other name ends the scan.
  for (auto it = f.kv.lower_bound("strings."); it != f.kv.end(); ++it) {
    if (!it->first.starts_with("strings.")) break;
    if (it->first == "strings.0409") continue;
    for (const auto& [key, value] : it->second) f.localized_.try_emplace(key, value);
  }
  return f;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == text.npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// The view points into this object's maps, so it must not outlive them or a change to the entry.
std::string_view infFile::lookup(const std::string& key) const {
  for (const char* section : {"strings", "strings.0409"}) {
    auto s = kv.find(section);
    if (s == kv.end()) continue;
    if (auto v = s->second.find(key); v != s->second.end()) return v->second;
  }
  auto v = localized_.find(key);
  return v == localized_.end() ? std::string_view() : std::string_view(v->second);
}

std::string infFile::expand(std::string_view value) const {
  std::string out;
  // A value may name one long string many times over; keep the result as
  // short as a line.
  auto append = [&](std::string_view s) {
    // out never exceeds kMaxLine, so the subtraction cannot wrap. A false return tells the loop
    // that the result is full.
    out.append(s.substr(0, kMaxLine - out.size()));
    return out.size() < kMaxLine;
  };
  std::string_view s = TrimSpace(value);
  while (!s.empty()) {
    size_t open = s.find('%');
    size_t close = open == s.npos ? s.npos : s.find('%', open + 1);
    if (close == s.npos) {
      append(s);
      break;
    }
    // Replacements go straight to out and are not scanned again. With A = x, "100%% %a%%%" appends
    // "100", "%", " ", "x" and "%", giving "100% x%".
    std::string_view name = s.substr(open + 1, close - open - 1);
    if (!append(s.substr(0, open)) ||
        !append(name.empty() ? "%" : trimQuotes(lookup(ToLower(name)))))
      break;
    s.remove_prefix(close + 1);
  }
  return std::string(TrimSpace(trimQuotes(out)));
}

}  // namespace bm::inventory
