/*
 * Checks GUID parsing, printing and random generation, with the mixed byte order of the stored
 * form as the main concern.
 */
#include "base/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bm {
namespace {

// Built-in constants are made at compile time.
static_assert(MustGuid("2DC27766-F623-4200-9D64-115E9BFD4A08") ==
              Guid{0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B,
                   0xFD, 0x4A, 0x08});

TEST(Guid, FromText) {
  EXPECT_EQ(MustGuid("2DC27766-F623-4200-9D64-115E9BFD4A08"),
            (Guid{0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B,
                  0xFD, 0x4A, 0x08}));
  // Without hyphens and in mixed case the result follows the same layout: 01234567 is stored as 67
  // 45 23 01, while the last eight bytes keep text order.
  EXPECT_EQ(MustGuid("0123456789abcdef0123456789ABCDEF"),
            (Guid{0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd, 0x01, 0x23, 0x45, 0x67, 0x89,
                  0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(MustGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
            MustGuid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"));
}

TEST(Guid, TextForm) {
  EXPECT_EQ(GuidText(MustGuid("01234567-89ab-cdef-0123-456789abcdef")),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(GuidText(Guid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidDeathTest, BadTextStopsTheProgram) {
  // In turn: no digits, 31 digits, 33 digits, a letter outside A to F, and a blank, which is not
  // skipped as a hyphen is.
  for (const char* bad :
       {"", "2DC27766-F623-4200-9D64-115E9BFD4A0", "2DC27766-F623-4200-9D64-115E9BFD4A080",
        "2DC27766-F623-4200-9D64-115E9BFD4A0G", "2DC27766 F623-4200-9D64-115E9BFD4A08"})
    EXPECT_DEATH(MustGuid(bad), "bad GUID " + std::string(bad)) << bad;
}

TEST(Guid, RandomOnesAreVersion4) {
  std::set<Guid> seen;
  for (int i = 0; i < 64; i++) {
    auto g = RandomGuid();
    ASSERT_TRUE(g) << g.error().text();
    // The third group is stored low byte first, so its leading text digit, the version, sits in
    // the high half of byte 7, not byte 6.
    EXPECT_EQ((*g)[7] & 0xF0, 0x40) << GuidText(*g);
    EXPECT_EQ((*g)[8] & 0xC0, 0x80) << GuidText(*g);
    seen.insert(*g);
  }
  // With 122 random bits in each GUID, a repeat among 64 points to a broken source, not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace bm
