#include "inventory/inf.h"

#include <vector>

#include "base/text.h"
#include "inventory/decode.h"
#include "inventory/inf_file.h"

namespace bm::inventory {

namespace {

std::string versionValue(const infFile& f, const std::string& key) {
  auto section = f.kv.find("version");
  if (section == f.kv.end()) return "";
  auto value = section->second.find(key);
  return value == section->second.end() ? "" : f.expand(value->second);
}

// The name of the first device listed: each [Manufacturer] line names a
// models section and its target decorations; the decorated sections are
// tried before the plain one.
std::string firstDevice(const infFile& f) {
  auto manufacturers = f.lines.find("manufacturer");
  if (manufacturers == f.lines.end()) return "";
  // The first line with "=" of each section tried, so that many lines naming
  // the same sections cost one look each.
  std::map<std::string, const std::string*> firstKey;
  auto deviceLine = [&](const std::string& name) -> const std::string* {
    auto [it, fresh] = firstKey.try_emplace(name, nullptr);
    if (!fresh) return it->second;
    if (auto s = f.lines.find(name); s != f.lines.end())
      for (const std::string& line : s->second)
        if (line.find('=') != line.npos) return it->second = &line;
    return nullptr;
  };
  for (const std::string& line : manufacturers->second) {
    size_t eq = line.find('=');
    if (eq == line.npos) continue;
    std::vector<std::string> items = splitList(std::string_view(line).substr(eq + 1));
    if (items.empty()) continue;
    std::string base = ToLower(items[0]);
    std::vector<std::string> sections;
    for (size_t i = 1; i < items.size(); i++) sections.push_back(base + "." + ToLower(items[i]));
    sections.push_back(base);
    for (const std::string& name : sections)
      if (const std::string* device = deviceLine(name))
        return f.expand(std::string_view(*device).substr(0, device->find('=')));
  }
  return "";
}

}  // namespace

INFSummary ParseINF(std::string_view bytes) {
  infFile f = parseINF(decodeText(bytes));
  INFSummary s;
  s.Class = versionValue(f, "class");
  s.Provider = versionValue(f, "provider");
  std::string driverVer = versionValue(f, "driverver");
  if (size_t comma = driverVer.find(','); comma != driverVer.npos) {
    s.Date = TrimSpace(std::string_view(driverVer).substr(0, comma));
    s.Version = TrimSpace(std::string_view(driverVer).substr(comma + 1));
  } else {
    s.Date = TrimSpace(driverVer);
  }
  s.Device = firstDevice(f);
  return s;
}

}  // namespace bm::inventory
