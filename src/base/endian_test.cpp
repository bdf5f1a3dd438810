/*
 * Checks that Store and Load put the least significant byte first at odd, unaligned offsets, in
 * byte arrays and text buffers alike.
 */
#include "base/endian.h"

#include <gtest/gtest.h>

#include <array>

namespace bm::le {
namespace {

TEST(LittleEndian, FieldsAtOffsets) {
  std::array<uint8_t, 16> b{};
  Store<uint16_t>(b, 1, 0xBEEF);
  Store<uint32_t>(b, 3, 0x01020304);
  // Covers bytes 7 to 14: 0xFE, then seven 0xFF. Byte 15 must stay 0, which shows the store stops
  // after eight bytes.
  Store<int64_t>(b, 7, -2);
  EXPECT_EQ(b[1], 0xEF);
  EXPECT_EQ(b[2], 0xBE);
  EXPECT_EQ(b[3], 0x04);
  EXPECT_EQ(b[6], 0x01);
  EXPECT_EQ(b[7], 0xFE);
  EXPECT_EQ(b[14], 0xFF);
  EXPECT_EQ(b[15], 0x00);
  EXPECT_EQ(Load<uint16_t>(b, 1), 0xBEEF);
  EXPECT_EQ(Load<uint32_t>(b, 3), 0x01020304u);
  EXPECT_EQ(Load<int64_t>(b, 7), -2);
  EXPECT_EQ(Load<uint64_t>(b, 7), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(Load<int8_t>(b, 7), -2);
}

TEST(LittleEndian, TextBuffers) {
  std::string s(6, '\0');
  Store<uint32_t>(s, 2, 0x80000001u);
  EXPECT_EQ(s, std::string("\0\0\x01\0\0\x80", 6));
  EXPECT_EQ(Load<uint32_t>(s, 2), 0x80000001u);
  EXPECT_EQ(Load<int32_t>(std::string_view(s), 2), INT32_MIN + 1);
}

}  // namespace
}  // namespace bm::le
