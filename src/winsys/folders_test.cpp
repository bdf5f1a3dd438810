#include "winsys/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// A folder of the program's and a place outside it, both below a root of
// the test's own: the simulated C: in the Linux build, a temporary folder on
// Windows.
class Folders : public ::testing::Test {
 protected:
  Folders() { fs::create_directories(outside_); }

  // The Windows path of name below the root, and where it lies on this host.
  std::string below(std::string_view name) const {
#ifdef _WIN32
    return U8(root_ / name);
#else
    return "C:\\" + std::string(name);
#endif
  }
  fs::path hostOf(std::string_view name) const {
#ifdef _WIN32
    return root_.path() / name;
#else
    return pc_.Host(below(name));
#endif
  }

  // Writes the file name below the root, with any missing folders.
  void write(std::string_view name, std::string_view bytes) const {
#ifdef _WIN32
    root_.Write(name, bytes);
#else
    pc_.WriteFile(below(name), bytes);
#endif
  }

  bm::testing::TempDir root_;
#ifndef _WIN32
  bm::testing::SimPC pc_;
#endif
  const std::string folder_ = below("work");
  const fs::path host_ = hostOf("work"), outside_ = hostOf("elsewhere");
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
  write("work\\a.xml", "key");
  write("work\\sub\\deeper\\b.xml", "key");
  write("elsewhere\\target\\keep.txt", "not ours");
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_ / "sub" / "to-folder", outside_ / "target"));

  Error err = RemoveTree(folder_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_)));
  EXPECT_EQ(ReadFile(outside_ / "target" / "keep.txt"), "not ours");

  // A link in the folder's own place goes itself, its target stays.
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_, outside_ / "target"));
  err = RemoveTree(folder_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_)));
  EXPECT_EQ(ReadFile(outside_ / "target" / "keep.txt"), "not ours");

  // Nothing there: nothing to do.
  EXPECT_FALSE(RemoveTree(folder_));
}

TEST_F(Folders, RemoveTreeDeletesALinkToAFileAndNotTheFile) {
  write("work\\a.xml", "key");
  write("elsewhere\\keep.txt", "not ours");
  SKIP_WITHOUT_LINKS(testing::LinkFile(host_ / "to-file", outside_ / "keep.txt"));
  Error err = RemoveTree(folder_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_)));
  EXPECT_EQ(ReadFile(outside_ / "keep.txt"), "not ours");
}

}  // namespace
}  // namespace bm::winsys
