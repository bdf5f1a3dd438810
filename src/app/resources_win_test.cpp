// The resources in the built brindlemoor.exe, read back through the system's
// own resource loader: the manifest, the icon group with its eight PNG
// images, and the version record.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/endian.h"
#include "base/utf16.h"
#include "base/win/windows.h"

namespace bm::app {
namespace {

// Each test opens the executable afresh and reads its resources straight from that mapping. The
// views that resource() returns are not copies, so they are valid only until TearDown frees the
// module.
class ExeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = std::filesystem::path(BM_BINARY_DIR) / "bin" / "brindlemoor.exe";
    // As a data file the executable is only mapped: none of its code runs and its own imports are
    // not loaded, so the test needs no administrator rights.
    module_ = LoadLibraryExW(exe.wstring().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << exe << " (" << GetLastError() << ")";
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  // The bytes of one resource; empty when it is missing.
  std::string_view resource(LPCWSTR type, int id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    if (!loaded) return {};
    // A resource needs no unlocking or freeing of its own; its bytes stay in place as long as the
    // module is loaded.
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module_, found)};
  }

  HMODULE module_ = nullptr;
};

TEST_F(ExeResources, ManifestAsksForAdministratorAndCommonControls) {
  std::string manifest(resource(MAKEINTRESOURCEW(24), 1));
  // These are plain substring searches, so the order of the attributes and the single spaces
  // between them count too.
  for (const char* want :
       {"name=\"Quenfield.Brindlemoor\" version=\"1.0.0.0\" processorArchitecture=\"*\"",
        "level=\"requireAdministrator\" uiAccess=\"false\"",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">true</dpiAware>", ">true</longPathAware>",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(want), std::string::npos) << want << " not in\n" << manifest;
}

TEST_F(ExeResources, IconGroupHoldsEightPngImages) {
  std::string_view group = resource(MAKEINTRESOURCEW(14), 1);
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(le::Load<uint16_t>(group, 2), 1);  // icons
  const uint16_t count = le::Load<uint16_t>(group, 4);
  ASSERT_EQ(count, 8);
  // A 6-byte header and 14 bytes for each image: 6 + 14 * 8 = 118 bytes, with nothing after them.
  ASSERT_EQ(group.size(), 6u + 14u * count);
  const int sizes[] = {256, 64, 48, 40, 32, 24, 20, 16};
  for (int i = 0; i < count; i++) {
    std::string_view entry = group.substr(6 + 14 * i, 14);
    // One byte cannot hold 256, so the format stores that width as 0.
    const int width = static_cast<uint8_t>(entry[0]) ? static_cast<uint8_t>(entry[0]) : 256;
    EXPECT_EQ(width, sizes[i]);
    EXPECT_EQ(le::Load<uint16_t>(entry, 6), 32) << sizes[i];  // bits per pixel
    // In a resource the entry ends with the id of the image's own resource, where an .ico file
    // would have an offset.
    std::string_view image = resource(MAKEINTRESOURCEW(3), le::Load<uint16_t>(entry, 12));
    // 26 bytes reach just past offset 25, the last one read below.
    ASSERT_GE(image.size(), 26u) << sizes[i];
    EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << sizes[i];
    // IHDR: big-endian width and height, 8 bits per channel, colour with alpha.
    auto be32 = [&](size_t at) {
      // Each char goes through uint8_t first, as a signed char above 0x7F would otherwise spread
      // its sign over the higher bytes. 00 00 01 00 gives 256.
      return uint32_t(uint8_t(image[at])) << 24 | uint32_t(uint8_t(image[at + 1])) << 16 |
             uint32_t(uint8_t(image[at + 2])) << 8 | uint8_t(image[at + 3]);
    };
    EXPECT_EQ(be32(16), uint32_t(sizes[i]));
    EXPECT_EQ(be32(20), uint32_t(sizes[i]));
    EXPECT_EQ(image[24], 8) << sizes[i];
    EXPECT_EQ(image[25], 6) << sizes[i];
  }
}

TEST_F(ExeResources, VersionRecordNamesTheProductAndItsMaker) {
  std::string_view version = resource(MAKEINTRESOURCEW(16), 1);
  const std::string fixed_signature("\xBD\x04\xEF\xFE", 4);
  // The fixed block follows a header and a key string, so it is found by its signature, 0xFEEF04BD
  // in little-endian order, and the offsets below count from there.
  size_t at = version.find(fixed_signature);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(le::Load<uint32_t>(version, at + 8), 0x00010000u);   // file version 1.0
  EXPECT_EQ(le::Load<uint32_t>(version, at + 12), 0u);           // .0.0
  EXPECT_EQ(le::Load<uint32_t>(version, at + 16), 0x00010000u);  // product version 1.0
  std::wstring_view text(reinterpret_cast<const wchar_t*>(version.data()), version.size() / 2);
  for (const wchar_t* want : {L"Quenfield", L"Brindlemoor", L"brindlemoor.exe", L"1.0.0"})
    EXPECT_NE(text.find(want), std::wstring_view::npos) << FromWide(want);
}

}  // namespace
}  // namespace bm::app
