// A stand-in for diskpart.exe, started as "diskpart /s <script>". It runs the
// commands of the program's stick scripts on a disk of the simulated PC:
//
//   select disk N, clean, convert mbr, create partition primary [size=MiB],
//   format quick fs=fat32|ntfs [label=L], active, assign
//
// The disk gets real bytes (an MBR, and file systems made by Debian's
// mkfs.fat and mkntfs) so that Debian's tools can check it, and volumes.json
// gets the volumes Windows would mount. A line it does not know ends the
// script with exit code 1; a known command that fails ends it with the code
// diskpart documents (3 script unreadable, 4 a service failed, 5 nothing or
// something invalid selected). Wine has no disks to lay out: the Windows build
// refuses every script.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/endian.h"
#include "base/guid.h"
#include "base/json.h"
#include "base/text.h"
#include "sim_volumes.h"
#include "testing/format_volume.h"
#include "winsys/env.h"
#include "winsys/file.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"
#include "winsys/sim/volume_rules.h"
#endif

namespace {

void write(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

#ifndef _WIN32

namespace fs = std::filesystem;
namespace sim = bm::winsys::sim;

constexpr int64_t kMiB = 1048576;

// diskpart's documented exit codes, and the fakes' refusal of the unknown.
constexpr int kUnknown = 1;
constexpr int kNoScript = 3;
constexpr int kServiceFailed = 4;
constexpr int kBadSelection = 5;

// One message, as diskpart sets them apart.
void say(std::string_view text) { write(stdout, std::string(text) + "\r\n\r\n"); }

struct Outcome {
  int code = 0;
  std::string text;
};

Outcome done(std::string text) { return {0, std::move(text)}; }
Outcome serviceError(std::string_view text) {
  return {kServiceFailed, "Virtual Disk Service error:\r\n" + std::string(text)};
}

// An open data file of a disk, closed on every way out.
class Fd {
 public:
  explicit Fd(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool WriteAt(std::string_view bytes, int64_t at) const {
    return ::pwrite(fd_, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }
  std::string ReadAt(size_t n, int64_t at) const {
    std::string buf(n, '\0');
    ssize_t got = ::pread(fd_, buf.data(), n, at);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
  }
  // Leaves the range reading as zeros without storing it.
  bool PunchHole(int64_t at, int64_t length) const {
    return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length) == 0;
  }

 private:
  int fd_;
};

struct Partition {
  int64_t start = 0;  // bytes
  int64_t length = 0;
  uint8_t type = 0;
  bool active = false;
  std::string fs;  // set by a format of this script
  std::string label;
};

enum class Style { Raw, MBR, GPT };

struct Disk {
  int number = 0;
  sim::Disk info;
  fs::path dir;
  Style style = Style::Raw;
  uint32_t signature = 0;  // the MBR's, as on the disk
  std::vector<Partition> parts;

  fs::path data() const { return dir / "data"; }
  int64_t sector() const { return info.Sector > 0 ? info.Sector : 512; }
};

// A partition table entry's CHS address, as tools write it for a disk of 255
// heads and 63 sectors per track (the largest address past its reach).
void storeCHS(std::string& mbr, size_t at, int64_t lba) {
  int64_t c = lba / (255 * 63), h = lba / 63 % 255, s = lba % 63 + 1;
  if (c > 1023) c = 1023, h = 254, s = 63;
  mbr[at] = static_cast<char>(h);
  mbr[at + 1] = static_cast<char>(s | (c >> 2 & 0xC0));
  mbr[at + 2] = static_cast<char>(c & 0xFF);
}

bool writeTable(const Disk& d) {
  std::string mbr(512, '\0');
  bm::le::Store<uint32_t>(mbr, 440, d.signature);
  for (size_t i = 0; i < d.parts.size(); i++) {
    const Partition& p = d.parts[i];
    size_t at = 446 + 16 * i;
    int64_t first = p.start / d.sector(), count = p.length / d.sector();
    mbr[at] = p.active ? '\x80' : '\0';
    storeCHS(mbr, at + 1, first);
    mbr[at + 4] = static_cast<char>(p.type);
    storeCHS(mbr, at + 5, first + count - 1);
    bm::le::Store<uint32_t>(mbr, at + 8, static_cast<uint32_t>(first));
    bm::le::Store<uint32_t>(mbr, at + 12, static_cast<uint32_t>(count));
  }
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  Fd fd(d.data());
  return fd.ok() && fd.WriteAt(mbr, 0);
}

// The layout already on the disk, as Windows finds it when the disk is selected.
void readTable(Disk& d) {
  Fd fd(d.data());
  std::string mbr = fd.ok() ? fd.ReadAt(512, 0) : "";
  if (mbr.size() < 512 || mbr.substr(510) != "\x55\xAA") return;
  d.style = Style::MBR;
  d.signature = bm::le::Load<uint32_t>(mbr, 440);
  for (size_t i = 0; i < 4; i++) {
    size_t at = 446 + 16 * i;
    auto type = static_cast<uint8_t>(mbr[at + 4]);
    if (type == 0) continue;
    if (type == 0xEE) d.style = Style::GPT;
    d.parts.push_back({.start = bm::le::Load<uint32_t>(mbr, at + 8) * d.sector(),
                       .length = bm::le::Load<uint32_t>(mbr, at + 12) * d.sector(),
                       .type = type,
                       .active = mbr[at] == '\x80',
                       .fs = "",
                       .label = ""});
  }
}

struct Session {
  std::optional<Disk> disk;
  int partition = -1;  // index into disk->parts; -1 when none is selected

  Partition* selected() {
    if (!disk || partition < 0) return nullptr;
    return &disk->parts[static_cast<size_t>(partition)];
  }
};

Outcome selectDisk(Session& s, std::string_view number) {
  if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != number.npos)
    return {kUnknown, ""};
  int n = std::stoi(std::string(number));
  Disk d{.number = n,
         .info = {},
         .dir = sim::Root() / "disks" / std::to_string(n),
         .style = Style::Raw,
         .signature = 0,
         .parts = {}};
  auto info = sim::Read<sim::Disk>("disks/" + std::to_string(d.number) + "/disk.json");
  if (!info || !fs::exists(d.data()))
    return {kBadSelection,
            "The disk you specified is not valid.\r\n\r\nThere is no disk selected."};
  d.info = *info;
  readTable(d);
  s.disk = std::move(d);
  s.partition = -1;
  return done("Disk " + std::to_string(s.disk->number) + " is now the selected disk.");
}

Outcome noDisk() {
  return {kBadSelection,
          "There is no disk selected to perform this operation.\r\n"
          "Select a disk and try again."};
}
Outcome noVolume() {
  return {kBadSelection, "There is no volume selected.\r\nPlease select a volume and try again."};
}

bool onDisk(const sim::Volume& v, int disk) {
  return std::any_of(v.Extents.begin(), v.Extents.end(),
                     [disk](const sim::Extent& e) { return e.Disk == disk; });
}

Outcome clean(Session& s) {
  if (!s.disk) return noDisk();
  Disk& d = *s.disk;
  auto machine = sim::Read<sim::Machine>("machine.json");
  std::string system_drive = machine ? machine->Env["SystemDrive"] : "";
  if (system_drive.empty()) system_drive = "C:";
  std::vector<sim::Volume> volumes = bm::fakes::LoadVolumes(), kept;
  for (const sim::Volume& v : volumes) {
    if (!onDisk(v, d.number)) {
      kept.push_back(v);
      continue;
    }
    for (const std::string& p : v.Paths)
      if (bm::EqualFold(p, system_drive + "\\"))
        return serviceError(
            "Clean is not allowed on the disk containing the current boot, system, pagefile, "
            "crashdump or hibernation volume.");
  }
  // The partition table area at the start and, where a GPT keeps its copy, the end.
  Fd fd(d.data());
  int64_t tail = std::max<int64_t>(0, d.info.Size - kMiB);
  if (!fd.ok() || !fd.PunchHole(0, std::min(kMiB, d.info.Size)) ||
      !fd.PunchHole(tail, d.info.Size - tail))
    return serviceError("The device is not ready.");
  for (const sim::Volume& v : volumes) {
    if (!onDisk(v, d.number)) continue;
    std::error_code ec;
    if (std::string l = bm::fakes::DriveLetter(v); !l.empty())
      fs::remove_all(sim::Root() / "drives" / l, ec);
  }
  if (!bm::fakes::SaveVolumes(kept)) return serviceError("The volume list cannot be written.");
  d.style = Style::Raw;
  d.parts.clear();
  s.partition = -1;
  return done("DiskPart succeeded in cleaning the disk.");
}

// A new random value, never 0, for the disk's signature.
uint32_t newSignature() {
  for (;;) {
    auto g = bm::RandomGuid();
    if (!g) continue;
    uint32_t v = bm::le::Load<uint32_t>(std::span<const uint8_t>(*g), 0);
    if (v != 0) return v;
  }
}

Outcome convertMBR(Session& s) {
  if (!s.disk) return noDisk();
  Disk& d = *s.disk;
  if (d.style == Style::GPT || !d.parts.empty())
    return serviceError(
        "The specified disk is not convertible. CDROMs and DVDs\r\n"
        "are examples of disks that are not convertible.");
  if (d.info.MBRSignature == 0) {
    // Windows gives a disk its signature when it first writes an MBR, and
    // reports it from then on.
    d.info.MBRSignature = newSignature();
    std::string text = bm::json::EncodeIndent(d.info);
    auto file = bm::winsys::File::Create((d.dir / "disk.json").string());
    bm::Error err = file ? file->Write(text) : file.error();
    if (!err) err = file->Close();
    if (err) return serviceError(err.text());
  }
  d.style = Style::MBR;
  d.signature = static_cast<uint32_t>(d.info.MBRSignature);
  if (!writeTable(d)) return serviceError("The device is not ready.");
  return done("DiskPart successfully converted the selected disk to MBR format.");
}

Outcome createPrimary(Session& s, std::optional<int64_t> mib) {
  if (!s.disk) return noDisk();
  Disk& d = *s.disk;
  if (d.style == Style::Raw) {
    // Windows initializes an empty disk as MBR before its first partition.
    if (Outcome o = convertMBR(s); o.code != 0) return o;
  }
  if (d.style != Style::MBR) return {kUnknown, "This DiskPart lays out MBR disks only."};
  if (d.parts.size() >= 4) return serviceError("The partition table is full.");
  int64_t start = kMiB;
  for (const Partition& p : d.parts) start = std::max(start, p.start + p.length);
  start = (start + kMiB - 1) / kMiB * kMiB;
  // An MBR counts sectors in 32 bits.
  int64_t end = std::min(d.info.Size, int64_t{0xFFFFFFFF} * d.sector());
  end = end / d.sector() * d.sector();
  int64_t length = mib ? *mib * kMiB : end - start;
  if (length <= 0 || start + length > end)
    return {kServiceFailed, "There is not enough usable space for this operation."};
  d.parts.push_back(
      {.start = start, .length = length, .type = 0x07, .active = false, .fs = "", .label = ""});
  s.partition = static_cast<int>(d.parts.size()) - 1;
  if (!writeTable(d)) return serviceError("The device is not ready.");
  return done("DiskPart succeeded in creating the specified partition.");
}

Outcome format(Session& s, std::string_view fs_name, std::string label) {
  Partition* p = s.selected();
  if (!p) return noVolume();
  bool fat32 = bm::EqualFold(fs_name, "fat32");
  p->fs = fat32 ? "FAT32" : "NTFS";
  p->label = std::move(label);
  if (fat32 && p->label.size() > 11) return serviceError("The specified label is not valid.");
  const bm::Error failed = fat32 ? bm::testing::FormatFAT32(s.disk->data(), p->start, p->length,
                                                            s.disk->sector(), p->label)
                                 : bm::testing::FormatNTFS(s.disk->data(), p->start, p->length,
                                                           s.disk->sector(), p->label);
  if (failed) return serviceError("The format could not be completed.\r\n" + failed.text());
  p->type = fat32 ? 0x0C : 0x07;
  if (!writeTable(*s.disk)) return serviceError("The device is not ready.");
  return done("  100 percent completed\r\n\r\nDiskPart successfully formatted the volume.");
}

Outcome markActive(Session& s) {
  if (!s.selected())
    return {kBadSelection,
            "There is no partition selected.\r\nPlease select a partition and try again."};
  for (Partition& p : s.disk->parts) p.active = false;
  s.selected()->active = true;
  if (!writeTable(*s.disk)) return serviceError("The device is not ready.");
  return done("DiskPart marked the current partition as active.");
}

std::string newVolumeName() {
  auto g = bm::RandomGuid();
  return "\\\\?\\Volume{" + bm::ToLower(g ? bm::GuidText(*g) : "") + "}\\";
}

Outcome assign(Session& s) {
  Partition* p = s.selected();
  if (!p) return noVolume();
  std::vector<sim::Volume> volumes = bm::fakes::LoadVolumes();
  auto letter = bm::fakes::FreeLetter(volumes);
  if (!letter) return serviceError("There are no more drive letters available.");
  std::string root = std::string(1, *letter) + ":\\";
  auto room = sim::RoomOf(s.disk->data(), p->start, p->length, p->fs);
  auto it = std::find_if(volumes.begin(), volumes.end(), [&](const sim::Volume& v) {
    return v.Extents.size() == 1 && v.Extents[0].Disk == s.disk->number &&
           v.Extents[0].Offset == p->start;
  });
  if (it != volumes.end()) {
    it->Paths.push_back(root);
  } else {
    volumes.push_back(
        {.GUID = newVolumeName(),
         .FS = p->fs,
         .Label = p->label,
         .Paths = {root},
         .Extents = {{.Disk = s.disk->number, .Offset = p->start, .Length = p->length}},
         .DriveType = 2,
         .Total = p->length,
         .Free = room ? room->bytes : 0,
         .Image = ""});
  }
  std::error_code ec;
  fs::create_directories(sim::Root() / "drives" / std::string(1, *letter), ec);
  if (ec || !bm::fakes::SaveVolumes(volumes))
    return serviceError("The volume list cannot be written.");
  return done("DiskPart successfully assigned the drive letter or mount point.");
}

// The words of a line; a double-quoted part (label="My old Windows") stays
// within its word, without the quotes.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  if (quoted) out.clear();  // an unclosed quote is no command
  return out;
}

// The value of key=value when word is such a pair.
std::optional<std::string> valueOf(std::string_view word, std::string_view key) {
  if (word.size() <= key.size() || word[key.size()] != '=' ||
      !bm::EqualFold(word.substr(0, key.size()), key))
    return std::nullopt;
  return std::string(word.substr(key.size() + 1));
}

std::optional<int64_t> mebibytes(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  return std::stoll(std::string(text));
}

Outcome command(Session& s, const std::vector<std::string>& w) {
  auto is = [&w](std::initializer_list<std::string_view> expected) {
    if (w.size() != expected.size()) return false;
    size_t i = 0;
    for (std::string_view e : expected)
      if (!bm::EqualFold(w[i++], e)) return false;
    return true;
  };
  if (w.size() == 3 && is({"select", "disk", w[2]})) return selectDisk(s, w[2]);
  if (is({"clean"})) return clean(s);
  if (is({"convert", "mbr"})) return convertMBR(s);
  if (is({"active"})) return markActive(s);
  if (is({"assign"})) return assign(s);
  if (is({"create", "partition", "primary"})) return createPrimary(s, std::nullopt);
  if (w.size() == 4 && is({"create", "partition", "primary", w[3]})) {
    auto size = valueOf(w[3], "size");
    if (auto mib = size ? mebibytes(*size) : std::nullopt; mib && *mib > 0)
      return createPrimary(s, mib);
  }
  if ((w.size() == 3 || w.size() == 4) && bm::EqualFold(w[0], "format") &&
      bm::EqualFold(w[1], "quick")) {
    auto fs_name = valueOf(w[2], "fs");
    auto label = w.size() == 4 ? valueOf(w[3], "label") : std::optional<std::string>("");
    if (fs_name && label && (bm::EqualFold(*fs_name, "fat32") || bm::EqualFold(*fs_name, "ntfs")))
      return format(s, *fs_name, *label);
  }
  return {kUnknown, ""};
}

int runScript(std::string_view script) {
  Session s;
  while (!script.empty()) {
    size_t end = script.find('\n');
    std::string_view line = bm::TrimSpace(script.substr(0, end));
    script = end == script.npos ? std::string_view() : script.substr(end + 1);
    std::vector<std::string> w = words(line);
    if (line.empty() || (!w.empty() && bm::EqualFold(w[0], "rem"))) continue;
    Outcome o = command(s, w);
    if (o.code == kUnknown && o.text.empty())
      o.text = "DiskPart does not know the command \"" + std::string(line) + "\".";
    say(o.text);
    if (o.code != 0) return o.code;
  }
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  (void)argc;
  (void)argv;
  write(stdout, "diskpart (fake): Wine has no disks of the simulated PC to lay out\r\n");
  return 1;
#else
  if (argc != 3 || !bm::EqualFold(argv[1], "/s")) {
    write(stdout, "diskpart (fake): only \"diskpart /s <script>\" is known\r\n");
    return kUnknown;
  }
  std::string computer = bm::winsys::Getenv("COMPUTERNAME");
  if (auto m = sim::Read<sim::Machine>("machine.json"); computer.empty() && m)
    computer = m->Env["COMPUTERNAME"];
  write(stdout,
        "\r\nMicrosoft DiskPart version 10.0.22621.1\r\n\r\n"
        "Copyright (C) Microsoft Corporation.\r\nOn computer: " +
            computer + "\r\n\r\n");
  if (sim::Root().empty()) {
    say("There is no simulated PC (BRINDLEMOOR_SIM) to work on.");
    return kUnknown;
  }
  auto script = sim::ReadText(bm::winsys::LocalPath(argv[2]));
  if (!script) {
    say("DiskPart was unable to open the script file: " + std::string(argv[2]));
    return kNoScript;
  }
  return runScript(*script);
#endif
}
