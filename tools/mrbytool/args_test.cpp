/*
 * Checks ParseArgs from the outside: which fields a good command line fills, and the full error
 * text for a bad one. Two tables of cases carry most of it, one for the options of make and one
 * for mistakes, so a new option or message usually means a new row. Nothing here touches a disk,
 * and the file names are mere words.
 */
#include "mrbytool/args.h"

#include <gtest/gtest.h>

namespace bm::mrbytool {
namespace {

using Words = std::vector<std::string>;

TEST(MrbytoolArgs, Commands) {
  auto make = ParseArgs({"make", "disk.raw", "out.mrby"});
  ASSERT_TRUE(make.ok()) << make.error().text();
  EXPECT_EQ(make->Command, Command::Make);
  EXPECT_EQ(make->Disk, "disk.raw");
  EXPECT_EQ(make->Image, "out.mrby");
  EXPECT_FALSE(make->FormatVersion);
  EXPECT_EQ(make->ParentImage, "");

  auto verify = ParseArgs({"verify", "a.mrby"});
  ASSERT_TRUE(verify.ok()) << verify.error().text();
  EXPECT_EQ(verify->Command, Command::Verify);
  EXPECT_EQ(verify->Image, "a.mrby");

  auto vhdx = ParseArgs({"vhdx", "a.mrby", "b.vhdx"});
  ASSERT_TRUE(vhdx.ok()) << vhdx.error().text();
  EXPECT_EQ(vhdx->Command, Command::Vhdx);
  EXPECT_EQ(vhdx->Image, "a.mrby");
  EXPECT_EQ(vhdx->Vhdx, "b.vhdx");

  // Help wins wherever it stands: "make -h" lacks both of its paths, and "verify x --help" has
  // already gathered one.
  for (const Words& w : {Words{"help"}, Words{"--help"}, Words{"-h"}, Words{"make", "-h"},
                         Words{"verify", "x", "--help"}}) {
    auto a = ParseArgs(w);
    ASSERT_TRUE(a.ok()) << w[0];
    EXPECT_EQ(a->Command, Command::Help) << w.back();
  }
}

TEST(MrbytoolArgs, MakeOptions) {
  struct Case {
    Words words;
    // An empty optional means that no version was asked for, which differs from asking for 1 or 2.
    // The rows mix "--name value" with "--name=value" and put options before, between and after
    // the paths, as order must not matter.
    std::optional<uint32_t> version;
    std::string parent, parentDisk, disk, image;
  } cases[] = {
      {{"make", "--version", "1", "d", "i"}, 1, "", "", "d", "i"},
      {{"make", "d", "--version=2", "i"}, 2, "", "", "d", "i"},
      {{"make", "--parent", "p.mrby", "--parent-disk", "p.raw", "d", "i"},
       {},
       "p.mrby",
       "p.raw",
       "d",
       "i"},
      {{"make", "d", "i", "--parent-disk=p.raw", "--version", "2", "--parent=p.mrby"},
       2,
       "p.mrby",
       "p.raw",
       "d",
       "i"},
      // After "--" every word is a path, and a lone "-" is always one.
      {{"make", "--", "--version", "-"}, {}, "", "", "--version", "-"},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.words);
    ASSERT_TRUE(a.ok()) << c.words[1] << ": " << a.error().text();
    EXPECT_EQ(a->Command, Command::Make);
    EXPECT_EQ(a->FormatVersion, c.version) << c.words[1];
    EXPECT_EQ(a->ParentImage, c.parent);
    EXPECT_EQ(a->ParentDisk, c.parentDisk);
    EXPECT_EQ(a->Disk, c.disk);
    EXPECT_EQ(a->Image, c.image);
  }
}

TEST(MrbytoolArgs, Mistakes) {
  // Some rows hold more than one mistake, so they also fix which is reported. "--parent=" beside a
  // valid --parent-disk gives "needs a path", because setOption refuses the value before the pair
  // is compared. "verify --version 1 a" is refused by the option's name, before its value is
  // looked at.
  struct Case {
    Words words;
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"mount", "x"}, "unknown command \"mount\""},
      {{"make", "d"}, "make takes DISK IMAGE, not 1 path"},
      {{"make", "d", "i", "j"}, "make takes DISK IMAGE, not 3 paths"},
      {{"verify"}, "verify takes IMAGE, not 0 paths"},
      {{"verify", "a", "b"}, "verify takes IMAGE, not 2 paths"},
      {{"vhdx", "a"}, "vhdx takes IMAGE OUT.vhdx, not 1 path"},
      {{"make", "--version", "3", "d", "i"}, "format version must be 1 or 2, not \"3\""},
      {{"make", "--version=", "d", "i"}, "format version must be 1 or 2, not \"\""},
      {{"make", "d", "i", "--version"}, "--version needs a value"},
      {{"make", "--version", "1", "--version", "1", "d", "i"}, "--version given twice"},
      {{"make", "--parent", "p", "d", "i"}, "--parent and --parent-disk go together"},
      {{"make", "--parent-disk", "p", "d", "i"}, "--parent and --parent-disk go together"},
      {{"make", "--parent=", "--parent-disk", "p", "d", "i"}, "--parent needs a path"},
      {{"make", "--parent", "a", "--parent", "b", "d", "i"}, "--parent given twice"},
      {{"make", "--fast", "d", "i"}, "unknown option --fast"},
      {{"verify", "--version", "1", "a"}, "--version is an option of make only"},
      {{"vhdx", "a", "b", "--parent=p"}, "--parent is an option of make only"},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.words);
    // The label is the expected error, as the first row has no words to show.
    ASSERT_FALSE(a.ok()) << c.error;
    // The whole text is compared, so a change of wording in ParseArgs, even "path" against
    // "paths", has to be made here too.
    EXPECT_EQ(a.error().text(), c.error);
  }
}

}  // namespace
}  // namespace bm::mrbytool
