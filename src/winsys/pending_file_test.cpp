/*
 * Follows a replacement through its outcomes in a temporary folder: committed, dropped, failed at
 * the rename and failed at creation. After the first three, the folder listing shows whether a
 * temporary file stayed behind, and the content under the final name shows whether the old data
 * survived.
 */
#include "winsys/pending_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

namespace fs = std::filesystem;
using bm::testing::ReadFile;
using bm::testing::U8;

TEST(PendingFile, TheFinalNameKeepsItsContentUntilTheCommit) {
  bm::testing::TempDir dir;
  dir.Write("f", "old");
  auto pending = PendingFile::Create(U8(dir / "f"));
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->path(), U8(dir / "f.part"));
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(pending->file().Write("new"));
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  Error err = pending->Commit();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir / "f"), "new");
  EXPECT_EQ(bm::testing::FileNames(dir.path()), std::vector<std::string>{"f"});
  EXPECT_TRUE(pending->Commit()) << "a second commit must not rename anything";
}

TEST(PendingFile, DroppedWithoutCommitLeavesNothing) {
  bm::testing::TempDir dir;
  dir.Write("f", "old");
  {
    auto pending = PendingFile::Create(U8(dir / "f"), {.suffix = ".tmp"});
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_FALSE(pending->file().Write("half"));
    EXPECT_EQ(bm::testing::FileNames(dir.path()), (std::vector<std::string>{"f", "f.tmp"}));
  }
  // Leaving the block ran the destructor, which closed and removed f.tmp.
  EXPECT_EQ(bm::testing::FileNames(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFile(dir / "f"), "old");
}

TEST(PendingFile, AFailedRenameRemovesTheTemporaryFile) {
  bm::testing::TempDir dir;
  // A folder under the final name cannot be replaced by a file.
  fs::create_directory(dir / "f");
  dir.Write("f/inside", "kept");
  // Writing f.part works and only the rename fails, so this reaches the clean-up inside Commit.
  Error err = ReplaceFile(U8(dir / "f"), "new");
  EXPECT_TRUE(err);
  EXPECT_EQ(bm::testing::FileNames(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFile(dir / "f" / "inside"), "kept");
}

TEST(PendingFile, ReplaceFileWritesAWholeFile) {
  bm::testing::TempDir dir;
  std::string content(100000, 'x');
  Error err = ReplaceFile(U8(dir / "f"), content, {.owner_only = true});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir / "f"), content);
#ifndef _WIN32
  // The rename keeps the mode that the temporary file was created with, so the final file is 0600
  // too.
  EXPECT_EQ(fs::status(dir / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(PendingFile, CreateFailsInAMissingFolder) {
  bm::testing::TempDir dir;
  auto pending = PendingFile::Create(U8(dir / "missing" / "f"));
  ASSERT_FALSE(pending);
  // The error names the temporary file, since that is the one being opened.
  EXPECT_NE(pending.error().text().find("f.part"), std::string::npos) << pending.error().text();
}

}  // namespace
}  // namespace bm::winsys
