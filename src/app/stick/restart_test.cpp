#include "app/stick/restart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program_log.h"
#include "base/endian.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/process.h"

#ifdef _WIN32
#include "base/win/windows.h"
#endif

namespace bm::app {
namespace {

namespace fs = std::filesystem;
using bm::testing::ReadFile;

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(UTF16Z, UnitsThenAZeroUnit) {
  EXPECT_EQ(utf16z(""), bytes({0, 0}));
  EXPECT_EQ(utf16z("Aä"), bytes({0x41, 0, 0xE4, 0, 0, 0}));
  // U+1F600 is the pair D83D DE00.
  EXPECT_EQ(utf16z("\xF0\x9F\x98\x80"), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(LoadOption, Layout) {
  std::vector<uint8_t> o =
      loadOption("Brindlemoor USB stick", 2, 2048, 65536, 0x1234ABCD, "\\EFI\\BOOT\\BOOTX64.EFI");
  const size_t kDescription = 2 * (21 + 1);
  ASSERT_EQ(o.size(), 6 + kDescription + 94);
  EXPECT_EQ(le::Load<uint32_t>(o, 0), 1u);   // active
  EXPECT_EQ(le::Load<uint16_t>(o, 4), 94u);  // the device path list
  EXPECT_EQ(o[6], 'B');
  EXPECT_EQ(le::Load<uint16_t>(o, 6 + kDescription - 2), 0u);
  const size_t hd = 6 + kDescription;
  EXPECT_EQ(std::vector<uint8_t>(o.begin() + hd, o.begin() + hd + 4), bytes({4, 1, 42, 0}));
  EXPECT_EQ(le::Load<uint32_t>(o, hd + 4), 2u);
  EXPECT_EQ(le::Load<uint64_t>(o, hd + 8), 2048u);
  EXPECT_EQ(le::Load<uint64_t>(o, hd + 16), 65536u);
  EXPECT_EQ(std::vector<uint8_t>(o.begin() + hd + 24, o.begin() + hd + 42),
            bytes({0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  const size_t file = hd + 42;
  EXPECT_EQ(std::vector<uint8_t>(o.begin() + file, o.begin() + file + 4), bytes({4, 4, 48, 0}));
  EXPECT_EQ(o[file + 4], '\\');
  EXPECT_EQ(le::Load<uint16_t>(o, file + 46), 0u);
  EXPECT_EQ(std::vector<uint8_t>(o.end() - 4, o.end()), bytes({0x7F, 0xFF, 4, 0}));
}

winsys::RunResult run(std::string program, std::vector<std::string> args) {
  return winsys::Run(Context::Background(), {.program = std::move(program),
                                             .args = std::move(args),
                                             .extra_env = std::nullopt,
                                             .hidden = false});
}

// The fake refuses what the program never asks, so a wrong argument list
// cannot pass for a restart.
TEST(FakeShutdown, KnowsOnlyTheProgramsCommand) {
  bm::testing::SimPC pc;
  std::string tool = bm::testing::FakeTool("shutdown").string();
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"/r", "/t", "5", "/d", "p:4:1", "/c", "why"}, true},
      {{"/r", "/t", "0", "/d", "p:4:1", "/c", "why"}, true},
      {{"/s", "/t", "5", "/d", "p:4:1", "/c", "why"}, false},
      {{"/r", "/t", "x", "/d", "p:4:1", "/c", "why"}, false},
      {{"/r", "/t", "5", "/d", "p:4:1", "/c", ""}, false},
      {{"/r", "/t", "5"}, false},
  };
  std::string expected;
  for (const Case& c : cases) {
    auto r = run(tool, c.args);
    EXPECT_EQ(r.error.ok(), c.ok) << winsys::WindowsCommandLine("", c.args) << r.err;
    expected += winsys::WindowsCommandLine("shutdown.exe", c.args) + "\n";
  }
  EXPECT_EQ(ReadFile(pc.root() / "shutdown.log"), expected);
}

#ifndef _WIN32

constexpr std::string_view kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr std::string_view kShutdownLine =
    "shutdown.exe /r /t 5 /d p:4:1 /c \"Brindlemoor: starting from the USB stick\"\n";

// A disk of the simulated PC partitioned by sfdisk, with one volume on its
// first partition.
struct Stick {
  int disk = 1;
  uint32_t signature = 0x1234ABCD;
  int64_t sector = 512;
  int64_t start = 2048, count = 65536;  // in sectors
  int64_t bus = 7;
  bool gpt = false;
  std::string label = "BRINDLEMOOR";

  // The bytes of the sectors that the table counts.
  int64_t unit() const { return sector > 0 ? sector : 512; }
};

// A ready simulated PC with the fake shutdown.exe, and the program's log.
class PC {
 public:
  PC() {
    bm::testing::SimPC::MakeStandard(sim);
    sim.InstallTool("shutdown", "shutdown.exe");
    programLog().SetPath((logs_ / "brindlemoor.log").string());
  }
  ~PC() { programLog().SetPath(""); }

  void Plug(const Stick& s) const {
    sim.AddDisk(s.disk, {.Vendor = "",
                         .Product = "Flash Drive",
                         .Serial = "S" + std::to_string(s.disk),
                         .Bus = s.bus,
                         .Removable = true,
                         .Size = 256 << 20,
                         .Sector = s.sector,
                         .MBRSignature = s.signature});
    Partition(s);
    sim.AddVolume(
        {.GUID = fmt::format("\\\\?\\Volume{{5e1c2d3e-0000-4000-8000-0000000001{:02}}}\\", s.disk),
         .FS = "FAT32",
         .Label = s.label,
         .Paths = {fmt::format("{}:\\", char('D' + s.disk))},
         .Extents = {{.Disk = s.disk, .Offset = s.start * s.unit(), .Length = s.count * s.unit()}},
         .DriveType = 2,
         .Total = s.count * s.unit(),
         .Free = s.count * s.unit(),
         .Image = ""});
  }

  // Writes the stick's partition table with sfdisk.
  void Partition(const Stick& s) const {
    // sfdisk counts a file in 512-byte sectors; a 4096-byte disk's MBR counts
    // its own, so the numbers are written as they are.
    std::string table =
        s.gpt ? "label: gpt\n" : fmt::format("label: dos\nlabel-id: {:#x}\n", s.signature);
    table += fmt::format("start={}, size={}, type={}\n", s.start, s.count, s.gpt ? "U" : "c");
    std::string data = (sim.root() / "disks" / std::to_string(s.disk) / "data").string();
    auto r = run("/bin/sh", {"-c", "printf '%s' \"$1\" | sfdisk -q \"$0\"", data, table});
    ASSERT_TRUE(r.error.ok()) << r.error.text() << r.err;
  }

  fs::path EFI(std::string_view name) const {
    return sim.root() / "efi" / (std::string(name) + std::string(kGlobal));
  }
  std::vector<std::string> EFIFiles() const {
    return fs::exists(sim.root() / "efi") ? bm::testing::FileNames(sim.root() / "efi")
                                          : std::vector<std::string>{};
  }
  std::string Log() const { return readIfThere(logs_ / "brindlemoor.log"); }
  std::string Shutdowns() const { return readIfThere(sim.root() / "shutdown.log"); }

  // What efibootdump makes of the boot option's variable file.
  std::string Dumped() const {
    auto r = run("/usr/bin/efibootdump", {"-f", EFI("Boot0C1E").string()});
    EXPECT_TRUE(r.error.ok()) << r.error.text() << r.err;
    return r.out;
  }

  bm::testing::SimPC sim;

 private:
  static std::string readIfThere(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : ""; }
  bm::testing::TempDir logs_;
};

TEST(BootNextStick, WritesTheOptionForTheSticksPartition) {
  struct Case {
    std::vector<Stick> sticks;
    std::string shown;  // the device path as efibootdump shows it
  } cases[] = {
      {{{}}, "HD(1,MBR,0x1234abcd,0x800,0x10000)/File(\\EFI\\BOOT\\BOOTX64.EFI)"},
      // 4096-byte sectors: the MBR counts them, and so does the option.
      {{{.signature = 0xF00DCAFE, .sector = 4096, .start = 256, .count = 8192}},
       "HD(1,MBR,0xf00dcafe,0x100,0x2000)/File(\\EFI\\BOOT\\BOOTX64.EFI)"},
      // Sticks that do not count beside the one that does.
      {{{.disk = 1, .gpt = true},
        {.disk = 2, .bus = 17},
        {.disk = 3, .signature = 0xAB, .start = 4096, .count = 2048},
        {.disk = 4, .label = "OTHER"}},
       "HD(1,MBR,0xab,0x1000,0x800)/File(\\EFI\\BOOT\\BOOTX64.EFI)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    PC pc;
    for (const Stick& s : c.sticks) pc.Plug(s);
    Error e = bootNextStick(Context::Background());
    ASSERT_TRUE(e.ok()) << e.text();
    std::string dump = pc.Dumped();
    EXPECT_NE(dump.find("Brindlemoor USB stick"), std::string::npos) << dump;
    EXPECT_NE(dump.find(c.shown), std::string::npos) << dump;
    EXPECT_EQ(ReadFile(pc.EFI("BootNext")), std::string("\x07\0\0\0\x1E\x0C", 6));
  }
}

TEST(BootNextStick, NoSingleStick) {
  struct Case {
    std::vector<Stick> sticks;
    std::string error;
  } cases[] = {
      {{}, "0 Brindlemoor sticks plugged in"},
      {{{.disk = 1}, {.disk = 2}}, "2 Brindlemoor sticks plugged in"},
      {{{.gpt = true}}, "0 Brindlemoor sticks plugged in"},
      {{{.bus = 17}}, "0 Brindlemoor sticks plugged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PC pc;
    for (const Stick& s : c.sticks) pc.Plug(s);
    EXPECT_EQ(bootNextStick(Context::Background()).text(), c.error);
    EXPECT_EQ(pc.EFIFiles(), std::vector<std::string>{});
  }
}

TEST(BootNextStick, ALayoutItCannotUse) {
  PC pc;
  pc.Plug({.sector = 0});  // the device reports no sector size
  EXPECT_EQ(bootNextStick(Context::Background()).text(),
            "reading the stick's layout: \"stick 305441741 1 1048576 33554432 0\"");
  EXPECT_EQ(pc.EFIFiles(), std::vector<std::string>{});
}

TEST(BootNextStick, FirmwareRefusals) {
  {
    PC pc;
    pc.Plug({});
    pc.sim.machine.UEFI = false;
    pc.sim.Save();
    Error e = bootNextStick(Context::Background());
    EXPECT_TRUE(e.Is(ErrLegacyBIOS)) << e.text();
    EXPECT_EQ(e.text(), "this PC started Windows in legacy BIOS mode");
    EXPECT_EQ(pc.EFIFiles(), std::vector<std::string>{});
  }
  {
    PC pc;
    pc.Plug({});
    pc.sim.machine.Privileges = {"SeShutdownPrivilege"};
    pc.sim.Save();
    EXPECT_EQ(bootNextStick(Context::Background()).text(),
              "this account does not hold SeSystemEnvironmentPrivilege");
    EXPECT_EQ(pc.EFIFiles(), std::vector<std::string>{});
  }
}

TEST(BootNextStick, WritingAgainReplacesTheOption) {
  PC pc;
  pc.Plug({.signature = 1});
  ASSERT_TRUE(bootNextStick(Context::Background()).ok());
  pc.Partition({.signature = 2});
  Error e = bootNextStick(Context::Background());
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(pc.EFIFiles(), (std::vector<std::string>{"Boot0C1E" + std::string(kGlobal),
                                                     "BootNext" + std::string(kGlobal)}));
  EXPECT_NE(pc.Dumped().find("HD(1,MBR,0x2,"), std::string::npos);
}

TEST(RestartToStick, SetsTheNextBootAndRestarts) {
  PC pc;
  pc.Plug({});
  Error e = restartToStick();
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(pc.EFIFiles(), (std::vector<std::string>{"Boot0C1E" + std::string(kGlobal),
                                                     "BootNext" + std::string(kGlobal)}));
  EXPECT_EQ(ReadFile(pc.EFI("BootNext")), std::string("\x07\0\0\0\x1E\x0C", 6));
  EXPECT_EQ(pc.Shutdowns(), kShutdownLine);
  EXPECT_NE(pc.Log().find(" restart: the PC starts from the stick next\r\n"), std::string::npos)
      << pc.Log();
}

TEST(RestartToStick, RestartsAnywayWhenTheStickCannotBeSet) {
  PC pc;
  pc.Plug({.disk = 1});
  pc.Plug({.disk = 2});
  Error e = restartToStick();
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(pc.EFIFiles(), std::vector<std::string>{});
  EXPECT_EQ(pc.Shutdowns(), kShutdownLine);
  EXPECT_NE(pc.Log().find(" restart: starting from the stick next could not be set, restarting "
                          "anyway: 2 Brindlemoor sticks plugged in\r\n"),
            std::string::npos)
      << pc.Log();
}

TEST(RestartToStick, AFailedShutdownIsTheResult) {
  PC pc;
  pc.Plug({});
  fs::remove(pc.sim.Host("C:\\Windows\\System32\\shutdown.exe"));
  Error e = restartToStick();
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.text().find("shutdown.exe"), std::string::npos) << e.text();
}

#else

TEST(BootNextStick, WineHasNoStorageCmdlets) {
  bm::testing::SimPC pc;
  pc.InstallTool("powershell", "WindowsPowerShell\\v1.0\\powershell.exe");
  Error e = bootNextStick(Context::Background());
  EXPECT_TRUE(e.text().starts_with("powershell: ")) << e.text();
  EXPECT_NE(e.text().find("Wine has no storage cmdlets"), std::string::npos) << e.text();
}

TEST(SetEFIVar, UnderWine) {
  // On a real PC this would write the firmware's variables.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
    GTEST_SKIP() << "runs under Wine only: it would write this PC's firmware variables";
  Error e = setEFIVar("BootNext", bytes({0x1E, 0x0C}));
  if (!GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetFirmwareEnvironmentVariableExW")) {
    EXPECT_TRUE(e.text().starts_with("setting BootNext: ")) << e.text();
    GTEST_SKIP() << "Wine's kernel32 has no SetFirmwareEnvironmentVariableExW";
  }
  if (e.Is(ErrLegacyBIOS))
    GTEST_SKIP() << "Wine's SetFirmwareEnvironmentVariableExW fails with ERROR_INVALID_FUNCTION";
  EXPECT_TRUE(e.ok()) << e.text();
}

#endif

}  // namespace
}  // namespace bm::app
