/*
 * Checks the stick-side helpers in tables of cases, on files in temporary folders and on a
 * simulated PC. An Error counts as true when it holds a failure, so EXPECT_FALSE around samePC or
 * writeBatch means success. The tests that need known firmware values run only where SimPC can
 * supply them, outside Windows.
 */
#include "pe/target.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "testing/sim_pc.h"
#include "testing/temp_dir.h"
#include "winsys/smbios.h"

namespace bm::pe {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::U8;

TEST(PeSerial, Normalised) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"...", ""},
      {"WD-WX12 3456 ", "WD-WX123456"},
      {"S4EVNX0N\t12345.", "S4EVNX0N12345"},
      {"0025_38B5_71B0_1234.", "0025_38B5_71B0_1234"},
      {"AB.CD..", "AB.CD"},
      {"AB. ", "AB"},  // the blank goes first, then the full stop
      {"AB.\r\n.", "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(normSerial(c.in), c.want) << c.in;
}

// The long form is tried on either side, since sameSerial swaps its arguments to put the longer
// first. "X12" against "X123_1" fails although it is a prefix: the next character is '3', not an
// underscore.
TEST(PeSerial, Same) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"X123", "X123", true},
      {" X 123 ", "X123.", true},
      {"X123", "X123_00000001.", true},  // the disk adds its namespace and a full stop
      {"X123_00000001.", "X123", true},
      {"X123", "X1234", false},
      {"X123", "X123-1", false},
      {"X12", "X123_1", false},
      {"X123_", "X123", true},
      {"", "", false},
      {"", "X123", false},
      {" . ", " . ", false},
      {"x123", "X123", false},  // letter case counts
  };
  for (const Case& c : cases)
    EXPECT_EQ(sameSerial(c.a, c.b), c.want) << '"' << c.a << "\" and \"" << c.b << '"';
}

TEST(PeBatch, SafeTextBlanksWhatCmdActsOn) {
  EXPECT_EQ(batchSafe("100% done!"), "100  done ");
  // Each character is replaced one for one, so "\r\n" leaves two blanks between i and j and the
  // length stays the same.
  EXPECT_EQ(batchSafe("a&b|c<d>e^f(g)h\"i\r\nj"), "a b c d e f g h i  j");
  EXPECT_EQ(batchSafe("plain: text, 1.5 GB; [x] {y} 'z' =_-/\\*?"),
            "plain: text, 1.5 GB; [x] {y} 'z' =_-/\\*?");
  EXPECT_EQ(batchSafe(""), "");
}

TEST(PeBatch, ReplacesTheFileWhole) {
  TempDir dir;
  std::string path = U8(dir / "disk.cmd");
  ASSERT_FALSE(writeBatch(path, "set DISKSWAP=1\r\nset DISKERR=a long text\r\n"));
  // The second text is shorter than the first, so an overwrite in place would leave the tail of
  // the old text behind.
  ASSERT_FALSE(writeBatch(path, "set DISK=2\r\n"));
  EXPECT_EQ(ReadFile(dir / "disk.cmd"), "set DISK=2\r\n");
  // The batch file is the only name left, so the replacement leaves no temporary file beside it.
  EXPECT_EQ(testing::FileNames(dir.path()), std::vector<std::string>{"disk.cmd"});
  // A folder that is not there: the error, and nothing made.
  EXPECT_TRUE(writeBatch(U8(dir / "gone" / "disk.cmd"), "set DISK=2\r\n"));
}

TEST(PeTarget, ReadsTheRecordOrSaysWhyNot) {
  TempDir dir;
  auto missing = readTarget(U8(dir / "target.json"));
  EXPECT_FALSE(missing);
  auto file = dir.Write("target.json", R"({"model":"Samsung SSD 970","serial":"S4 EV.",)"
                                       R"("size":500107862016,"bus":"NVMe","used":7,)"
                                       R"("machine":{"uuid":"u-1","serial":"PC1"}})");
  auto t = readTarget(U8(file));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Model, "Samsung SSD 970");
  EXPECT_EQ(t->Serial, "S4 EV.");
  // The size is beyond 32 bits, so a narrower field on the way would change it.
  EXPECT_EQ(t->Size, 500107862016);
  EXPECT_EQ(t->Machine.UUID, "u-1");
  EXPECT_TRUE(t->Replaced.empty());
  // This writes over the same file, so the path in file now leads to JSON that is cut off.
  dir.Write("target.json", R"({"model":"x",)");
  auto broken = readTarget(U8(file));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().text().empty());
}

TEST(PeSamePC, AStickWithoutIdentityFitsAnyPC) {
  EXPECT_FALSE(samePC("", ""));
  EXPECT_EQ(samePC("00000000-1111-2222-3333-444444444444", "NOT-THIS-PC").text(),
            "this stick was made for another computer: make a stick for this one on its own page");
}

#ifndef _WIN32

// The simulated PC must be set up before SMBIOSSystem is called, as the expected values are read
// from it and not written out here.
TEST(PeSamePC, ComparesTheFirmwareIdentityTrimmedAndWithoutCase) {
  testing::SimPC pc;
  testing::SimPC::MakeStandard(pc);
  winsys::SysInfo me = winsys::SMBIOSSystem();
  ASSERT_EQ(me.UUID.size(), 36u);
  ASSERT_FALSE(me.Serial.empty());
  std::string lower_uuid = me.UUID;
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : lower_uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(samePC(me.UUID, me.Serial));
  EXPECT_FALSE(samePC(" " + lower_uuid + "\t", " " + me.Serial + " "));
  EXPECT_TRUE(samePC(me.UUID, me.Serial + "1"));
  // Both identity fields must match. With one left empty the stick is not one without identity,
  // and the empty field differs from the PC's value.
  EXPECT_TRUE(samePC(me.UUID, ""));
  EXPECT_TRUE(samePC("", me.Serial));
}

TEST(PeSamePC, APCWithoutFirmwareTableFitsOnlyStickWithoutIdentity) {
  testing::SimPC pc;  // machine.json without a table
  EXPECT_FALSE(samePC("", ""));
  // A single given field is enough to ask for a comparison, which a PC with no table cannot pass.
  EXPECT_TRUE(samePC("03020100-0504-0706-0809-0A0B0C0D0E0F", ""));
}

#endif

}  // namespace
}  // namespace bm::pe
