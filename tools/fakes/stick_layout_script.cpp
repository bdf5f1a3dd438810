// The stick-layout script on the simulated PC: for each volume labelled
// BRINDLEMOOR on a USB disk (bus 7) partitioned MBR, the disk's signature and
// the primary partition under the volume, read from the disk's own bytes (its
// MBR, as a partitioning tool wrote it). A disk with a protective MBR is GPT
// and is passed over, as is one with no MBR at all. Wine has no storage
// cmdlets, so the Windows build refuses.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/stick/restart_script.h"
#include "base/endian.h"
#include "base/text.h"
#include "known_scripts.h"
#include "winsys/sim/sim.h"

namespace bm::fakes {

namespace {

#ifndef _WIN32

namespace sim = winsys::sim;

constexpr int64_t kUSBBus = 7;
constexpr uint8_t kProtectiveMBR = 0xEE;

// What the script prints for one volume, or nothing when it prints nothing;
// an error text when the simulated PC does not hold together.
struct Found {
  std::optional<std::string> line;
  std::string error;
};
Found nothing() { return {.line = std::nullopt, .error = ""}; }
Found broken(std::string error) { return {.line = std::nullopt, .error = std::move(error)}; }

Found stickLine(const sim::Volume& v) {
  if (v.Extents.size() != 1) return nothing();  // a spanned volume lies on no single partition
  const sim::Extent& x = v.Extents.front();
  std::string dir = "disks/" + std::to_string(x.Disk);
  auto disk = sim::Read<sim::Disk>(dir + "/disk.json");
  if (!disk) return broken("disk " + std::to_string(x.Disk) + ": " + disk.error().text());
  if (disk->Bus != kUSBBus) return nothing();
  std::ifstream in(sim::Root() / dir / "data", std::ios::binary);
  std::string mbr(512, '\0');
  if (!in.read(mbr.data(), static_cast<std::streamsize>(mbr.size())))
    return broken("disk " + std::to_string(x.Disk) + ": cannot read its first sector");
  if (le::Load<uint16_t>(mbr, 510) != 0xAA55) return nothing();  // raw: no partition style
  // The table counts in the disk's sectors; a device that reports none is
  // shown as it reports, to the program's doubt.
  const int64_t sector = disk->Sector > 0 ? disk->Sector : 512;
  for (int i = 0; i < 4; i++) {
    std::string_view entry = std::string_view(mbr).substr(446 + 16 * i, 16);
    auto type = static_cast<uint8_t>(entry[4]);
    if (type == kProtectiveMBR) return nothing();
    int64_t start = le::Load<uint32_t>(entry, 8) * sector;
    int64_t size = le::Load<uint32_t>(entry, 12) * sector;
    if (type == 0 || start != x.Offset || size != x.Length) continue;
    std::string line = "stick " + std::to_string(le::Load<uint32_t>(mbr, 440)) + " " +
                       std::to_string(i + 1) + " " + std::to_string(start) + " " +
                       std::to_string(size) + " " + std::to_string(disk->Sector);
    return {.line = std::move(line), .error = ""};
  }
  return broken("volume " + v.GUID + ": no partition of disk " + std::to_string(x.Disk) +
                " lies under it");
}

int answer() {
  // A PC without volumes.json has no volumes: the script prints nothing.
  std::vector<sim::Volume> volumes;
  if (!sim::Root().empty() && std::filesystem::exists(sim::Root() / "volumes.json")) {
    auto list = sim::Read<std::vector<sim::Volume>>("volumes.json");
    if (!list) return ScriptFailure("volumes.json: " + list.error().text());
    volumes = std::move(*list);
  }
  std::string out;
  for (const sim::Volume& v : volumes) {
    if (!EqualFold(v.Label, "BRINDLEMOOR")) continue;  // the label filter ignores case
    Found f = stickLine(v);
    if (!f.error.empty()) return ScriptFailure(f.error);
    if (f.line) out += *f.line + "\r\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

#endif

}  // namespace

std::optional<int> AnswerStickLayoutScript(std::string_view script) {
  if (script != app::kStickLayoutScript) return std::nullopt;
#ifdef _WIN32
  return ScriptFailure("Wine has no storage cmdlets to show the stick's partitions");
#else
  return answer();
#endif
}

}  // namespace bm::fakes
