#include "winsys/virtual_disk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

#ifdef _WIN32
#include "base/win/windows.h"

#include <sddl.h>

#include "base/utf16.h"
#include "testing/temp_dir.h"
#endif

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

// A compressed or encrypted folder makes a VHDX that Windows cannot attach; a
// refusal that leaves the folder plain (a file system without compression)
// does no harm.
TEST(PlainFolderVerdict, CompressedOrEncryptedIsRefused) {
  struct Case {
    FolderState after;
    bool refused;
    std::string text;  // empty: the folder serves
  };
  const Case cases[] = {
      {{}, false, ""},
      {{}, true, ""},
      {{.compressed = true}, true, "Windows would not stop compressing D:\\t: access denied"},
      {{.compressed = true},
       false,
       "D:\\t stays compressed, and Windows cannot open a virtual disk kept there"},
      {{.encrypted = true},
       false,
       "D:\\t is encrypted, and Windows cannot open a virtual disk kept there"},
      {{.compressed = true, .encrypted = true},
       false,
       "D:\\t is encrypted, and Windows cannot open a virtual disk kept there"},
  };
  for (const Case& c : cases) {
    Error refused = c.refused ? Error::New("access denied") : Error();
    EXPECT_EQ(PlainFolderVerdict("D:\\t", c.after, refused).text(), c.text)
        << c.after.compressed << c.after.encrypted << c.refused;
  }
}

#ifdef _WIN32

// The attached disk's access list as Windows reads it: the interactive users
// may write attributes (else Explorer calls the Recycle Bin corrupted), read
// and execute, and write nothing else.
TEST(AttachedDiskSecurity, InteractiveUsersReadAndWriteAttributes) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kAttachedDiskSecurity,
                                                                   SDDL_REVISION_1, &sd, nullptr))
      << GetLastError();
  auto sid = [](WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> bytes(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(bytes.size());
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, bytes.data(), &size));
    return bytes;
  };
  std::vector<BYTE> admins = sid(WinBuiltinAdministratorsSid);
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
  EXPECT_TRUE(owner && EqualSid(owner, admins.data()));
  EXPECT_TRUE(group && EqualSid(group, admins.data()));

  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  struct Want {
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
  };
  const Want want[] = {
      {WinLocalSystemSid, GENERIC_ALL},
      {WinBuiltinAdministratorsSid, GENERIC_ALL},
      {WinInteractiveSid, GENERIC_READ | GENERIC_EXECUTE | FILE_WRITE_ATTRIBUTES},
  };
  ASSERT_EQ(dacl->AceCount, std::size(want));
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(allowed->Header.AceFlags, 0) << i;  // the disk has nothing to pass on
    EXPECT_TRUE(EqualSid(&allowed->SidStart, sid(want[i].who).data())) << i;
    EXPECT_EQ(allowed->Mask, want[i].mask) << i;
  }
  LocalFree(sd);
}

TEST(PlainFolder, AFolderOfTheTestDriveServes) {
  testing::TempDir dir;
  const std::string folder = testing::U8(dir.path());
  EXPECT_EQ(PlainFolder(folder).text(), "");
  const DWORD attributes = GetFileAttributesW(ToWide(folder).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED), 0u);
  EXPECT_NE(PlainFolder(testing::U8(dir / "missing")).text(), "");
}

// The virtual disk service is bound as the program runs: a file that is not
// there fails the opening with Windows' word, or says the service is missing.
TEST(AttachVHDX, MissingFileFailsWithAReason) {
  testing::TempDir dir;
  auto attached = AttachVHDX(testing::U8(dir / "none.vhdx"), nullptr);
  ASSERT_FALSE(attached);
  EXPECT_NE(attached.error().text(), "");
}

#endif

}  // namespace
}  // namespace bm::winsys
