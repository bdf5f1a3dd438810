// simpc: makes a simulated PC that outlives this process, for the demo and
// for trying the program by hand (src/winsys/sim/sim.md).
//
//   simpc make DIR [--iso-gib N] [--medium-image | --large-image] [--stick-gb N]
//              [--stick-holds-gb N] [--website URL --pin PIN]
//              [--release-key KEY] [--system-gib N [--written-gib N] [--sample FILE]]
//   simpc fat32 DIR LETTER
//   simpc disk DIR NUMBER --gib N [--serial TEXT]

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "release/key.h"
#include "testing/sim_pc.h"
#include "testing/system_disk.h"
#include "testing/temp_dir.h"
#include "testing/windows_iso.h"

namespace {

namespace fs = std::filesystem;
namespace sim = bm::winsys::sim;
using bm::testing::SimPC;

constexpr const char* kUsage =
    "usage: simpc make DIR [--iso-gib N] [--medium-image | --large-image] [--stick-gb N]\n"
    "                  [--stick-holds-gb N] [--website URL --pin PIN]\n"
    "                  [--release-key KEY] [--system-gib N [--written-gib N] [--sample FILE]]\n"
    "       simpc fat32 DIR LETTER\n"
    "       simpc disk DIR NUMBER --gib N [--serial TEXT]\n";

// A path inside the simulated PC; pc.Host turns it into the real path where the file is written.
constexpr const char* kISO = "C:\\Users\\ada\\Downloads\\Win11_24H2_English_x64.iso";

// Accepts a positive whole number and nothing after it. For "12x" stoll uses 2 of 3 characters, so
// the text is refused. Where stoll throws, as on letters, an empty text or a value too large, n is
// still -1 and is refused by the same test; zero fails it too.
int64_t number(const std::string& text, const char* what) {
  size_t used = 0;
  int64_t n = -1;
  try {
    n = std::stoll(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || n <= 0)
    throw std::runtime_error(fmt::format("bad {}: {}", what, text));
  return n;
}

// A size in GiB that may have a fraction (1.5), above zero.
double decimal(const std::string& text, const char* what) {
  size_t used = 0;
  double n = -1;
  try {
    n = std::stod(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || !(n > 0) || n > 1 << 20)
    throw std::runtime_error(fmt::format("bad {}: {}", what, text));
  return n;
}

// The website's address where the program's Linux build reads it; a key read
// later overrides an earlier one of the same name.
void writeWebsite(const SimPC& pc, const sim::Website& site) {
  fs::path file = pc.root() / "machine.json";
  std::string text = bm::testing::ReadFile(file);
  // The last closing brace ends the outermost object, so text put before it becomes a further
  // member. The inserted text starts with a comma and therefore needs at least one member already
  // there.
  size_t end = text.rfind('}');
  if (end == std::string::npos) throw std::runtime_error("machine.json is not an object");
  text.insert(end, ",\n  \"website\": " + bm::json::Encode(site) + "\n");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Flushing inside the condition brings out a write error that the buffer would otherwise hold
  // back until the file is closed.
  if (!(out << text).flush()) throw std::runtime_error("cannot write " + file.string());
}

constexpr int64_t kGiB = int64_t{1} << 30;

// What simpc make was asked for.
struct MakeOptions {
  fs::path dir;
  int64_t iso_gib = 3, stick_gb = 16, system_gib = 0;
  double written_gib = -1;
  int64_t stick_holds_gib = 0;  // a stick that lies keeps only this much
  fs::path sample;
  bm::testing::InstallSize install = bm::testing::InstallSize::Standard;
  sim::Website site;
};

// make's arguments, checked; throws the usage or what is wrong with them.
MakeOptions makeOptions(const std::vector<std::string>& args) {
  if (args.empty()) throw std::runtime_error(kUsage);
  MakeOptions o;
  o.dir = args[0];
  for (size_t i = 1; i < args.size(); i += 2) {
    // Switches, without a value.
    if (args[i] == "--medium-image" || args[i] == "--large-image") {
      o.install = args[i] == "--large-image" ? bm::testing::InstallSize::Large
                                             : bm::testing::InstallSize::Medium;
      i--;
      continue;
    }
    if (i + 1 >= args.size()) throw std::runtime_error(kUsage);
    const std::string &key = args[i], &value = args[i + 1];
    if (key == "--iso-gib") {
      o.iso_gib = number(value, "ISO size");
    } else if (key == "--stick-gb") {
      o.stick_gb = number(value, "stick size");
    } else if (key == "--stick-holds-gb") {
      o.stick_holds_gib = number(value, "size the stick holds");
    } else if (key == "--website") {
      o.site.Base = value;
    } else if (key == "--pin") {
      o.site.Pin = value;
    } else if (key == "--system-gib") {
      o.system_gib = number(value, "system disk size");
    } else if (key == "--written-gib") {
      o.written_gib = decimal(value, "written size");
    } else if (key == "--sample") {
      o.sample = fs::absolute(value);
      if (!fs::is_regular_file(o.sample)) throw std::runtime_error("no such file: " + value);
    } else if (key == "--release-key") {
      // A key that the program would refuse is refused here, where it is typed.
      auto parsed = bm::release::ParsePublicKey(value);
      if (!parsed) throw std::runtime_error(parsed.error().text() + ": " + value);
      o.site.ReleaseKey = std::string(bm::TrimSpace(value));
    } else {
      throw std::runtime_error(kUsage);
    }
  }
  if (o.site.Base.empty() != o.site.Pin.empty())
    throw std::runtime_error("--website and --pin go together");
  if ((o.written_gib > 0 || !o.sample.empty()) && o.system_gib == 0)
    throw std::runtime_error("--written-gib and --sample need --system-gib");
  if (fs::exists(o.dir) && !fs::is_empty(o.dir))
    throw std::runtime_error(o.dir.string() + " is not empty: a new PC needs a folder of its own");

  return o;
}

int make(const std::vector<std::string>& args) {
  const MakeOptions o = makeOptions(args);
  SimPC pc(o.dir);
  SimPC::MakeStandard(pc);
  if (o.system_gib > 0) {
    bm::testing::SystemDisk disk;
    disk.size = o.system_gib * kGiB;
    disk.written = o.written_gib < 0 ? 2 * kGiB : std::llround(o.written_gib * kGiB);
    disk.sample = o.sample;
    if (bm::Error e = bm::testing::MakeSystemDisk(pc, disk))
      throw std::runtime_error("the system disk cannot be made: " + e.text());
  }
  std::vector<std::string> tools = {"powershell", "netsh", "diskpart", "dism", "wpeutil", "icacls"};
  pc.InstallTool("netsh", "netsh.exe");
  pc.InstallTool("diskpart", "diskpart.exe");
  pc.InstallTool("dism", "dism.exe");
  pc.InstallTool("wpeutil", "wpeutil.exe");  // the stick's report starts Windows PE's network
  pc.InstallTool("icacls", "icacls.exe");    // the old files are made readable for the new users
  try {
    pc.InstallTool("shutdown", "shutdown.exe");
    tools.push_back("shutdown");
  } catch (const std::runtime_error&) {
    // Not built in this tree: the PC goes without it.
  }

  bm::testing::WindowsISO iso;
  iso.size = o.iso_gib * kGiB;
  iso.installSize = o.install;
  bm::testing::WriteWindowsISO(pc.Host(kISO), iso);
  const int64_t iso_size = static_cast<int64_t>(fs::file_size(pc.Host(kISO)));

  bm::testing::USBStick stick;
  stick.size = o.stick_gb * 1000000000;
  // In GB as the program prints sizes (2^30 bytes), as a lying stick's flash comes.
  stick.holds = o.stick_holds_gib * kGiB;
  if (stick.holds >= stick.size)
    throw std::runtime_error("--stick-holds-gb must be below the stick's size");
  pc.AddUSBStick(1, stick);

  fs::path program = fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor";
  std::string program_note = "not built: " + program.string();
  if (fs::exists(program)) {
    fs::path target = pc.Host(pc.machine.Program);
    fs::create_directories(target.parent_path());
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    program_note = pc.machine.Program;
  }
  if (!o.site.Base.empty() || !o.site.ReleaseKey.empty()) writeWebsite(pc, o.site);

  std::string fakes;
  for (const auto& t : tools) fakes += (fakes.empty() ? "" : ", ") + t;
  fmt::print(
      "simulated PC in {}\n"
      "  Windows 11 Pro on C: (disk 0, NVMe, {}), user ada{}\n"
      "  tools: {}\n"
      "  Windows download: {} ({:.1f} GiB, its install.wim {})\n"
      "  USB stick: disk 1, {} GB, {} {}{}\n"
      "  program: {}\n"
      "  website: {}\n"
      "  release key: {}\n"
      "run the program with BRINDLEMOOR_SIM={}\n",
      pc.root().string(),
      o.system_gib > 0 ? fmt::format("{} GiB, {} GiB written", o.system_gib,
                                     o.written_gib < 0 ? 2 : o.written_gib)
                       : "1 TB, nothing written",
      o.sample.empty() ? "" : ", her Documents holding " + o.sample.filename().string(), fakes,
      kISO, static_cast<double>(iso_size) / kGiB,
      o.install == bm::testing::InstallSize::Large    ? "above 4 GiB, uncompressed"
      : o.install == bm::testing::InstallSize::Medium ? "of about 2.8 GiB, uncompressed"
                                                      : "of some tens of MB",
      o.stick_gb, stick.vendor, stick.product,
      stick.holds == 0 ? ""
                       : fmt::format(", keeping only {} GB (2^30 bytes): its bytes wrap there",
                                     o.stick_holds_gib),
      program_note,
      o.site.Base.empty() ? "the build's own" : o.site.Base + " (pin " + o.site.Pin + ")",
      o.site.ReleaseKey.empty() ? "the build's own" : o.site.ReleaseKey, pc.root().string());
  return 0;
}

// Looks for the volume with the given drive letter and copies its files into the FAT32 of the disk
// that holds the volume's first extent. The letter may be typed in either case. A failed copy
// prints its own message and returns 1, while wrong arguments or an unknown letter throw, which
// main turns into 2.
int fat32(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1].size() != 1 ||
      !std::isalpha(static_cast<unsigned char>(args[1][0])))
    throw std::runtime_error(kUsage);
  // Checked first because make starts a new PC with the same constructor; here the folder must
  // already hold one.
  if (!fs::exists(fs::path(args[0]) / "machine.json"))
    throw std::runtime_error(args[0] + " holds no simulated PC");
  SimPC pc(args[0]);
  // The cast matters: toupper is undefined for negative values, which a plain char can have.
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(args[1][0])));
  for (const sim::Volume& v : pc.Volumes())
    for (const std::string& p : v.Paths)
      if (p == std::string(1, letter) + ":\\" && !v.Extents.empty()) {
        if (bm::Error e = pc.SyncStickFAT32(static_cast<int>(v.Extents[0].Disk), letter)) {
          fmt::print(stderr, "simpc: {}\n", e.text());
          return 1;
        }
        fmt::print("{}: copied into the FAT32 of disk {}; fsck.fat -n found nothing wrong\n",
                   letter, v.Extents[0].Disk);
        return 0;
      }
  throw std::runtime_error(fmt::format("no volume has the drive letter {}", letter));
}

// Plugs an empty internal disk into a kept PC, as a replacement disk would
// be: nothing written, no volumes.
int disk(const std::vector<std::string>& args) {
  if (args.size() < 2) throw std::runtime_error(kUsage);
  if (!fs::exists(fs::path(args[0]) / "machine.json"))
    throw std::runtime_error(args[0] + " holds no simulated PC");
  SimPC pc(args[0]);
  // Disk 0 too: a swapped system disk is the PC's disk 0 again.
  const std::string& word = args[1];
  // At most two characters, all digits, so stoi can neither throw nor overflow. The range is 0 to
  // 63: "64" is refused and "07" means disk 7.
  if (word.empty() || word.size() > 2 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(word) > 63)
    throw std::runtime_error("bad disk number: " + word);
  const int n = std::stoi(word);
  // A number counts as taken when the PC's folder has an entry for it under disks.
  if (fs::exists(pc.root() / "disks" / std::to_string(n)))
    throw std::runtime_error(fmt::format("the PC has a disk {} already", n));
  int64_t gib = 0;
  // Disk 3 gets DEMO0003 unless --serial replaces it.
  std::string serial = fmt::format("DEMO{:04}", n);
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw std::runtime_error(kUsage);
    if (args[i] == "--gib") {
      gib = number(args[i + 1], "disk size");
    } else if (args[i] == "--serial") {
      serial = args[i + 1];
    } else {
      throw std::runtime_error(kUsage);
    }
  }
  // number never returns 0, so gib is still 0 only when --gib was not given; that option is
  // required.
  if (gib == 0) throw std::runtime_error(kUsage);
  pc.AddDisk(n, {.Vendor = "",
                 .Product = "WD Blue SN580 NVMe",
                 .Serial = serial,
                 .Bus = 17,
                 .Size = gib * kGiB,
                 .Sector = 512,
                 .MBRSignature = 0});
  fmt::print("disk {}: {} GiB, serial {}, nothing on it\n", n, gib, serial);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so args[0] is the command and its handler receives only the words
  // after it.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "make") return make({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "fat32") return fat32({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "disk") return disk({args.begin() + 1, args.end()});
    throw std::runtime_error(kUsage);
  } catch (const std::exception& e) {
    fmt::print(stderr, "simpc: {}", e.what());
    // Adds the newline that most messages lack; the usage text brings its own.
    if (!std::string_view(e.what()).ends_with('\n')) fmt::print(stderr, "\n");
    // Any exception ends with 2, whether the command line was wrong or the work failed.
    return 2;
  }
}
