#include "testing/sim_pc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"

#include "base/context.h"
#include "base/text.h"
#include "testing/sparse_copy.h"
#include "winsys/process.h"

namespace bm::testing {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

namespace {

// Built from a list rather than a literal, so zero bytes inside are kept.
std::string byteString(std::initializer_list<int> b) { return std::string(b.begin(), b.end()); }

std::string smbiosStructure(uint8_t type, uint16_t handle, std::string_view rest,
                            std::initializer_list<std::string_view> strings) {
  // The length byte counts the 4-byte header and rest but not the strings: a 23-byte rest gives
  // 27. The handle goes low byte first.
  std::string s = byteString({type, static_cast<int>(4 + rest.size()), handle & 0xFF, handle >> 8});
  s += rest;
  for (std::string_view str : strings) {
    s += str;
    s += '\0';
  }
  // A structure ends with two zero bytes. The last string's terminator is the first of them;
  // without strings it has to be added here.
  if (strings.size() == 0) s += '\0';
  return s + '\0';
}

}  // namespace

std::string SMBIOSTable(std::string_view uuid, std::string_view manufacturer,
                        std::string_view product, std::string_view serial) {
  // Manufacturer, product, version and serial are strings 1 to 4; then the
  // UUID, the wake-up type, SKU (5) and family (6).
  std::string rest = byteString({1, 2, 3, 4}) + std::string(uuid) + byteString({6, 5, 6});
  // The length byte and the fields after the UUID are right for a uuid of 16 bytes. Type 127 marks
  // the end of the table.
  std::string table =
      smbiosStructure(1, 0x0001, rest, {manufacturer, product, "1.0", serial, "SKU", "Family"}) +
      smbiosStructure(127, 0xFEFF, "", {});
  // The header's last four bytes are the table's length without the header, low byte first: 79
  // bytes give 4F 00 00 00.
  auto n = static_cast<uint32_t>(table.size());
  return byteString(
             {0, 3, 4, 0, int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}) +
         table;
}

fs::path FakeTool(std::string_view name) {
  fs::path p = fs::path(BM_BINARY_DIR) / "bin" / "fakes" / std::string(name);
#ifdef _WIN32
  // += extends the file name itself, where /= would add a path level.
  p += ".exe";
#endif
  if (!fs::exists(p)) throw std::runtime_error(p.string() + " is not built");
  return p;
}

SimPC::SimPC() {
  // The folder must exist before the variable can name it. Members go in reverse order, so env_
  // restores the variable before temp_ goes.
  root_ = temp_.emplace().path();
  env_.emplace("BRINDLEMOOR_SIM", root_.string());
  fs::create_directories(Host("C:\\Windows\\System32"));
  Save();
}

// temp_ and env_ stay empty here, which is why the folder is kept and the environment untouched.
// The absolute path keeps root_ valid if the working directory changes later.
SimPC::SimPC(const fs::path& folder) : root_(fs::absolute(folder)) {
  fs::create_directories(Host("C:\\Windows\\System32"));
  if (!fs::exists(root_ / "machine.json")) {
    Save();
    return;
  }
  // A file that does not parse throws instead of being replaced by an empty machine.
  auto m = json::Parse<sim::Machine>(ReadFile(root_ / "machine.json"));
  if (!m) throw std::runtime_error("machine.json: " + m.error().text());
  machine = *m;
}

void SimPC::MakeStandard(SimPC& pc) {
  sim::Machine& m = pc.machine;
  m.SMBIOS =
      base64::Encode(SMBIOSTable(byteString({0x4C, 0x4C, 0x45, 0x44, 0x00, 0x32, 0x42, 0x10, 0x80,
                                             0x51, 0xB3, 0xC0, 0x4F, 0x59, 0x33, 0x32}),
                                 "LENOVO", "20XW0026GE", "  PF2ABCDE "));
  m.Version = {.Major = 10, .Minor = 0, .Build = 22631};
  m.CurrentVersion = {.ProductName = "Windows 10 Pro",
                      .EditionID = "Professional",
                      .DisplayVersion = "23H2",
                      .CurrentBuild = "22631",
                      .UBR = 4460};
  m.Elevated = true;
  m.Privileges = {"SeBackupPrivilege", "SeRestorePrivilege", "SeTakeOwnershipPrivilege",
                  "SeSystemEnvironmentPrivilege", "SeShutdownPrivilege"};
  m.UEFI = true;
  m.Program = "C:\\Program Files\\Brindlemoor\\brindlemoor.exe";
  m.KnownFolders["Downloads"] = "C:\\Users\\ada\\Downloads";
  m.Env = {{"COMPUTERNAME", "ADA-X1"},
           {"SystemDrive", "C:"},
           {"ProgramData", "C:\\ProgramData"},
           {"TEMP", "C:\\Users\\ada\\AppData\\Local\\Temp"},
           {"USERNAME", "ada"}};
  m.Manufacturer = "LENOVO";
  m.Model = "20XW0026GE";
  m.OSLanguage = "de-DE";
  m.FirmwareKey = true;
  m.TimeZone = "W. Europe Standard Time";
  m.Culture = "de-DE";
  m.InputMethodTip = "0407:00000407";
  m.GeoID = 94;
  pc.Save();

  constexpr int64_t kGB = 1000000000;
  pc.AddDisk(0, {.Vendor = "",
                 .Product = "Samsung SSD 980 PRO 1TB",
                 .Serial = " S5GXNX0T123456 ",
                 .Bus = 17,
                 .Size = 1000204886016,
                 .MBRSignature = 0});
  pc.AddVolume({.GUID = "\\\\?\\Volume{6f1c2d3e-0000-4000-8000-000000000001}\\",
                .FS = "FAT32",
                .Label = "SYSTEM",
                .Paths = {},
                .Extents = {{.Disk = 0, .Offset = 1048576, .Length = 104857600}},
                .Total = 104857600,
                .Free = 70000000,
                .Image = ""});
  pc.AddVolume({.GUID = "\\\\?\\Volume{6f1c2d3e-0000-4000-8000-000000000002}\\",
                .FS = "NTFS",
                .Label = "Windows",
                .Paths = {"C:\\"},
                .Extents = {{.Disk = 0, .Offset = 122683392, .Length = 500 * kGB}},
                .Total = 500 * kGB,
                .Free = 200 * kGB,
                .Image = ""});
  fs::create_directories(pc.Host("C:\\Users\\ada\\Downloads"));
  fs::create_directories(pc.Host(m.Env["TEMP"]));
  pc.InstallTool("powershell", "WindowsPowerShell\\v1.0\\powershell.exe");
}

void SimPC::Save() const { write("machine.json", json::EncodeIndent(machine)); }

fs::path SimPC::write(const fs::path& name, std::string_view bytes) const {
  fs::path p = root_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open or write does not throw by itself; its state after the flush
  // shows either failure.
  if (!f.flush()) throw std::runtime_error("cannot write " + p.string());
  return p;
}

// As sim::HostPath maps it, below this PC's folder whether or not the
// environment names it.
fs::path SimPC::Host(std::string_view windows_path) const {
  // Needs a letter and a colon, so network paths throw. A path without a slash after the colon
  // passes: C:a.txt becomes drives/C/a.txt.
  if (windows_path.size() < 2 || windows_path[1] != ':' ||
      !std::isalpha(static_cast<unsigned char>(windows_path[0])))
    throw std::runtime_error("not a Windows path: " + std::string(windows_path));
  std::string rest(windows_path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  rest.erase(0, std::min(rest.size(), rest.find_first_not_of('/')));
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windows_path[0])));
  return root_ / "drives" / std::string(1, letter) / rest;
}

fs::path SimPC::WriteFile(std::string_view windows_path, std::string_view bytes) const {
  // write puts the folder in front itself, so it gets the part below it: drives/C/a.txt for
  // C:\a.txt.
  return write(Host(windows_path).lexically_relative(root()), bytes);
}

void SimPC::InstallTool(std::string_view fake, std::string_view system32_name) const {
#ifdef _WIN32
  fs::path target = winsys::System32(system32_name);
#else
  fs::path target = Host("C:\\Windows\\System32\\" + std::string(system32_name));
#endif
  fs::create_directories(target.parent_path());
  fs::copy_file(FakeTool(fake), target, fs::copy_options::overwrite_existing);
}

void SimPC::AddDisk(int number, const sim::Disk& disk) const {
  std::string dir = "disks/" + std::to_string(number);
  // Adding the same number again replaces disk.json and, on Linux, empties data before it is grown
  // to full size, so earlier bytes are lost.
  write(dir + "/disk.json", json::EncodeIndent(disk));
#ifndef _WIN32
  // Only the Linux build reads a disk's bytes (Wine cannot make sparse files
  // of a real disk's size either).
  fs::resize_file(write(dir + "/data", ""), static_cast<uintmax_t>(disk.Size));
#endif
}

std::vector<sim::Volume> SimPC::Volumes() const {
  fs::path file = root() / "volumes.json";
  // No file means no volumes yet, which lets AddVolume start the list.
  if (!fs::exists(file)) return {};
  std::string text = ReadFile(file);
  auto list = json::Parse<std::vector<sim::Volume>>(text);
  if (!list) throw std::runtime_error("volumes.json: " + list.error().text());
  return *list;
}

void SimPC::AddVolume(const sim::Volume& volume) const {
  std::vector<sim::Volume> list = Volumes();
  list.push_back(volume);
  write("volumes.json", json::EncodeIndent(list));
  for (const std::string& p : volume.Paths)
    if (p.size() == 3 && p[1] == ':') fs::create_directories(Host(p));
}

void SimPC::AttachImage(std::string_view image, char letter, std::string_view name,
                        std::string_view bytes) const {
  const std::string root = std::string(1, letter) + ":\\";
  sim::Volume v;
  v.GUID = fmt::format("\\\\?\\Volume{{6f1c2d3e-0000-4000-8000-0000000000{:02x}}}\\",
                       static_cast<int>(letter));
  v.FS = "CDFS";
  v.Paths = {root};
  v.DriveType = 5;
  v.Image = std::string(image);
  AddVolume(v);
  WriteFile(root + std::string(name), bytes);
}

void SimPC::AddUSBStick(int number, const USBStick& stick) const {
  AddDisk(number, {.Vendor = stick.vendor,
                   .Product = stick.product,
                   .Serial = stick.serial,
                   .Bus = 7,
                   .Removable = true,
                   .Size = stick.size,
                   .Sector = stick.sector,
                   .MBRSignature = 0,
                   .Holds = stick.holds});
  if (!stick.volume) return;
  sim::Volume v = *stick.volume;
  constexpr int64_t kMiB = 1048576;
  if (v.Extents.empty())
    v.Extents = {{.Disk = number, .Offset = kMiB, .Length = stick.size - kMiB}};
  if (v.Total == 0) v.Total = v.Extents[0].Length;
  if (v.GUID.empty())
    v.GUID =
        "\\\\?\\Volume{5b1e0a77-0000-4000-8000-0000000001" + fmt::format("{:02x}", number) + "}\\";
  v.DriveType = 2;
  AddVolume(v);
}

Error SimPC::SyncStickFAT32(int number, char letter) const {
#ifdef _WIN32
  (void)number;
  (void)letter;
  return Error::New("the stick's file system is checked in the Linux build only");
#else
  const std::string drive = std::string(1, letter) + ":\\";
  // Points into list, which must stay unchanged while extent is used. One extent is required
  // because the tools below need the file system in a single run of bytes.
  const sim::Extent* extent = nullptr;
  std::vector<sim::Volume> list = Volumes();
  for (const sim::Volume& v : list)
    for (const std::string& p : v.Paths)
      if (EqualFold(p, drive) && v.FS == "FAT32" && v.Extents.size() == 1 &&
          v.Extents[0].Disk == number)
        extent = &v.Extents[0];
  if (!extent) return Errorf("no FAT32 volume {} on disk {}", drive, number);
  fs::path data = root() / "disks" / std::to_string(number) / "data";

  auto run = [](std::string program, std::vector<std::string> args) -> Error {
    winsys::RunResult r = winsys::Run(
        Context::Background(), {.program = program,
                                .args = std::move(args),
                                .extra_env = std::vector<std::string>{"MTOOLS_SKIP_CHECK=1"}});
    if (r.error) return Errorf("{}: {}: {}", program, r.error.text(), TrimSpace(r.out + r.err));
    return {};
  };
  // mcopy finds the file system at the byte offset after @@. -s takes subfolders along, -Q stops
  // at the first failed copy, and -D o overwrites on a name clash instead of asking.
  std::vector<std::string> args = {
      "-i", data.string() + "@@" + std::to_string(extent->Offset), "-s", "-Q", "-D", "o"};
  // With an empty folder mcopy would have no source and fail, so it is skipped; the check still
  // runs.
  bool any = false;
  for (const auto& entry : fs::directory_iterator(Host(drive))) {
    args.push_back(entry.path().string());
    any = true;
  }
  args.push_back("::/");
  if (any)
    if (Error e = run("/usr/bin/mcopy", args)) return e;

  // fsck.fat reads a file system from the start of a file: check a copy.
  TempDir tmp;
  fs::path copy = tmp / "fat32";
  std::string err = CopySparse(data, extent->Offset, copy, 0, extent->Length);
  if (!err.empty()) return Error::New(err);
  // -n checks without changing anything.
  return run("/usr/sbin/fsck.fat", {"-n", copy.string()});
#endif
}

}  // namespace bm::testing
