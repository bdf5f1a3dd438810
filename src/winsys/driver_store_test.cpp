#include "winsys/driver_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/sim_pc.h"
#include "winsys/file.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys {
namespace {

#ifndef _WIN32
TEST(DriverStoreINF, FindsPublishedNamesInAnyCase) {
  bm::testing::SimPC pc;
  const std::string stored =
      "C:\\Windows\\System32\\DriverStore\\FileRepository\\netwtw08.inf_amd64_1a2b\\netwtw08.inf";
  // The key is in lower case because the lookup lowers the name it is given: "OEM12.INF" is
  // searched as "oem12.inf".
  pc.machine.DriverStore["oem12.inf"] = stored;
  // DriverStoreINF reads machine.json on each call, so the entry has to be saved before the
  // lookups.
  pc.Save();
  for (const char* name : {"oem12.inf", "OEM12.INF"}) {
    auto path = DriverStoreINF(name);
    ASSERT_TRUE(path) << name << ": " << path.error().text();
    EXPECT_EQ(*path, stored);
  }
  auto missing = DriverStoreINF("oem13.inf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), sim::Missing().text());
}
#endif

// Windows' own answer: a published name that is not there fails; each
// published INF of the INF folder has its copy in the store.
TEST(DriverStoreINF, RealStore) {
#ifndef _WIN32
  GTEST_SKIP() << "the real driver store exists only in the Windows build";
#else
  auto missing = DriverStoreINF("oem99999.inf");
  ASSERT_FALSE(missing);
  constexpr uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
  // Only this message skips the test; any other error is a proper answer for the unknown name.
  if (missing.error().text() == SystemMessage(kCallNotImplemented))
    GTEST_SKIP() << "Wine has no driver store: SetupGetInfDriverStoreLocationW says "
                 << missing.error().text();
  std::filesystem::path inf = std::filesystem::path(std::getenv("WINDIR")) / "INF";
  std::error_code ec;
  // With ec, a folder that cannot be opened gives no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(inf, ec)) {
    std::string name = entry.path().filename().string();
    // Only INFs with a published name are looked up; the others in the folder are passed over.
    if (!name.starts_with("oem") || !name.ends_with(".inf")) continue;
    auto stored = DriverStoreINF(name);
    ASSERT_TRUE(stored) << name << ": " << stored.error().text();
    EXPECT_TRUE(FileExists(*stored)) << *stored;
  }
#endif
}

}  // namespace
}  // namespace bm::winsys
