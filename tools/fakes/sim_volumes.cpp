#include "sim_volumes.h"

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"

namespace bm::fakes {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

std::vector<sim::Volume> LoadVolumes() {
  auto list = sim::Read<std::vector<sim::Volume>>("volumes.json");
  return list ? *list : std::vector<sim::Volume>{};
}

bool SaveVolumes(const std::vector<sim::Volume>& list) {
  std::ofstream out(sim::Root() / "volumes.json", std::ios::binary | std::ios::trunc);
  out << json::EncodeIndent(list);
  return static_cast<bool>(out.flush());
}

std::string DriveLetter(const sim::Volume& v) {
  for (const auto& p : v.Paths)
    if (p.size() == 3 && p[1] == ':') return p.substr(0, 1);
  return "";
}

std::optional<char> FreeLetter(const std::vector<sim::Volume>& list) {
  for (char l = 'D'; l <= 'Z'; l++) {
    bool used = fs::exists(sim::Root() / "drives" / std::string(1, l));
    for (const auto& v : list) used = used || EqualFold(DriveLetter(v), std::string(1, l));
    if (!used) return l;
  }
  return std::nullopt;
}

}  // namespace bm::fakes
