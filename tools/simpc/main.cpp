// simpc: makes a simulated PC that outlives this process, for the demo and
// for trying the program by hand (src/winsys/sim.md).
//
//   simpc make DIR [--iso-gib N] [--stick-gb N] [--website URL --pin PIN]
//              [--release-key KEY] [--system-gib N [--written-gib N]]
//   simpc fat32 DIR LETTER
//   simpc disk DIR NUMBER --gib N [--serial TEXT]

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "release/key.h"
#include "testing/image_fixtures.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "testing/windows_iso.h"
#include "winsys/process.h"

namespace {

namespace fs = std::filesystem;
namespace sim = bm::winsys::sim;
using bm::testing::SimPC;

constexpr const char* kUsage =
    "usage: simpc make DIR [--iso-gib N] [--stick-gb N] [--website URL --pin PIN]\n"
    "                  [--release-key KEY] [--system-gib N [--written-gib N]]\n"
    "       simpc fat32 DIR LETTER\n"
    "       simpc disk DIR NUMBER --gib N [--serial TEXT]\n";

constexpr const char* kISO = "C:\\Users\\ada\\Downloads\\Win11_24H2_English_x64.iso";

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

// The website's address where the program's Linux build reads it; a key read
// later overrides an earlier one of the same name.
void writeWebsite(const SimPC& pc, const sim::Website& site) {
  fs::path file = pc.root() / "machine.json";
  std::string text = bm::testing::ReadFile(file);
  size_t end = text.rfind('}');
  if (end == std::string::npos) throw std::runtime_error("machine.json is not an object");
  text.insert(end, ",\n  \"website\": " + bm::json::Encode(site) + "\n");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!(out << text).flush()) throw std::runtime_error("cannot write " + file.string());
}

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Fills bytes with one of three kinds of disk content, each compressing as
// its kind does in real files: zeros, text-like words, or noise (already
// compressed files). seed varies the content from stretch to stretch.
void fillStretch(std::vector<char>& bytes, int kind, uint64_t seed) {
  bm::mrby::testimage::XorShift next(seed);
  if (kind == 0) {
    std::fill(bytes.begin(), bytes.end(), '\0');
  } else if (kind == 1) {
    static constexpr std::string_view kWords[] = {
        "the ",     "disk ",       "of ",      "Windows ", "file ",  "system ",  "user ",
        "folder ",  "and ",        "a ",       "to ",      "in ",    "setting ", "value ",
        "version ", "program ",    "data ",    "is ",      "for ",   "with ",    "update ",
        "driver ",  "log ",        "started ", "ended ",   "error ", "0x0000 ",  "2026-12-19 ",
        "service ", "network ",    "\r\n",     "name=",    "path=",  "C:\\",     "Users\\",
        "ada\\",    "Documents\\", "report ",  "page ",    "cache ", "window ",  "key "};
    size_t at = 0;
    while (at < bytes.size()) {
      std::string_view w = kWords[next() % std::size(kWords)];
      size_t n = std::min(w.size(), bytes.size() - at);
      std::copy_n(w.data(), n, bytes.data() + at);
      at += n;
    }
  } else {
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      uint64_t v = next();
      std::memcpy(bytes.data() + at, &v, 8);
    }
  }
}

// Writes `length` bytes at `offset` of the disk's data, in 64 MiB stretches
// spread evenly over [offset, offset + span) with holes (free space) between
// them, the stretches' kinds going zeros, text, noise in turn.
void writeStretches(std::fstream& data, int64_t offset, int64_t span, int64_t length,
                    uint64_t& seed) {
  constexpr int64_t kStretch = 64 * kMiB;
  const int64_t count = (length + kStretch - 1) / kStretch;
  if (count == 0) return;
  const int64_t step = span / count / kMiB * kMiB;
  std::vector<char> bytes;
  for (int64_t i = 0; i < count; i++) {
    bytes.resize(static_cast<size_t>(std::min(kStretch, length - i * kStretch)));
    fillStretch(bytes, static_cast<int>(seed % 3), seed);
    seed++;
    data.seekp(offset + i * step);
    if (!data.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      throw std::runtime_error("cannot write the system disk's data");
  }
}

// Makes disk 0 a system disk of `size` bytes that can be captured in a
// demo: a GPT laid out as Windows lays it out (EFI system partition,
// reserved, Windows, recovery) by sfdisk, `written` bytes of data on it
// (most in the Windows partition, the rest holes), and its volumes with the
// free space that those bytes leave, so that the PC's facts count them as
// used.
void systemDisk(SimPC& pc, int64_t size, int64_t written) {
  constexpr int64_t kSector = 512;
  constexpr int64_t kESP = 100 * kMiB, kMSR = 16 * kMiB, kRecovery = 600 * kMiB;
  constexpr int64_t kESPUsed = 8 * kMiB, kRecoveryUsed = 64 * kMiB;
  const int64_t windows_at = kMiB + kESP + kMSR;
  const int64_t windows_len = (size - windows_at - kRecovery - kMiB) / kMiB * kMiB;
  const int64_t recovery_at = windows_at + windows_len;
  const int64_t windows_used = written - kESPUsed - kRecoveryUsed;
  if (windows_len < kGiB || windows_used < 0 || windows_used > windows_len - kGiB / 2)
    throw std::runtime_error(fmt::format(
        "--written-gib must leave the system disk room: {} bytes written of {}", written, size));

  pc.AddDisk(0, {.Vendor = "",
                 .Product = "Samsung SSD 980 PRO 1TB",
                 .Serial = " S5GXNX0T123456 ",
                 .Bus = 17,
                 .Size = size,
                 .Sector = kSector,
                 .MBRSignature = 0});
  const fs::path data_path = pc.root() / "disks" / "0" / "data";
  auto sectors = [](int64_t bytes) { return bytes / kSector; };
  const std::string table = fmt::format(
      "label: gpt\n"
      "start={}, size={}, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system "
      "partition\"\n"
      "start={}, size={}, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name=\"Microsoft reserved "
      "partition\"\n"
      "start={}, size={}, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data "
      "partition\"\n"
      "start={}, size={}, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name=\"Basic data "
      "partition\", attrs=\"RequiredPartition,63\"\n",
      sectors(kMiB), sectors(kESP), sectors(kMiB + kESP), sectors(kMSR), sectors(windows_at),
      sectors(windows_len), sectors(recovery_at), sectors(kRecovery));
  bm::winsys::RunResult r = bm::winsys::Run(
      bm::Context::Background(),
      {.program = "/bin/sh",
       .args = {"-c", "printf '%s' \"$1\" | sfdisk -q \"$0\"", data_path.string(), table},
       .extra_env = std::nullopt,
       .hidden = false});
  if (!r.error.ok())
    throw std::runtime_error("sfdisk could not lay out the system disk: " + r.error.text() + "\n" +
                             r.err);

  std::fstream data(data_path, std::ios::in | std::ios::out | std::ios::binary);
  if (!data) throw std::runtime_error("cannot open " + data_path.string());
  uint64_t seed = 1;
  writeStretches(data, kMiB, kESP, kESPUsed, seed);
  writeStretches(data, windows_at, windows_len, windows_used, seed);
  writeStretches(data, recovery_at, kRecovery, kRecoveryUsed, seed);
  if (!data.flush()) throw std::runtime_error("cannot write " + data_path.string());

  auto volume = [](int n, std::string fs_name, std::string label, std::vector<std::string> paths,
                   int64_t at, int64_t length, int64_t used) {
    return sim::Volume{.GUID = fmt::format("\\\\?\\Volume{{6f1c2d3e-0000-4000-8000-{:012}}}\\", n),
                       .FS = std::move(fs_name),
                       .Label = std::move(label),
                       .Paths = std::move(paths),
                       .Extents = {{.Disk = 0, .Offset = at, .Length = length}},
                       .Total = length,
                       .Free = length - used,
                       .Image = ""};
  };
  const std::vector<sim::Volume> volumes = {
      volume(1, "FAT32", "SYSTEM", {}, kMiB, kESP, kESPUsed),
      volume(2, "NTFS", "Windows", {"C:\\"}, windows_at, windows_len, windows_used),
      volume(3, "NTFS", "Recovery", {}, recovery_at, kRecovery, kRecoveryUsed)};
  std::ofstream out(pc.root() / "volumes.json", std::ios::binary | std::ios::trunc);
  if (!(out << bm::json::EncodeIndent(volumes)).flush())
    throw std::runtime_error("cannot write volumes.json");
}

int make(const std::vector<std::string>& args) {
  if (args.empty()) throw std::runtime_error(kUsage);
  fs::path dir = args[0];
  int64_t iso_gib = 3, stick_gb = 16, system_gib = 0, written_gib = -1;
  sim::Website site;
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw std::runtime_error(kUsage);
    const std::string &key = args[i], &value = args[i + 1];
    if (key == "--iso-gib") {
      iso_gib = number(value, "ISO size");
    } else if (key == "--stick-gb") {
      stick_gb = number(value, "stick size");
    } else if (key == "--website") {
      site.Base = value;
    } else if (key == "--pin") {
      site.Pin = value;
    } else if (key == "--system-gib") {
      system_gib = number(value, "system disk size");
    } else if (key == "--written-gib") {
      written_gib = number(value, "written size");
    } else if (key == "--release-key") {
      // A key that the program would refuse is refused here, where it is typed.
      auto parsed = bm::release::ParsePublicKey(value);
      if (!parsed) throw std::runtime_error(parsed.error().text() + ": " + value);
      site.ReleaseKey = std::string(bm::TrimSpace(value));
    } else {
      throw std::runtime_error(kUsage);
    }
  }
  if (site.Base.empty() != site.Pin.empty())
    throw std::runtime_error("--website and --pin go together");
  if (written_gib > 0 && system_gib == 0)
    throw std::runtime_error("--written-gib needs --system-gib");
  if (fs::exists(dir) && !fs::is_empty(dir))
    throw std::runtime_error(dir.string() + " is not empty: a new PC needs a folder of its own");

  SimPC pc(dir);
  SimPC::MakeStandard(pc);
  if (system_gib > 0)
    systemDisk(pc, system_gib * kGiB, written_gib < 0 ? 2 * kGiB : written_gib * kGiB);
  std::vector<std::string> tools = {"powershell", "netsh", "diskpart", "dism", "wpeutil"};
  pc.InstallTool("netsh", "netsh.exe");
  pc.InstallTool("diskpart", "diskpart.exe");
  pc.InstallTool("dism", "dism.exe");
  pc.InstallTool("wpeutil", "wpeutil.exe");  // the stick's report starts Windows PE's network
  try {
    pc.InstallTool("shutdown", "shutdown.exe");
    tools.push_back("shutdown");
  } catch (const std::runtime_error&) {
    // Not built in this tree: the PC goes without it.
  }

  bm::testing::WindowsISO iso;
  iso.size = iso_gib * (int64_t{1} << 30);
  bm::testing::WriteWindowsISO(pc.Host(kISO), iso);

  bm::testing::USBStick stick;
  stick.size = stick_gb * 1000000000;
  pc.AddUSBStick(1, stick);

  fs::path program = fs::path(BM_BINARY_DIR) / "bin" / "brindlemoor";
  std::string program_note = "not built: " + program.string();
  if (fs::exists(program)) {
    fs::path target = pc.Host(pc.machine.Program);
    fs::create_directories(target.parent_path());
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    program_note = pc.machine.Program;
  }
  if (!site.Base.empty() || !site.ReleaseKey.empty()) writeWebsite(pc, site);

  std::string fakes;
  for (const auto& t : tools) fakes += (fakes.empty() ? "" : ", ") + t;
  fmt::print(
      "simulated PC in {}\n"
      "  Windows 11 Pro on C: (disk 0, NVMe, {}), user ada\n"
      "  tools: {}\n"
      "  Windows download: {} ({} GiB)\n"
      "  USB stick: disk 1, {} GB, {} {}\n"
      "  program: {}\n"
      "  website: {}\n"
      "  release key: {}\n"
      "run the program with BRINDLEMOOR_SIM={}\n",
      pc.root().string(),
      system_gib > 0
          ? fmt::format("{} GiB, {} GiB written", system_gib, written_gib < 0 ? 2 : written_gib)
          : "1 TB, nothing written",
      fakes, kISO, iso_gib, stick_gb, stick.vendor, stick.product, program_note,
      site.Base.empty() ? "the build's own" : site.Base + " (pin " + site.Pin + ")",
      site.ReleaseKey.empty() ? "the build's own" : site.ReleaseKey, pc.root().string());
  return 0;
}

int fat32(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1].size() != 1 ||
      !std::isalpha(static_cast<unsigned char>(args[1][0])))
    throw std::runtime_error(kUsage);
  if (!fs::exists(fs::path(args[0]) / "machine.json"))
    throw std::runtime_error(args[0] + " holds no simulated PC");
  SimPC pc(args[0]);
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
  if (word.empty() || word.size() > 2 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(word) > 63)
    throw std::runtime_error("bad disk number: " + word);
  const int n = std::stoi(word);
  if (fs::exists(pc.root() / "disks" / std::to_string(n)))
    throw std::runtime_error(fmt::format("the PC has a disk {} already", n));
  int64_t gib = 0;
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
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "make") return make({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "fat32") return fat32({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "disk") return disk({args.begin() + 1, args.end()});
    throw std::runtime_error(kUsage);
  } catch (const std::exception& e) {
    fmt::print(stderr, "simpc: {}", e.what());
    if (!std::string_view(e.what()).ends_with('\n')) fmt::print(stderr, "\n");
    return 2;
  }
}
