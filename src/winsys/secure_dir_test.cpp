#include "winsys/secure_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/fake_clock.h"
#include "testing/links.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

using bm::testing::U8;

namespace fs = std::filesystem;

// Making links needs what the system allows; without it the test cannot run.
// Wine answers with a descriptor of its own making, whatever was set.
#define SKIP_IF_ACCESS_NOT_KEPT(path, want)                                                 \
  if (testing::OnWine() && AccessOf(path) != (want))                                        \
  GTEST_SKIP() << "Wine does not keep the owner and access list that were set: it reports " \
               << AccessOf(path)

// An empty text from made means that the link exists. The argument is evaluated once, so the call
// that makes the link can be passed directly. GTEST_SKIP returns from the function it stands in,
// so this belongs in the test's own body.
#define SKIP_WITHOUT_LINKS(made) \
  if (std::string why = (made); !why.empty()) GTEST_SKIP() << "no links can be made here: " << why
using bm::testing::ReadFile;
using testing::AccessOf;
using testing::IsLink;

// What the folder itself and each thing below it is given.
#ifdef _WIN32
constexpr char kFolderAccess[] = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
#else
constexpr char kFolderAccess[] = "700";
#endif

// The data folder below a place of its own: the simulated PC's
// C:\ProgramData in the Linux build, a temporary folder on Windows.
class SecureDirTest : public ::testing::Test {
 protected:
  // folder_ is the path as the code under test receives it, host_ the same place as the test's own
  // file calls reach it. They differ in the Linux build, where a drive-letter path is mapped into
  // the simulated PC.
  void SetUp() override {
#ifdef _WIN32
    folder_ = U8(dir_ / "ProgramData" / "Brindlemoor");
    host_ = dir_ / "ProgramData" / "Brindlemoor";
    outside_ = dir_ / "elsewhere";
#else
    folder_ = "C:\\ProgramData\\Brindlemoor";
    host_ = pc_.Host(folder_);
    outside_ = pc_.Host("C:\\Users\\ada\\elsewhere");
#endif
    // Only the parent is made: the tests decide whether the data folder starts missing, as a
    // folder, as a link or as a file.
    fs::create_directories(host_.parent_path());
    fs::create_directories(outside_);
  }

  Error secure() { return SecureDir(folder_, clock_); }

  // Every entry below root: its kind, its access and, for files, content.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // The link question comes first because is_directory follows links and would call a link to
      // a folder a folder.
      std::string kind = IsLink(e.path())             ? "link"
                         : fs::is_directory(e.path()) ? "folder"
                                                      : "file " + ReadFile(e.path());
      // Keys are relative to root and values join kind, content and access: a file holding "bytes"
      // with mode 0700 gives "cache/deep/part" the value "file bytes 700".
      out[U8(fs::relative(e.path(), root))] = kind + " " + AccessOf(e.path());
    }
    return out;
  }

  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  bm::testing::TempDir dir_;
#ifndef _WIN32
  bm::testing::SimPC pc_;
#endif
  // Fixed, so that the name a link is moved to is known beforehand: 20804 whole days of 86400
  // seconds plus 16397 seconds for 04:33:17 make 1797481997.
  bm::testing::FakeClock clock_{Time::FromCivil(2026, 12, 17, 4, 33, 17)};
  const std::string kAside = ".link-1797481997";  // the clock's seconds since 1970
  std::string folder_;
  fs::path host_, outside_;
};

TEST_F(SecureDirTest, MakesTheFolderAndItsLogs) {
  ASSERT_FALSE(fs::exists(host_));
  Error err = secure();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(fs::is_directory(host_ / "logs"));
  EXPECT_FALSE(IsLink(host_));
  // Comes after the checks that do not depend on access, so that those still count under Wine.
  SKIP_IF_ACCESS_NOT_KEPT(host_, kFolderAccess);
  EXPECT_EQ(AccessOf(host_), kFolderAccess);
}

// Whoever could plant a link there would choose where the program's files go.
TEST_F(SecureDirTest, FolderThatIsALinkIsMovedAsideAndItsTargetKept) {
  fs::path target = outside_ / "target";
  fs::create_directories(target);
  put(target / "keep.txt", "not ours");
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_, target));
  auto before = tree(outside_);
  std::string targetAccess = AccessOf(target);

  Error err = secure();
  ASSERT_FALSE(err) << err.text();

  fs::path aside = host_;
  // Appends to the last name without a separator, giving "Brindlemoor.link-1797481997" beside the
  // data folder.
  aside += kAside;
  EXPECT_TRUE(IsLink(aside));
  // Both sides are made canonical, since the link may spell its target differently.
  EXPECT_EQ(fs::canonical(testing::LinkTarget(aside)), fs::canonical(target));
  EXPECT_EQ(tree(outside_), before);
  EXPECT_EQ(AccessOf(target), targetAccess);
  EXPECT_FALSE(IsLink(host_));
  EXPECT_TRUE(fs::is_directory(host_ / "logs"));
  EXPECT_EQ(AccessOf(host_), kFolderAccess);
}

TEST_F(SecureDirTest, LinksBelowAreDeletedAndTheirTargetsKept) {
  fs::path victim = outside_ / "victim";
  fs::create_directories(victim);
  put(victim / "system.ini", "precious");
  put(outside_ / "secret.txt", "secret");
  fs::create_directories(host_ / "cache");
  put(host_ / "state.json", "{}");
  // The first creation of "logs" accepts this link as it is; the walk then deletes it, and only
  // the last step makes a real folder there.
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_ / "logs", victim));
  SKIP_WITHOUT_LINKS(testing::LinkFile(host_ / "cache" / "peek.txt", outside_ / "secret.txt"));
#ifndef _WIN32
  // A link whose target is gone is a link all the same.
  SKIP_WITHOUT_LINKS(testing::LinkFile(host_ / "cache" / "stale", outside_ / "gone"));
#endif
  auto before = tree(outside_);

  Error err = secure();
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(tree(outside_), before);
  EXPECT_FALSE(IsLink(host_ / "logs"));
  EXPECT_TRUE(fs::is_directory(host_ / "logs"));
  EXPECT_TRUE(fs::is_empty(host_ / "logs"));
  // symlink_status looks at the entry itself; a plain exists would follow a leftover link and miss
  // one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_ / "cache" / "peek.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_ / "cache" / "stale")));
  EXPECT_EQ(ReadFile(host_ / "state.json"), "{}");
}

// A hard link is the other file itself: changing its access would lock a
// file elsewhere to the Administrators. Every link is gone before the
// folder's access list is set, which Windows passes on to all below it.
TEST_F(SecureDirTest, HardLinksAreDeletedBeforeTheFolderIsLocked) {
  put(outside_ / "system.dll", "precious");
  fs::create_directories(host_ / "cache");
  put(host_ / "state.json", "{}");
#ifndef _WIN32
  fs::permissions(outside_ / "system.dll", fs::perms(0644));
#endif
  auto hardLink = [](const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::create_hard_link(target, link, ec);
    return ec ? ec.message() : "";
  };
  SKIP_WITHOUT_LINKS(hardLink(host_ / "grab.dll", outside_ / "system.dll"));
  SKIP_WITHOUT_LINKS(hardLink(host_ / "cache" / "grab.dll", outside_ / "system.dll"));
  auto before = tree(outside_);
  std::string atLock = "not called";
  Error err = securedir::secureDirWatched(folder_, clock_, [&](std::string_view path) {
    if (path != folder_) return;
    atLock.clear();
    for (const fs::path& p : {host_ / "grab.dll", host_ / "cache" / "grab.dll"})
      if (fs::exists(fs::symlink_status(p))) atLock += U8(p) + " ";
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(atLock, "") << "links left when the folder's access list was set";
  EXPECT_EQ(tree(outside_), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_ / "grab.dll")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_ / "cache" / "grab.dll")));
  EXPECT_EQ(fs::hard_link_count(outside_ / "system.dll"), 1u);
  EXPECT_EQ(ReadFile(host_ / "state.json"), "{}");
}

TEST_F(SecureDirTest, EverythingBelowKeepsOnlyWhatItInherits) {
  fs::create_directories(host_ / "cache" / "deep");
  put(host_ / "state.json", "{}");
  put(host_ / "cache" / "deep" / "part", "bytes");
#ifndef _WIN32
  // Wide modes make the change visible. The folder is set to 0700 outright, while entries below
  // are masked with 07700: 0666 becomes 0600, and 0755 becomes 0700 because the owner's execute
  // bit stays.
  fs::permissions(host_, fs::perms::all);
  fs::permissions(host_ / "cache", fs::perms::all);
  fs::permissions(host_ / "state.json", fs::perms(0666));
  fs::permissions(host_ / "cache" / "deep" / "part", fs::perms(0755));
#endif
  Error err = secure();
  ASSERT_FALSE(err) << err.text();
  SKIP_IF_ACCESS_NOT_KEPT(host_, kFolderAccess);
  EXPECT_EQ(AccessOf(host_), kFolderAccess);
  // "logs" is expected although the test never makes it: it is created before the walk and so is
  // restricted with the rest.
  std::map<std::string, std::string> want = {
#ifdef _WIN32
      {"cache", "folder O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"},
      {"cache\\deep", "folder O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"},
      {"cache\\deep\\part", "file bytes O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"},
      {"logs", "folder O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"},
      {"state.json", "file {} O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"},
#else
      {"cache", "folder 700"}, {"cache/deep", "folder 700"},  {"cache/deep/part", "file bytes 700"},
      {"logs", "folder 700"},  {"state.json", "file {} 600"},
#endif
  };
  EXPECT_EQ(tree(host_), want);
}

// Another process swaps a folder for a link to somewhere else after the walk
// has found it a real folder and before the walk changes it. The change must
// go to the folder that was checked (wherever it was moved), never to the
// link's target or anything below it.
TEST_F(SecureDirTest, FolderSwappedForALinkAfterItsCheckLeavesTheTargetAlone) {
  fs::path victim = outside_ / "victim";
  fs::create_directories(victim / "inner");
  put(victim / "system.ini", "precious");
  fs::create_directories(host_ / "cache");
  put(host_ / "cache" / "part", "bytes");
  // Beside the data folder, so the moved folder is outside the walked path, and not in outside_,
  // whose tree must stay equal.
  fs::path away = host_.parent_path() / "cache-away";
#ifndef _WIN32
  // Bits for group and others are set so that a change reaching the target would show, as 0755
  // turning into 0700.
  fs::permissions(victim, fs::perms(0755));
  fs::permissions(victim / "system.ini", fs::perms(0644));
  fs::permissions(host_ / "cache", fs::perms(0755));
#endif
  auto before = tree(outside_);
  std::string victimAccess = AccessOf(victim);
  // Built the way the walk joins a folder and a name, because the callback compares texts; in the
  // Linux build it ends in "Brindlemoor/cache" after the backslashes.
  const std::string cache = folder_ + securedir::kSeparator + "cache";
  std::string moveFailed, noLink;
  Error err = securedir::secureDirWatched(folder_, clock_, [&](std::string_view path) {
    // Acts only on the one folder, and only once: after the move, away exists.
    if (path != cache || fs::exists(away)) return;
    std::error_code ec;
    // The error_code form keeps a refused rename from throwing through the walk; the reason is
    // kept for the checks below.
    fs::rename(host_ / "cache", away, ec);
    if (ec) {
      moveFailed = ec.message();
      return;
    }
    // The result is kept for later because a skip in here would leave only the callback.
    noLink = testing::LinkFolder(host_ / "cache", victim);
  });
  SKIP_WITHOUT_LINKS(noLink);
  ASSERT_FALSE(err) << err.text();
  SKIP_IF_ACCESS_NOT_KEPT(host_, kFolderAccess);
  EXPECT_EQ(AccessOf(victim), victimAccess);
  EXPECT_EQ(tree(outside_), before);
  // Expected on Windows, where the walk opens entries without shared deleting, so the rename is
  // refused.
  if (!moveFailed.empty()) {
    // The walk keeps the folder open so that it cannot be moved: no swap at all.
    EXPECT_TRUE(fs::is_directory(host_ / "cache")) << moveFailed;
    return;
  }
#ifndef _WIN32
  // The open descriptor follows the folder to its new place, and its entries are opened through
  // that descriptor, so both modes change there.
  EXPECT_EQ(AccessOf(away), "700");
  EXPECT_EQ(AccessOf(away / "part"), "600");
#endif
}

TEST_F(SecureDirTest, RunningAgainChangesNothing) {
  fs::create_directories(host_ / "cache");
  put(host_ / "cache" / "part", "bytes");
  put(host_ / "logs" / "brindlemoor.log", "a line\r\n");
  Error err = secure();
  ASSERT_FALSE(err) << err.text();
  auto first = tree(host_);
  std::string access = AccessOf(host_);
  err = secure();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tree(host_), first);
  EXPECT_EQ(AccessOf(host_), access);
  // The parent's tree is the data folder's entry plus everything in it; a folder moved aside would
  // add at least one more.
  EXPECT_EQ(tree(host_.parent_path()).size(), first.size() + 1) << "nothing moved aside";
}

TEST_F(SecureDirTest, LinkThatCannotBeMovedAsideIsReported) {
  fs::path target = outside_ / "target";
  fs::create_directories(target);
  fs::path aside = host_;
  aside += kAside;
  // A folder with something in it already holds the name the link would be moved to, so the rename
  // fails.
  fs::create_directories(aside);
  put(aside / "occupied", "x");
  SKIP_WITHOUT_LINKS(testing::LinkFolder(host_, target));
  Error err = secure();
  ASSERT_TRUE(err);
  // Stops before the system's own wording, which differs between platforms.
  std::string prefix = folder_ + " is a link and cannot be moved aside: rename " + folder_;
  EXPECT_TRUE(err.text().starts_with(prefix)) << err.text();
  // The failure comes before any folder is made, so the link stays and no "logs" appears in its
  // target.
  EXPECT_TRUE(IsLink(host_));
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(SecureDirTest, FolderThatCannotBeMadeIsReported) {
  put(host_, "a file, not a folder");
  // A file is neither a folder nor a link, so creation is attempted and its error is returned
  // before any access is changed.
  Error err = secure();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("mkdir " + folder_ + ": ")) << err.text();
  EXPECT_EQ(ReadFile(host_), "a file, not a folder");
}

}  // namespace
}  // namespace bm::winsys
