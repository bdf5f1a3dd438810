/*
 * Runs both commands against files in temporary folders and, outside Windows, against a simulated
 * PC. The first tests end before any disk matters and so need no particular hardware. The fixture
 * then sets up a firmware identity, disks and a stick, writes a target record that fits this PC,
 * and the tests compare the batch file, the dialogue's text and the rewritten record exactly. On
 * Windows one test runs the dialogue on whatever disks are shown there.
 */
#include "pe/pe_disk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "pe/choose.h"
#include "pe/target.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "usbstick/size_text.h"
#include "winsys/smbios.h"

namespace bm::pe {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::U8;

// Made from the lower-case word, because peNewDisk lowers what it is given before hashing it.
const std::string kEraseDigest = crypto::Hex(crypto::Sha256::Of("erase"));
// No disk of the standard simulated PC has this size, so peDisk finds nothing until a test adds
// one.
constexpr int64_t kPlannedSize = 512110190592;

const char kOtherPC[] =
    "this stick was made for another computer: make a stick for this one on its own page";

// What a dialogue printed and how it ended.
struct Dialogue {
  int code = 0;
  std::string out;
};

// Everything the user types is given up front, and the end of typed acts as the end of input. The
// digest is fixed, so word alone decides whether the dialogue starts.
Dialogue newDisk(const std::string& target, const std::string& batch, const std::string& typed,
                 const std::string& word = "erase") {
  std::istringstream in(typed);
  std::ostringstream out;
  int code = peNewDisk(target, batch, word, kEraseDigest, in, out);
  return {code, out.str()};
}

// The parts of the dialogue that do not need the PC's disks.
TEST(PeNewDisk, RefusesBeforeLookingAtDisks) {
  testing::TempDir dir;
  // The record names another machine, so even the right word gets no further than the refusal,
  // whatever disks the PC has.
  auto target = dir.Write("target.json", R"({"model":"M","serial":"S","size":1,"bus":"NVMe",)"
                                         R"("machine":{"uuid":"00000000-1111-2222-3333-)"
                                         R"(444444444444","serial":"NOT-THIS-PC"}})");
  std::string batch = U8(dir / "disk.cmd");
  // A wrong word ends it silently, whatever the user would type.
  for (const char* word : {"", "erase!", "ERASE NOW", "5cf46cd89515601e0d2a3cc601e9b853074d1908"}) {
    Dialogue d = newDisk(U8(target), batch, "0\nERASE\n", word);
    EXPECT_EQ(d.code, 1) << word;
    EXPECT_EQ(d.out, "") << word;
  }
  // The refusal that is printed proves that this word was accepted, with its odd case, blanks and
  // line end.
  Dialogue d = newDisk(U8(target), batch, "0\nERASE\n", "  ErAsE \r\n");
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.out, std::string("\n  ") + kOtherPC + "\n");

  d = newDisk(U8(dir / "missing.json"), batch, "0\nERASE\n");
  EXPECT_EQ(d.code, 1);
  EXPECT_TRUE(d.out.starts_with("\n  ")) << d.out;
  // The line break, two blanks and final line break make four characters; more than that means
  // there is an error text between them.
  EXPECT_GT(d.out.size(), 4u);
  // None of the refusals above may leave a batch file.
  EXPECT_FALSE(fs::exists(dir / "disk.cmd"));
}

TEST(PeDisk, AnUnreadableRecordOrAnotherPCGivesOnlyTheError) {
  testing::TempDir dir;
  std::string batch = U8(dir / "disk.cmd");
  // A missing record still gives 0, since the batch file was written and carries the error.
  EXPECT_EQ(peDisk(U8(dir / "missing.json"), batch), 0);
  std::string text = ReadFile(dir / "disk.cmd");
  EXPECT_TRUE(text.starts_with("set DISKERR=")) << text;
  EXPECT_TRUE(text.ends_with("\r\n")) << text;
  EXPECT_EQ(text.find("DISKSWAP"), std::string::npos) << text;
  // The only line feed is the last character: a second one would make the rest of the error a
  // command of its own.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;

  // A JSON error quotes what it met; the quotes must not reach the batch file.
  auto target = dir.Write("target.json", R"({"model":"x" "serial"})");
  EXPECT_EQ(peDisk(U8(target), batch), 0);
  text = ReadFile(dir / "disk.cmd");
  EXPECT_TRUE(text.starts_with("set DISKERR=invalid JSON")) << text;
  // These characters have a meaning for the Windows command interpreter, so none may come through
  // from the error text.
  EXPECT_EQ(text.find_first_of("\"%!()&|<>^"), std::string::npos) << text;

  // Written over the same path, so target stays valid. With an empty UUID, the serial number alone
  // is enough to tell the PCs apart.
  dir.Write("target.json", R"({"model":"M","serial":"S","size":1,"bus":"NVMe",)"
                           R"("machine":{"uuid":"","serial":"NOT-THIS-PC"}})");
  EXPECT_EQ(peDisk(U8(target), batch), 0);
  // The exact text also shows that the earlier batch file was replaced and not added to.
  EXPECT_EQ(ReadFile(dir / "disk.cmd"), std::string("set DISKERR=") + kOtherPC + "\r\n");

  // A batch file that cannot be written is the one failure of the command.
  EXPECT_EQ(peDisk(U8(target), U8(dir / "gone" / "disk.cmd")), 1);
}

#ifdef _WIN32

// Wine's disks are the host's, as Wine shows them: the dialogue lists each
// one that is not on USB and takes the first as the replacement. Only the
// stick's files change; the disk itself is never touched.
TEST(PeNewDisk, WithWinesDisks) {
  // Filtered as peNewDisk does it, so that the expected listing and the real one name the same
  // disks in the same order.
  std::vector<usbstick::Disk> disks;
  for (usbstick::Disk& d : probeDisks())
    if (d.Bus != "USB") disks.push_back(std::move(d));
  if (disks.empty()) GTEST_SKIP() << "Wine shows no disk apart from USB disks here";
  testing::TempDir dir;
  // Without a machine entry the record fits whatever PC the test runs on. The serial is shown and
  // recorded as S1, and used has to survive the rewrite.
  auto target = dir.Write("target.json", R"({"model":"M","serial":" S1. ","size":1,"bus":"NVMe",)"
                                         R"("used":5})");
  const usbstick::Disk& first = disks.front();
  std::string want =
      "\n  REPLACEMENT DISK\n"
      "  The stick was made for a disk with serial number S1.\n"
      "  The disks in this PC now:\n\n";
  for (const usbstick::Disk& d : disks) {
    std::string serial = normSerial(d.Serial);
    want += fmt::format("    {}   {}, {}, serial {}\n", d.Number, d.Model, usbstick::Human(d.Size),
                        serial.empty() ? "(none)" : serial);
  }
  want += "\n  Type the number of the new disk, then press Enter: ";
  want += fmt::format("\n  Everything on disk {} ({}, {}) will be erased.\n", first.Number,
                      first.Model, usbstick::Human(first.Size));
  want += "  Type ERASE and press Enter to use it: ";

  // The blanks and carriage returns around both answers must be trimmed away.
  Dialogue d =
      newDisk(U8(target), U8(dir / "disk.cmd"), fmt::format(" {} \r\n ERASE\r\n", first.Number));
  EXPECT_EQ(d.code, 0);
  // The typed text is not echoed into the output, so each prompt is followed directly by the next
  // message.
  EXPECT_EQ(d.out, want);
  EXPECT_EQ(ReadFile(dir / "disk.cmd"),
            fmt::format("set DISK={}\r\nset NEWDISK={}\r\n", first.Number,
                        batchSafe(normSerial(first.Serial))));
  auto t = readTarget(U8(target));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Model, first.Model);
  EXPECT_EQ(t->Size, first.Size);
  EXPECT_EQ(t->Bus, first.Bus);
  EXPECT_EQ(t->Used, 5);
  EXPECT_EQ(t->Replaced, std::vector<std::string>{"S1"});
}

// The fixture's tests are built only outside Windows; this one is listed as skipped in their
// place.
TEST(PeDiskOnThePC, SimulatedPC) {
  GTEST_SKIP() << "Wine has no simulated PC disks to choose among";
}

#else

// A PC with a firmware identity, its first disk, a USB stick and two more
// disks, and the stick's target record on E:.
class PeDiskOnThePC : public ::testing::Test {
 protected:
  PeDiskOnThePC() {
    // The standard PC has to be set up before the identity is read, since me_ comes from its
    // simulated firmware and goes into the records that writeTarget makes.
    testing::SimPC::MakeStandard(pc_);
    me_ = winsys::SMBIOSSystem();
    pc_.AddUSBStick(1);
    fs::create_directories(pc_.Host("X:\\"));  // Windows PE's own drive
  }

  // The bus is a number here but a name once probed: 11 comes back as SATA.
  void addDisk(int n, std::string vendor, std::string product, std::string serial, int bus,
               int64_t size) {
    winsys::sim::Disk d;
    d.Vendor = std::move(vendor);
    d.Product = std::move(product);
    d.Serial = std::move(serial);
    d.Bus = bus;
    d.Size = size;
    pc_.AddDisk(n, d);
  }
  // The two disks the replacement dialogue offers beside disk 0.
  void addReplacements() {
    // The blanks and the full stop are there for normSerial: listings and batch files show
    // WD-WX12A3456789.
    addDisk(2, "WDC", "WD5000AAKX", "  WD-WX12 A3456789. ", 11, 500107862016);
    // Without a vendor the model is the product alone, and the empty serial is listed as (none).
    addDisk(3, "", "ST2000DM008", "", 11, 2000398934016);
  }

  // Writes a record for a disk of the planned size and returns its path, so that the call can
  // stand as an argument of peDisk. Without the machine identity the record fits any PC.
  std::string writeTarget(std::string serial, bool with_machine = true) {
    uploadapi::BMTarget t;
    t.Model = "Samsung SSD 970 EVO";
    t.Serial = std::move(serial);
    t.Size = kPlannedSize;
    t.Bus = "NVMe";
    t.Used = 123456789;
    if (with_machine) t.Machine = {.UUID = me_.UUID, .Serial = me_.Serial};
    pc_.WriteFile(kTarget, json::Encode(t));
    return kTarget;
  }
  // The record's raw text, for checking that a refusal left it byte for byte the same.
  std::string targetText() const { return ReadFile(pc_.Host(kTarget)); }
  // Reads the record as the commands do. A failure is reported and gives an empty record, so the
  // test goes on without dereferencing an error.
  uploadapi::BMTarget target() const {
    auto t = readTarget(kTarget);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : uploadapi::BMTarget{};
  }
  bool batchWritten() const { return fs::exists(pc_.Host(kBatch)); }
  std::string batch() const { return ReadFile(pc_.Host(kBatch)); }

  // Paths as the commands see them; the test's own file calls need pc_.Host to find the same files
  // on the real disk.
  static constexpr const char* kTarget = "E:\\bm\\target.json";
  static constexpr const char* kBatch = "X:\\disk.cmd";
  testing::SimPC pc_;
  winsys::SysInfo me_;
};

// The gaps before 5 and 63 must not end the search, and 64 lies one past the last number that is
// tried.
TEST_F(PeDiskOnThePC, ProbesTheDisksThatAnswerInNumberOrder) {
  addDisk(5, "WDC", "WD10EZEX", "", 11, 4096);
  addDisk(63, "", "Last", "L", 11, 8192);
  addDisk(64, "", "Beyond", "B", 11, 8192);
  auto disks = probeDisks();
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].Number, 0);
  EXPECT_EQ(disks[0].Model, "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(disks[0].Serial, "S5GXNX0T123456");
  EXPECT_EQ(disks[0].Bus, "NVMe");
  EXPECT_EQ(disks[0].Size, 1000204886016);
  EXPECT_EQ(disks[1].Number, 1);
  // The stick stays in this list: leaving out USB disks is the task of those who use it.
  EXPECT_EQ(disks[1].Bus, "USB");
  EXPECT_EQ(disks[2].Number, 5);
  EXPECT_EQ(disks[2].Model, "WDC WD10EZEX");
  EXPECT_EQ(disks[2].Bus, "SATA");
  EXPECT_EQ(disks[3].Number, 63);
}

TEST(PeProbeDisks, APCWithoutDisks) {
  // A simulated PC starts without disks; the fixture would already have added two.
  testing::SimPC pc;
  EXPECT_TRUE(probeDisks().empty());
}

TEST_F(PeDiskOnThePC, FindsTheDiskBySizeAndSerial) {
  // The disk reports the planned serial with an underscore, eight digits and a full stop.
  addDisk(2, "", "Samsung SSD 970 EVO 512GB", "S4EVNX0N123456_00000001.", 17, kPlannedSize);
  // A second stick with the planned size and serial. If USB disks counted, there would be two
  // matches and so an error instead of disk 2.
  testing::USBStick same;
  same.size = kPlannedSize;
  same.serial = "S4EVNX0N123456";
  pc_.AddUSBStick(3, same);
  EXPECT_EQ(peDisk(writeTarget("S4EVNX0N123456"), kBatch), 0);
  EXPECT_EQ(batch(), "set DISK=2\r\n");
}

TEST_F(PeDiskOnThePC, AStickWithoutMachineIdentityFitsThisPC) {
  // This disk reports no serial, so it is chosen by its size alone, being the only one of that
  // size.
  addDisk(2, "", "Samsung SSD 970 EVO 512GB", "", 17, kPlannedSize);
  EXPECT_EQ(peDisk(writeTarget("S4EVNX0N123456", false), kBatch), 0);
  EXPECT_EQ(batch(), "set DISK=2\r\n");
}

TEST_F(PeDiskOnThePC, NoDiskChosenAsksForASwap) {
  // One disk of the size with another serial, one that a batch file would act on.
  addDisk(2, "", "Other", "AB%CD!EF", 17, kPlannedSize);
  EXPECT_EQ(peDisk(writeTarget("S4EVNX0N123456"), kBatch), 0);
  // The brackets, percent sign and exclamation mark each became a blank: "(AB%CD!EF, not" turns
  // into " AB CD EF, not", and "):" into " :".
  EXPECT_EQ(batch(),
            "set DISKSWAP=1\r\nset DISKERR=the disk of this size has another serial number  AB CD "
            "EF, not S4EVNX0N123456 : this stick was made for another PC\r\n");

  // With a second disk of the size, the missing serial no longer helps: neither disk matches, and
  // none is guessed.
  addDisk(3, "", "Other too", "", 11, kPlannedSize);
  EXPECT_EQ(peDisk(kTarget, kBatch), 0);
  EXPECT_EQ(batch(),
            "set DISKSWAP=1\r\nset DISKERR=several disks are the size of this PC's disk, and "
            "their serial numbers don't tell which\r\n");
}

TEST_F(PeDiskOnThePC, AnotherPCIsRefusedBeforeTheDisks) {
  // This disk fits the record in size and serial, so only the check of the machine can cause the
  // refusal.
  addDisk(2, "", "Samsung SSD 970 EVO 512GB", "S4EVNX0N123456", 17, kPlannedSize);
  uploadapi::BMTarget t = [&] {
    writeTarget("S4EVNX0N123456");
    return target();
  }();
  // The UUID stays that of this PC, so a different serial number is enough for a refusal.
  t.Machine.Serial = "PF2ABCDF";
  pc_.WriteFile(kTarget, json::Encode(t));
  EXPECT_EQ(peDisk(kTarget, kBatch), 0);
  EXPECT_EQ(batch(), std::string("set DISKERR=") + kOtherPC + "\r\n");
}

// Disk 1 is missing from the list because it is the USB stick. The text stops at the first prompt,
// so tests can add what follows their own answer.
const char kListing[] =
    "\n  REPLACEMENT DISK\n"
    "  The stick was made for a disk with serial number S4EVNX0N123456.\n"
    "  The disks in this PC now:\n"
    "\n"
    "    0   Samsung SSD 980 PRO 1TB, 931.5 GB, serial S5GXNX0T123456\n"
    "    2   WDC WD5000AAKX, 465.8 GB, serial WD-WX12A3456789\n"
    "    3   ST2000DM008, 1863.0 GB, serial (none)\n"
    "\n  Type the number of the new disk, then press Enter: ";

TEST_F(PeDiskOnThePC, ReplacementDialogue) {
  addReplacements();
  writeTarget(" S4EVNX0N 123456. ");
  Dialogue d = newDisk(kTarget, kBatch, " 2 \r\n  ERASE \r\n");
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, std::string(kListing) +
                       "\n  Everything on disk 2 (WDC WD5000AAKX, 465.8 GB) will be erased.\n"
                       "  Type ERASE and press Enter to use it: ");
  EXPECT_EQ(batch(), "set DISK=2\r\nset NEWDISK=WD-WX12A3456789\r\n");
  // The exact text shows that used and machine were carried over. The stored serial keeps its
  // inner blank and full stop, while the replaced entry is in normal form.
  EXPECT_EQ(targetText(),
            R"({"model":"WDC WD5000AAKX","serial":"WD-WX12 A3456789.","size":500107862016,)"
            R"("bus":"SATA","used":123456789,"machine":{"uuid":")" +
                me_.UUID + R"(","serial":")" + me_.Serial + R"("},"replaced":["S4EVNX0N123456"]})");
  // No file used while replacing the record may be left beside it.
  EXPECT_EQ(testing::FileNames(pc_.Host("E:\\bm")), std::vector<std::string>{"target.json"});

  // The rewritten record leads the next pe-disk to the new disk.
  EXPECT_EQ(peDisk(kTarget, kBatch), 0);
  EXPECT_EQ(batch(), "set DISK=2\r\n");

  // A second swap keeps the first one's entry.
  d = newDisk(kTarget, kBatch, "3\nERASE\n");
  EXPECT_EQ(d.code, 0) << d.out;
  // Disk 3 has no serial, so NEWDISK is set to nothing but its line is still written.
  EXPECT_EQ(batch(), "set DISK=3\r\nset NEWDISK=\r\n");
  // The list grows at the end, oldest first; the second entry is the normal form of the serial
  // that the first swap stored.
  EXPECT_EQ(target().Replaced, (std::vector<std::string>{"S4EVNX0N123456", "WD-WX12A3456789"}));
  EXPECT_EQ(target().Serial, "");
  EXPECT_EQ(target().Bus, "SATA");
}

TEST_F(PeDiskOnThePC, AnEmptyOldSerialIsNotRecordedAsReplaced) {
  addReplacements();
  writeTarget(" . ");
  Dialogue d = newDisk(kTarget, kBatch, "2\nERASE\n");
  EXPECT_EQ(d.code, 0) << d.out;
  // A serial of a blank, a full stop and a blank has an empty normal form, so nothing stands
  // before the sentence's own full stop.
  EXPECT_TRUE(d.out.starts_with(
      "\n  REPLACEMENT DISK\n  The stick was made for a disk with serial number .\n"))
      << d.out;
  EXPECT_TRUE(target().Replaced.empty());
  EXPECT_EQ(target().Serial, "WD-WX12 A3456789.");
  // An empty list leaves the key out of the JSON.
  EXPECT_EQ(targetText().find("replaced"), std::string::npos) << targetText();
}

TEST_F(PeDiskOnThePC, AnythingButAListedNumberAndERASEChangesNothing) {
  addReplacements();
  writeTarget("S4EVNX0N123456");
  const std::string before = targetText();
  const std::string not_a_disk = "  That is not one of the disks. Nothing was changed.\n";
  // -2 is a valid number but not a listed one, while the twenty nines do not fit an int; both get
  // the same answer. "3" alone ends the input before the second question, which counts as a
  // refusal.
  struct Case {
    const char* typed;
    std::string out;
  } cases[] = {
      {"1\nERASE\n", kListing + not_a_disk},  // the USB stick is not offered
      {"4\nERASE\n", kListing + not_a_disk},
      {"-2\nERASE\n", kListing + not_a_disk},
      {"2x\nERASE\n", kListing + not_a_disk},
      {"two\nERASE\n", kListing + not_a_disk},
      {"99999999999999999999\nERASE\n", kListing + not_a_disk},
      {"\nERASE\n", kListing + not_a_disk},
      {"", kListing + not_a_disk},
      {"2\nerase\n", std::string(kListing) +
                         "\n  Everything on disk 2 (WDC WD5000AAKX, 465.8 GB) will be erased.\n"
                         "  Type ERASE and press Enter to use it:   Nothing was changed.\n"},
      {"0\nE R A S E\n",
       std::string(kListing) +
           "\n  Everything on disk 0 (Samsung SSD 980 PRO 1TB, 931.5 GB) will be erased.\n"
           "  Type ERASE and press Enter to use it:   Nothing was changed.\n"},
      {"3\n", std::string(kListing) +
                  "\n  Everything on disk 3 (ST2000DM008, 1863.0 GB) will be erased.\n"
                  "  Type ERASE and press Enter to use it:   Nothing was changed.\n"},
  };
  // The cases share one record and run in turn, which works only because each must leave it
  // untouched.
  for (const Case& c : cases) {
    Dialogue d = newDisk(kTarget, kBatch, c.typed);
    EXPECT_EQ(d.code, 1) << c.typed;
    EXPECT_EQ(d.out, c.out) << c.typed;
    EXPECT_EQ(targetText(), before) << c.typed;
    EXPECT_FALSE(batchWritten()) << c.typed;
  }
}

TEST_F(PeDiskOnThePC, OnlyUSBDisksLeftMeansNoChoice) {
  // The standard PC's disk 0 goes; the USB stick stays.
  fs::remove_all(pc_.root() / "disks" / "0");
  writeTarget("S4EVNX0N123456");
  // The stick's own number is typed, but the dialogue ends before it asks for one.
  Dialogue d = newDisk(kTarget, kBatch, "1\nERASE\n");
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.out, "\n  No disk is in this PC (apart from USB disks).\n");
  EXPECT_FALSE(batchWritten());
}

TEST_F(PeDiskOnThePC, ARecordThatCannotBeRewrittenStaysWhole) {
  addReplacements();
  writeTarget("S4EVNX0N123456");
  const std::string before = targetText();
  // A folder where the new record would be written first.
  fs::create_directories(pc_.Host(std::string(kTarget) + ".part"));
  Dialogue d = newDisk(kTarget, kBatch, "2\nERASE\n");
  EXPECT_EQ(d.code, 1);
  const std::string said = "ERASE and press Enter to use it:   The stick could not be updated: ";
  ASSERT_NE(d.out.find(said), std::string::npos) << d.out;
  // The added 1 stands for the closing line break, so a longer output has a reason between the
  // colon and the end.
  EXPECT_GT(d.out.size(), d.out.find(said) + said.size() + 1) << "no error text: " << d.out;
  EXPECT_TRUE(d.out.ends_with("\n")) << d.out;
  EXPECT_EQ(targetText(), before);
  // The record is replaced before the batch file is written, so a failure there leaves the scripts
  // without a new disk.
  EXPECT_FALSE(batchWritten());
}

TEST_F(PeDiskOnThePC, ABatchFileThatCannotBeWrittenFails) {
  addReplacements();
  writeTarget("S4EVNX0N123456");
  // The folder X:\gone does not exist, so writing the batch file is the step that fails.
  Dialogue d = newDisk(kTarget, "X:\\gone\\disk.cmd", "2\nERASE\n");
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(target().Serial, "WD-WX12 A3456789.");  // the record was updated before
}

#endif

}  // namespace
}  // namespace bm::pe
