/*
 * Checks the hashes, checksums, signature verification and random source against published values
 * and against their own rules. Known answers come first, then properties that must hold for other
 * input: splitting data must not change a digest or CRC, and altering a key, message or signature
 * must make verification fail. The Ed25519 tests share one set of vectors, read anew from a test
 * data file by each test.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "testing/temp_dir.h"

namespace bm::crypto {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads two digits per byte, so "0aff" gives 10 and 255. An odd last digit is ignored, and an
// empty string gives no bytes.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The 56-byte message matters: with the padding byte and the 8-byte length it needs 65 bytes,
  // one more than a SHA-256 block, so the padding spills into a second block.
  for (const auto& c : cases) EXPECT_EQ(Hex(Sha256::Of(c.in)), c.hex) << c.in.size();
}

TEST(Sha256, PiecesGiveTheSameDigestAndSumDoesNotEndTheHash) {
  std::string data(1000000, 'a');
  Sha256 h;
  size_t pos = 0;
  // Pieces grow as 1, 4, 13, 40, 121 and so on, so updates start and end at many offsets within a
  // block.
  for (size_t piece = 1; pos < data.size(); piece = piece * 3 + 1) {
    size_t n = std::min(piece, data.size() - pos);
    h.Update(bytesOf(std::string_view(data).substr(pos, n)));
    pos += n;
    // By now 1 + 4 + 13 + 40 = 58 bytes are in; the later pieces then show that taking a digest
    // midway leaves the hash usable.
    if (piece == 40) {
      EXPECT_EQ(h.Sum(), Sha256::Of(data.substr(0, pos)));
    }
  }
  EXPECT_EQ(Hex(h.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Sha256 moved = std::move(h);
  moved.Update("b");
  EXPECT_EQ(moved.Sum(), Sha256::Of(data + "b"));
}

TEST(Crc, CheckValues) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), counting(32);
  for (size_t i = 0; i < counting.size(); i++) counting[i] = i;
  EXPECT_EQ(Crc32c(bytesOf("123456789")), 0xE3069283u);
  EXPECT_EQ(Crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(counting), 0x46DD794Eu);
  EXPECT_EQ(Crc32c({}), 0u);

  EXPECT_EQ(Crc32(bytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Crc, ContinuesOverSplitInput) {
  std::string data;
  // The i / 13 term keeps the bytes from simply repeating every 256 positions.
  for (int i = 0; i < 3000; i++) data += static_cast<char>(i * 7 + i / 13);
  auto whole = bytesOf(data);
  uint32_t c = Crc32c(whole), ieee = Crc32(whole);
  // Cuts at 0 and 3000 leave one side empty, which must pass the running CRC through unchanged;
  // the others fall on and beside powers of two.
  for (size_t cut : {0, 1, 7, 8, 9, 63, 64, 65, 255, 1024, 2999, 3000}) {
    EXPECT_EQ(Crc32c(whole.subspan(cut), Crc32c(whole.first(cut))), c) << cut;
    EXPECT_EQ(Crc32(whole.subspan(cut), Crc32(whole.first(cut))), ieee) << cut;
  }
}

struct Vector {
  std::vector<uint8_t> key, message, signature;
};

std::vector<Vector> rfc8032Vectors() {
  std::istringstream in(
      testing::ReadFile(testing::SourcePath("src/base/testdata/ed25519_rfc8032.txt")));
  std::vector<Vector> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, message, signature;
    fields >> key >> message >> signature;
    // A "-" stands for the empty message, because reading fields with >> skips blanks and could
    // not see an empty one.
    out.push_back({fromHex(key), message == "-" ? std::vector<uint8_t>{} : fromHex(message),
                   fromHex(signature)});
  }
  return out;
}

TEST(Ed25519, RFC8032Vectors) {
  auto vectors = rfc8032Vectors();
  // An exact count keeps a short or unread file from passing as a loop over nothing, and guards
  // the index used next.
  ASSERT_EQ(vectors.size(), 5u);
  EXPECT_EQ(vectors[3].message.size(), 1023u);
  for (size_t i = 0; i < vectors.size(); i++) {
    const auto& v = vectors[i];
    EXPECT_TRUE(Ed25519Verify(v.key, v.message, v.signature)) << i;
    // Pairs each message with the next vector's signature, the last wrapping round to the first:
    // well-formed, but for other data.
    EXPECT_FALSE(Ed25519Verify(v.key, v.message, vectors[(i + 1) % vectors.size()].signature)) << i;
  }
}

TEST(Ed25519, AnyFlippedBitFails) {
  const auto v = rfc8032Vectors()[2];
  for (auto part : {&Vector::key, &Vector::message, &Vector::signature}) {
    // A step of 5 shares no factor with 8, so over a long field it reaches every bit position of a
    // byte while testing a fifth of the bits. Bit 15, for example, is the top bit of byte 1.
    for (size_t bit = 0; bit < (v.*part).size() * 8; bit += 5) {
      Vector bad = v;
      (bad.*part)[bit / 8] ^= 1 << bit % 8;
      EXPECT_FALSE(Ed25519Verify(bad.key, bad.message, bad.signature)) << bit;
    }
  }
  Vector longer = v;
  longer.message.push_back(0);
  EXPECT_FALSE(Ed25519Verify(longer.key, longer.message, longer.signature));
}

TEST(Ed25519, WrongLengthsAreRefused) {
  const auto v = rfc8032Vectors()[1];
  auto key = std::span<const uint8_t>(v.key);
  auto sig = std::span<const uint8_t>(v.signature);
  // Short inputs can be views of the original, but one byte too many needs a copy with room for
  // it.
  std::vector<uint8_t> sig65(v.signature);
  sig65.push_back(0);
  std::vector<uint8_t> key33(v.key);
  key33.push_back(0);
  EXPECT_FALSE(Ed25519Verify(key.first(31), v.message, sig));
  EXPECT_FALSE(Ed25519Verify(key33, v.message, sig));
  EXPECT_FALSE(Ed25519Verify({}, v.message, sig));
  EXPECT_FALSE(Ed25519Verify(key, v.message, sig.first(63)));
  EXPECT_FALSE(Ed25519Verify(key, v.message, sig65));
  EXPECT_FALSE(Ed25519Verify(key, v.message, {}));
}

TEST(RandomBytes, FillsTheBuffer) {
  std::vector<uint8_t> a(64), b(64);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  // 512 random bits alike, or all zero, would mean nothing was written.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64));
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace bm::crypto
