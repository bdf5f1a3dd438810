#include "winsys/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/links.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

namespace fs = std::filesystem;
using bm::testing::ReadFile;
using bm::testing::U8;

#define SKIP_WITHOUT_LINKS(made) \
  if (std::string why = (made); !why.empty()) GTEST_SKIP() << "no links can be made here: " << why

// A folder of the program's and a place outside it: below the simulated C:
// in the Linux build, below a temporary folder on Windows.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    folder_ = U8(dir_ / "work");
    host_ = dir_ / "work";
    outside_ = dir_ / "elsewhere";
#else
    folder_ = "C:\\ProgramData\\work";
    host_ = pc_.Host(folder_);
    outside_ = pc_.Host("C:\\Users\\ada\\elsewhere");
#endif
    fs::create_directories(host_.parent_path());
    fs::create_directories(outside_);
  }

  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  bm::testing::TempDir dir_;
#ifndef _WIN32
  bm::testing::SimPC pc_;
#endif
  std::string folder_;
  fs::path host_, outside_;
};

TEST_F(Folders, MakesOnlyAFreshFolder) {
  ASSERT_FALSE(MakeFolder(folder_));
  EXPECT_TRUE(fs::is_directory(host_));
#ifndef _WIN32
  EXPECT_EQ(fs::status(host_).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  Error again = MakeFolder(folder_);
  EXPECT_TRUE(again.text().starts_with("mkdir " + folder_ + ": ")) << again.text();
  Error orphan = MakeFolder(folder_ + "\\missing\\child");
  EXPECT_TRUE(orphan.text().starts_with("mkdir " + folder_ + "\\missing\\child: "))
      << orphan.text();
}

// Whoever could put a link into the folder would otherwise choose what the
// deletion reaches.
TEST_F(Folders, RemoveTreeDeletesLinksAndNeverWhatTheyPointTo) {
  fs::create_directories(host_ / "sub" / "deeper");
  put(host_ / "a.xml", "key");
  put(host_ / "sub" / "deeper" / "b.xml", "key");
  fs::create_directories(outside_ / "target");
  put(outside_ / "target" / "keep.txt", "not ours");
  put(outside_ / "keep-too.txt", "not ours either");
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_ / "sub" / "to-folder", outside_ / "target"));
  SKIP_WITHOUT_LINKS(testing::LinkFile(host_ / "to-file", outside_ / "keep-too.txt"));

  Error err = RemoveTree(folder_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_)));
  EXPECT_EQ(ReadFile(outside_ / "target" / "keep.txt"), "not ours");
  EXPECT_EQ(ReadFile(outside_ / "keep-too.txt"), "not ours either");

  // A link in the folder's own place goes itself, its target stays.
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_, outside_ / "target"));
  err = RemoveTree(folder_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_)));
  EXPECT_EQ(ReadFile(outside_ / "target" / "keep.txt"), "not ours");

  // Nothing there: nothing to do.
  EXPECT_FALSE(RemoveTree(folder_));
}

}  // namespace
}  // namespace bm::winsys
