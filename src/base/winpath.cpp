/*
 * Splits, cleans and joins Windows paths purely as text, without asking the file system. Clean
 * does the main work: it sets the volume aside, resolves the remaining elements on a stack and
 * puts both together again; Join passes its result through it. VolumeName and Base return views
 * into their argument, so that text must outlive them.
 */
#include "base/winpath.h"

#include <vector>

namespace bm::winpath {

namespace {
bool sep(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string_view VolumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return p.substr(0, 2);
  // \\server\share
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !sep(p[n])) n++;
    // A server without a share name is no volume.
    if (n + 1 < p.size() && !sep(p[n + 1])) {
      size_t m = n + 1;
      while (m < p.size() && !sep(p[m])) m++;
      return p.substr(0, m);
    }
  }
  return {};
}

std::string Clean(std::string_view path) {
  std::string_view vol = VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  // "C:a" has a volume but no root, and stays relative.
  const bool rooted = !rest.empty() && sep(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && sep(rest[i])) i++;
    size_t start = i;
    while (i < rest.size() && !sep(rest[i])) i++;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(elem);
      continue;
    }
    parts.push_back(elem);
  }
  std::string out(vol);
  for (char& c : out)
    if (c == '/') c = '\\';
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '\\';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  // A doubled separator, as after "D:\Data\", is merged by Clean.
  std::string joined(a);
  joined += '\\';
  joined.append(b);
  return Clean(joined);
}

std::string_view Base(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace bm::winpath
