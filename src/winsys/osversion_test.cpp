/*
 * Checks the version text and the renaming to Windows 11 with tables of made-up versions, so the
 * results do not depend on the machine running them.
 */
#include "winsys/osversion.h"

#include <gtest/gtest.h>

namespace bm::winsys {
namespace {

TEST(OSVersionString, DescribesWindows) {
  struct Case {
    OSVersion v;
    std::string want;
  };
  auto version = [](std::string name, std::string display, uint32_t build, uint64_t ubr) {
    OSVersion v;
    v.ProductName = std::move(name);
    v.DisplayVersion = std::move(display);
    v.Major = 10;
    v.Build = build;
    v.UBR = ubr;
    return v;
  };
  // An empty display version leaves two blanks before the bracket, because trimming reaches only
  // the ends of the finished text. The last case keeps "Windows 10" despite build 26100: its
  // leading blank is still there when the prefix is compared.
  const Case cases[] = {
      {version("Windows 10 Pro", "22H2", 19045, 5131), "Windows 10 Pro 22H2 (build 19045.5131)"},
      {version("Windows 10 Pro", "23H2", 22631, 4460), "Windows 11 Pro 23H2 (build 22631.4460)"},
      {version("Windows 10 Enterprise", "21H2", 21999, 1),
       "Windows 10 Enterprise 21H2 (build 21999.1)"},
      {version("Windows 10 Home", "", 19041, 0), "Windows 10 Home  (build 19041.0)"},
      {version("", "", 0, 0), "(build 0.0)"},
      {version(" Windows 10 Pro ", "24H2 ", 26100, 2314),
       "Windows 10 Pro  24H2  (build 26100.2314)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

TEST(OSVersionWin11Name, RenamesOnlyALeadingWindows10FromBuild22000) {
  struct Case {
    std::string name;
    uint32_t build;
    std::string want;
  };
  // Builds 21999 and 22000 sit on either side of the limit, and 4294967295 is the largest
  // uint32_t. The prefix must match in case and stand first, but no blank has to follow it, as
  // "Windows 10Pro" shows.
  const Case cases[] = {
      {"Windows 10 Pro", 22000, "Windows 11 Pro"},
      {"Windows 10 Pro", 21999, "Windows 10 Pro"},
      {"Windows 10 Pro", 19045, "Windows 10 Pro"},
      {"Windows 10", 22631, "Windows 11"},
      {"Windows 10Pro", 22631, "Windows 11Pro"},
      {"Microsoft Windows 10 Pro", 22631, "Microsoft Windows 10 Pro"},
      {"windows 10 Pro", 22631, "windows 10 Pro"},
      {"Windows Server 2022", 20348, "Windows Server 2022"},
      {"Windows 11 Pro", 26100, "Windows 11 Pro"},
      {"Windows 10 Pro for Workstations", 4294967295u, "Windows 11 Pro for Workstations"},
      {"", 22631, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Win11Name(c.name, c.build), c.want) << c.name << c.build;
}

}  // namespace
}  // namespace bm::winsys
