/*
 * Checks release keys, manifests and version numbers. The SignedManifest tests start from a stored
 * key and manifest that verify, then alter one copy at a time and compare the exact error text,
 * which tells which check stopped it. The other tests build their own values, and the last one
 * signs a new manifest with the openssl tool to show that Message, ParsePublicKey and Verify agree
 * with an outside signer.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "base/base64.h"
#include "base/json.h"
#include "release/key.h"
#include "release/manifest.h"
#include "release/version.h"
#include "testing/temp_dir.h"

namespace bm::release {
namespace {

std::string testdata(std::string_view name) {
  return testing::ReadFile(testing::SourcePath("src/release/testdata/" + std::string(name)));
}

// A manifest and key made once with the openssl tool and kept as test data,
// so that both builds check a signature that no code here made.
class SignedManifest : public ::testing::Test {
 protected:
  // Loads both values afresh for each test, so a test may change manifest freely. A failed ASSERT
  // here keeps the test body from running on an empty key or manifest.
  void SetUp() override {
    auto k = ParsePublicKey(testdata("release.pub"));
    ASSERT_TRUE(k) << k.error().text();
    key = *k;
    auto m = json::Parse<Manifest>(testdata("manifest.json"));
    ASSERT_TRUE(m) << m.error().text();
    manifest = *m;
  }
  std::vector<uint8_t> key;
  Manifest manifest;
};

TEST_F(SignedManifest, ReadsAndVerifies) {
  EXPECT_EQ(manifest.Version, "2.4.1");
  EXPECT_EQ(manifest.Arch, "amd64");
  EXPECT_EQ(manifest.Size, 18734592);
  EXPECT_EQ(manifest.Published.RFC3339(), "2026-03-02T10:15:00Z");
  EXPECT_EQ(manifest.Verify(key).text(), "");
}

// The new date leaves Message as it was, so the old signature still holds. Code that relies on
// Published gets no proof of it from Verify.
TEST_F(SignedManifest, PublishedIsNotSigned) {
  manifest.Published = Time::FromCivil(2030, 1, 1, 0, 0, 0);
  EXPECT_EQ(manifest.Verify(key).text(), "");
}

// Each change must get past the earlier checks to reach the signature: "2.4.2" is a valid version,
// the altered digest is still 64 lower-case hex digits, and the size stays above 0. A signature
// that is not base64, is too short or is empty gives the same error as a wrong one.
TEST_F(SignedManifest, ChangingASignedFieldBreaksTheSignature) {
  const Manifest good = manifest;
  std::vector<void (*)(Manifest&)> changes = {
      [](Manifest& m) { m.Version = "2.4.2"; },
      [](Manifest& m) { m.Arch = "arm64"; },
      [](Manifest& m) { m.SHA256[0] = m.SHA256[0] == '0' ? '1' : '0'; },
      [](Manifest& m) { m.Size++; },
      [](Manifest& m) { m.Signature[3] = m.Signature[3] == 'A' ? 'B' : 'A'; },
      [](Manifest& m) { m.Signature = "not base64!"; },
      [](Manifest& m) { m.Signature = base64::Encode("too short"); },
      [](Manifest& m) { m.Signature.clear(); },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    // A new copy for each change keeps one alteration from hiding the next.
    Manifest m = good;
    changes[i](m);
    EXPECT_EQ(m.Verify(key).text(), "the release signature is not valid") << i;
  }
}

// Rows with two defects fix the order. Version "1.0" with no key reports the key, and version "x"
// with size 0 reports the version. A key of 31 bytes is treated like a missing one.
TEST_F(SignedManifest, ChecksComeInOrder) {
  struct Case {
    void (*change)(Manifest&);
    std::vector<uint8_t> key;
    std::string want;
  } cases[] = {
      {[](Manifest&) {}, std::vector<uint8_t>(key.begin(), key.end() - 1),
       "no release key built in"},
      {[](Manifest&) {}, {}, "no release key built in"},
      {[](Manifest& m) { m.Version = "1.0"; }, {}, "no release key built in"},
      {[](Manifest& m) { m.Version = "1.0"; }, key, "invalid version \"1.0\""},
      {[](Manifest& m) { m.Version = "v2.4.1\n"; }, key, "invalid version \"v2.4.1\\n\""},
      {[](Manifest& m) {
         m.Version = "x";
         m.Size = 0;
       },
       key, "invalid version \"x\""},
      // The signed text lowers the digest, but the manifest must carry it lowered.
      {[](Manifest& m) {
         // This row only tests something while the stored digest contains a letter, since toupper
         // leaves decimal digits alone.
         for (char& c : m.SHA256) c = std::toupper(static_cast<unsigned char>(c));
       },
       key, "invalid release hash or size"},
      {[](Manifest& m) { m.SHA256.pop_back(); }, key, "invalid release hash or size"},
      {[](Manifest& m) { m.SHA256 += "0"; }, key, "invalid release hash or size"},
      {[](Manifest& m) { m.SHA256[10] = 'g'; }, key, "invalid release hash or size"},
      {[](Manifest& m) { m.Size = 0; }, key, "invalid release hash or size"},
      {[](Manifest& m) { m.Size = -18734592; }, key, "invalid release hash or size"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Manifest m = manifest;
    cases[i].change(m);
    EXPECT_EQ(m.Verify(cases[i].key).text(), cases[i].want) << i;
  }
}

// The two outputs treat the digest differently: Message lowers "ABCDEF", while the JSON keeps it
// as stored. The 58 zeros fill it up to 64 characters. The signature is never checked here, so any
// text will do.
TEST(Manifest, MessageAndJSON) {
  Manifest m;
  m.Version = "1.2.3";
  m.Arch = "amd64";
  m.SHA256 = "ABCDEF" + std::string(58, '0');
  m.Size = 42;
  m.Published = Time::FromCivil(2026, 1, 2, 3, 4, 5);
  m.Signature = "c2ln";
  EXPECT_EQ(m.Message(), "Quenfield Marrowby release v1\nversion=1.2.3\narch=amd64\nsha256=abcdef" +
                             std::string(58, '0') + "\nsize=42\n");
  EXPECT_EQ(json::Encode(m), "{\"version\":\"1.2.3\",\"arch\":\"amd64\",\"sha256\":\"ABCDEF" +
                                 std::string(58, '0') +
                                 "\",\"size\":42,\"published\":\"2026-01-02T03:04:05Z\","
                                 "\"signature\":\"c2ln\"}");
  // Nothing is left out, even when empty.
  EXPECT_EQ(json::Encode(Manifest{}),
            "{\"version\":\"\",\"arch\":\"\",\"sha256\":\"\",\"size\":0,"
            "\"published\":\"0001-01-01T00:00:00Z\",\"signature\":\"\"}");
}

TEST(ParsePublicKey, Cases) {
  // 32 bytes encode to 44 characters, the last of them padding.
  const std::string key32 = base64::Encode(std::string(32, 'k'));
  EXPECT_EQ(ParsePublicKey(" \t" + key32 + "\r\n").value(), std::vector<uint8_t>(32, 'k'));
  // The bad keys are one byte short, one byte long, empty, blank, without their padding, and in
  // the URL alphabet. Bytes of 0xFF make that last one differ, as they encode to underscores where
  // standard base64 has slashes.
  for (std::string bad :
       {base64::Encode(std::string(31, 'k')), base64::Encode(std::string(33, 'k')), std::string(""),
        std::string("   "), key32.substr(0, 43),
        base64::EncodeURL(std::vector<uint8_t>(32, 0xFF)) + "="}) {
    auto k = ParsePublicKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text(), "invalid release public key") << bad;
  }
}

TEST(Version, Valid) {
  // Leading zeros are allowed as long as a part has no more than five digits.
  for (const char* v : {"0.0.0", "1.2.3", "99999.99999.99999", "01.002.0003"})
    EXPECT_TRUE(ValidVersion(v)) << v;
  // The last entry starts with a digit from outside ASCII, which must not count as one.
  for (const char* v : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3 ", " 1.2.3", "1.2.3\n", "1..3",
                        "1.2.", ".1.2", "+1.2.3", "1.-2.3", "123456.0.0",
                        "1.2.12345678901234567890", "1.2.3a", "1,2,3", "\u0661.2.3"})
    EXPECT_FALSE(ValidVersion(v)) << v;
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9. "01.0.0" and "1.0.0" are equal, hence false
// both ways round, and an invalid version on either side also gives false.
TEST(Version, Newer) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"1.10.0", "1.9.9", true},        {"1.9.9", "1.10.0", false}, {"1.0.0", "1.0.0", false},
      {"1.0", "0.9.0", false},          {"v1.0.0", "0.9.0", false}, {"1.0.0", "garbage", false},
      {"2.0.0", "1.99999.99999", true}, {"1.2.10", "1.2.9", true},  {"1.3.0", "1.2.99", true},
      {"0.0.1", "0.0.0", true},         {"01.0.0", "1.0.0", false}, {"1.0.0", "01.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A fresh key and signature from the openssl tool, through the same steps
// that the maker's release process takes.
TEST(Manifest, SignedByOpenSSLTool) {
#ifdef _WIN32
  GTEST_SKIP() << "the openssl command-line tool is not there under Wine";
#else
  testing::TempDir dir;
  Manifest m;
  m.Version = "3.0.17";
  m.Arch = "amd64";
  m.SHA256 = std::string(64, 'e');
  m.Size = 123456789;
  // The tool signs exactly these bytes and Verify builds them again later, so the signed fields
  // must stay unchanged until the first Verify below. Signature is not part of the message and can
  // be filled in afterwards.
  dir.Write("message", m.Message());
  // Runs a command inside the temporary folder, so the file names in it can be relative; 0 means
  // that it succeeded.
  auto run = [&](const std::string& command) {
    std::string line = "cd '" + dir.path().string() + "' && " + command + " 2>&1";
    return std::system(line.c_str());
  };
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out key.pem"), 0);
  ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey key.pem -in message -out signature"), 0);
  ASSERT_EQ(run("openssl pkey -in key.pem -pubout -outform DER -out public.der"), 0);

  // The DER public key is a fixed 12-byte header and then the raw 32-byte key.
  std::string der = testing::ReadFile(dir / "public.der");
  ASSERT_EQ(der.size(), 44u);
  // The length is given because the header ends in a zero byte: read as a C string, it would stop
  // after 11 bytes.
  ASSERT_EQ(der.substr(0, 12), std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12));
  // The added line break stands for a key read from a text file, which ParsePublicKey has to trim.
  auto key = ParsePublicKey(base64::Encode(der.substr(12)) + "\n");
  ASSERT_TRUE(key);

  m.Signature = base64::Encode(testing::ReadFile(dir / "signature"));
  EXPECT_EQ(m.Verify(*key).text(), "");
  // The size is still above 0, so it is the signature check that fails and not the size check.
  m.Size--;
  EXPECT_EQ(m.Verify(*key).text(), "the release signature is not valid");
#endif
}

}  // namespace
}  // namespace bm::release
