/*
 * Checks both Base64 forms against fixed vectors, against OpenSSL's encoder, and against malformed
 * text. Valid cases go through encoding and decoding, so an error made alike in both directions
 * still meets an outside answer. The refusal cases pin down the strictness: padding, alphabet,
 * unused bits and length each have an input that breaks them.
 */
#include "base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.h"

namespace bm::base64 {
namespace {

// Folds success and failure into one string, so that a failed comparison prints the decoder's
// message instead of a bare mismatch.
std::string text(const Result<std::vector<uint8_t>>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().text();
}

TEST(Base64, RFC4648Vectors) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.plain.data()),
                                   c.plain.size());
    EXPECT_EQ(Encode(c.plain), c.std);
    EXPECT_EQ(Encode(bytes), c.std);
    EXPECT_EQ(EncodeURL(bytes), c.url);
    EXPECT_EQ(text(Decode(c.std)), c.plain) << c.std;
    EXPECT_EQ(text(DecodeURL(c.url)), c.plain) << c.url;
  }
}

// OpenSSL's encoder is an independent witness for every tail length.
TEST(Base64, MatchesOpenSSLAndRoundTrips) {
  std::vector<uint8_t> data(200);
  ASSERT_FALSE(crypto::RandomBytes(data));
  for (size_t n = 0; n <= data.size(); n++) {
    std::span<const uint8_t> in(data.data(), n);
    std::string want(4 * ((n + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte above; its return value
    // leaves the NUL out, and resize cuts it off.
    want.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), in.data(), n));
    ASSERT_EQ(Encode(in), want) << n;
    auto back = Decode(want);
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), in.begin(), in.end())) << n;
    auto url = DecodeURL(EncodeURL(in));
    ASSERT_TRUE(url) << n;
    EXPECT_TRUE(std::equal(url->begin(), url->end(), in.begin(), in.end())) << n;
  }
}

TEST(Base64, StrictDecodingRefusesBadInput) {
  const char* bad_std[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // too long
      "Z===",       // one character cannot hold a byte
      "====",       // nothing but padding
      "Zg==Zg==",   // padding inside
      "Zm9\nZg==",  // line breaks are not accepted
      " Zm9",       // nor spaces
      "Zm9-",       // URL alphabet
      "Zh==",       // unused bits set
      "Zm9=",       // unused bits set
      "Zm\x80v",    // not ASCII
  };
  for (const char* t : bad_std) EXPECT_FALSE(Decode(t)) << t;
  // The explicit length keeps the NUL inside the input; a plain C string would end at "Zm".
  EXPECT_FALSE(Decode(std::string_view("Zm\0v", 4)));

  // "Zm9" fails on its last character: '9' is 61, whose two low bits are 01, while "Zm8" (60) is
  // valid.
  const char* bad_url[] = {"Zg==", "Zg=", "Z", "Zm9vY", "Zm9+", "Zm9/", "Zh", "Zm9", "Zm 9v"};
  for (const char* t : bad_url) EXPECT_FALSE(DecodeURL(t)) << t;
}

TEST(Base64, ErrorNamesThePosition) {
  EXPECT_EQ(Decode("Zm9v*m9v").error().text(), "invalid base64 data at byte 4");
}

}  // namespace
}  // namespace bm::base64
