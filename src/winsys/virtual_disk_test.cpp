#include "winsys/virtual_disk.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace bm::winsys {
namespace {

TEST(PhysicalDriveNumber, NumberedDrivesOnly) {
  struct Case {
    std::string path;
    int number;  // -1: refused
  };
  const Case cases[] = {
      {"\\\\.\\PhysicalDrive3", 3},
      {"\\\\.\\PhysicalDrive12", 12},
      {"\\\\.\\PhysicalDrive", -1},
      {"\\\\.\\PhysicalDrive3x", -1},
      {"\\\\.\\PhysicalDrive-1", -1},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk3", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto n = PhysicalDriveNumber(c.path);
    if (c.number < 0) {
      ASSERT_FALSE(n) << c.path;
      EXPECT_EQ(n.error().text(), "unexpected disk " + Quote(c.path));
    } else {
      ASSERT_TRUE(n) << c.path << ": " << n.error().text();
      EXPECT_EQ(*n, c.number);
    }
  }
}

}  // namespace
}  // namespace bm::winsys
