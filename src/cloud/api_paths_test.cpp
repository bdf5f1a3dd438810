/*
 * Checks the release path for a plain and a hostile version, and runs all 256 byte values through
 * EscapeSegment to count what stays unescaped.
 */
#include "cloud/api_paths.h"

#include <gtest/gtest.h>

namespace bm::cloud {
namespace {

TEST(APIPathsTest, ReleaseFilesLieBelowTheirVersion) {
  EXPECT_EQ(ReleaseFilePath("1.2.3"), "/api/v1/releases/amd64/1.2.3/Marrowby.exe");
  // A version is one segment whatever it holds.
  EXPECT_EQ(ReleaseFilePath("../../x?"), "/api/v1/releases/amd64/..%2F..%2Fx%3F/Marrowby.exe");
}

TEST(APIPathsTest, OnlyUnreservedBytesStayAsTheyAre) {
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  const std::string escaped = EscapeSegment(all);
  size_t kept = 0;
  for (size_t i = 0; i < escaped.size(); i++) {
    if (escaped[i] == '%') {
      // Skips the two hex digits, which would otherwise be counted as kept characters.
      i += 2;
      continue;
    }
    kept++;
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(escaped[i])) ||
                std::string_view("-._~").find(escaped[i]) != std::string_view::npos)
        << escaped[i];
  }
  EXPECT_EQ(kept, 66u);  // 26 + 26 + 10 + 4
  // 66 bytes stay single and 190 become three each, 636 in all.
  EXPECT_EQ(escaped.size(), 66 + 3 * (256 - 66));
  EXPECT_EQ(EscapeSegment(std::string("/\0\xff", 3)), "%2F%00%FF");
}

}  // namespace
}  // namespace bm::cloud
