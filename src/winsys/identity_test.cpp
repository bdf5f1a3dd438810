/*
 * Checks the machine's identity and the Windows version as read on each platform. On Windows the
 * real system answers, so only loose bounds are tested. Elsewhere each test writes its own
 * machine.json into a temporary folder that BRINDLEMOOR_SIM names, and exact values are compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "winsys/osversion.h"
#include "winsys/smbios.h"

namespace bm::winsys {
namespace {

#ifdef _WIN32

// Wine answers these from its own registry and kernel, and from the host's
// firmware tables where it can read them.
TEST(Identity, ThisWindows) {
  OSVersion v = ReadOSVersion();
  EXPECT_FALSE(v.ProductName.empty());
  EXPECT_GE(v.Major, 6u);
  EXPECT_GT(v.Build, 0u);
  SysInfo machine = SMBIOSSystem();
  // 36 characters are 32 hex digits and four hyphens.
  EXPECT_TRUE(machine.UUID.empty() || machine.UUID.size() == 36u) << machine.UUID;
}

#else

class SimulatedIdentity : public ::testing::Test {
 protected:
  // Has to be declared before sim_, whose initializer uses its path; members are built in the
  // order of declaration.
  testing::TempDir dir_;
  testing::ScopedEnv sim_{"BRINDLEMOOR_SIM", dir_.path().string()};
};

// The raw table: its header, then one System Information structure of 27
// bytes with the strings maker, product, serial.
std::string rawSMBIOS() {
  std::string s1 = {1, 27, 1, 0, 1, 2, 0, 3};
  for (int i = 0; i < 16; i++) s1 += static_cast<char>(i);
  // These three bytes complete the structure's 27: 8 before the loop, 16 in it, 3 here.
  s1 += std::string{6, 0, 0};
  // The length is spelled out because the text holds NULs, at the first of which a string made
  // from the bare literal would end. 7 + 13 + 9 bytes and one closing NUL make 30.
  s1 += std::string("LENOVO\0 20XW0026GE \0PF2ABCDE\0\0", 30);
  // The size is 27 + 30 = 57, which fits the one char.
  std::string header = {0, 3, 4, 0, static_cast<char>(s1.size()), 0, 0, 0};
  return header + s1;
}

TEST_F(SimulatedIdentity, MachineFile) {
  dir_.Write("machine.json", R"({"smbios":")" + base64::Encode(rawSMBIOS()) + R"(",)" +
                                 R"("version":{"major":10,"minor":0,"build":22631},)"
                                 R"("currentVersion":{"ProductName":"Windows 10 Pro",)"
                                 R"("EditionID":"Professional","DisplayVersion":"23H2",)"
                                 R"("UBR":4460}})");
  SysInfo machine = SMBIOSSystem();
  // The first three groups are read with their lowest byte first, so the bytes 0, 1, 2, 3 print as
  // 03020100; the last two keep their order.
  EXPECT_EQ(machine.UUID, "03020100-0504-0706-0809-0A0B0C0D0E0F");
  EXPECT_EQ(machine.Manufacturer, "LENOVO");
  EXPECT_EQ(machine.Product, "20XW0026GE");
  EXPECT_EQ(machine.Serial, "PF2ABCDE");
  EXPECT_EQ(ReadOSVersion().String(), "Windows 11 Pro 23H2 (build 22631.4460)");
}

TEST_F(SimulatedIdentity, MissingOrDamagedMachineFileIsAnEmptyIdentity) {
  // No machine.json has been written yet; the damaged one comes further down.
  EXPECT_EQ(SMBIOSSystem(), SysInfo{});
  EXPECT_EQ(ReadOSVersion().String(), "(build 0.0)");
  dir_.Write("machine.json", R"({"smbios":"not base64!"})");
  EXPECT_EQ(SMBIOSSystem(), SysInfo{});
}

#endif

}  // namespace
}  // namespace bm::winsys
