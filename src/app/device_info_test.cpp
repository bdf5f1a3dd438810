/*
 * Checks the record a PC registers with: the Windows name corrected by build number, and the exact
 * JSON that is sent. version() supplies the fixed parts of the Windows version, so a case varies
 * only name and build.
 */
#include "app/device_info.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace bm::app {
namespace {

winsys::OSVersion version(std::string name, uint32_t build) {
  winsys::OSVersion v;
  v.ProductName = std::move(name);
  v.DisplayVersion = "23H2";
  v.Major = 10;
  v.Build = build;
  v.UBR = 4460;
  return v;
}

// 22000 and 21999 pin the boundary: the same product name becomes Windows 11 at the first and
// stays Windows 10 at the second.
TEST(DeviceInfo, NamesWindows11ByItsBuild) {
  struct {
    const char* product;
    uint32_t build;
    const char* os;
  } cases[] = {
      {"Windows 10 Pro", 22631, "Windows 11 Pro 23H2 (build 22631.4460)"},
      {"Windows 10 Pro", 22000, "Windows 11 Pro 23H2 (build 22000.4460)"},
      {"Windows 10 Pro", 21999, "Windows 10 Pro 23H2 (build 21999.4460)"},
      // Only the first one, wherever it stands.
      {"Microsoft Windows 10 Pro", 22631, "Microsoft Windows 11 Pro 23H2 (build 22631.4460)"},
      {"Windows 10 Windows 10", 26100, "Windows 11 Windows 10 23H2 (build 26100.4460)"},
      {"Windows 11 Home", 26100, "Windows 11 Home 23H2 (build 26100.4460)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deviceInfoOf(version(c.product, c.build), {}).OS, c.os) << c.product;
}

TEST(DeviceInfo, SendsOnlyWhatThisProgramKnows) {
  winsys::SysInfo machine;
  machine.Manufacturer = "LENOVO";
  machine.Product = "20XW";
  machine.UUID = "4C4C4544-0042-3510-8052-B4C04F4E3332";
  machine.Serial = "PF2ABCDE";
  const auto info = deviceInfoOf(version("Windows 10 Pro", 19045), machine);
  // The whole text is compared, so a new field shows up here; computer and disk are sent empty.
  EXPECT_EQ(json::Encode(info),
            R"x({"computer":"","os":"Windows 10 Pro 23H2 (build 19045.4460)","disk":"",)x"
            R"x("clientVersion":"1.0.0","arch":"amd64","hardware":")x" +
                machine.Hardware() + R"x("})x");
  // The comparison above would also hold if Hardware() returned nothing.
  EXPECT_FALSE(info.Hardware.empty());
}

}  // namespace
}  // namespace bm::app
