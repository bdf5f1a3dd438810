/*
 * Feeds CheckConnection plain strings as certificates and a scripted verifier, so no TLS is
 * involved: a pin is the SHA-256 of whatever bytes the chain holds. The tests compare both the
 * error text and the number of verifier calls, since a result alone would not show whether the
 * roots or a pin decided it.
 */
#include "cloud/connection_check.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace bm::cloud::http {
namespace {

const CertChain kChain = {"leaf certificate bytes", "intermediate certificate bytes"};

Digest pinOf(std::string_view der) { return crypto::Sha256::Of(der); }

// A system verifier that answers as told and records what it was asked.
struct FakeSystem {
  Error answer;
  int calls = 0;
  std::string host;

  Verifier AsVerifier() {
    // Captures the object itself, so the FakeSystem must outlive the verifier and not move; answer
    // is read at call time.
    return [this](const CertChain& chain, std::string_view h) {
      EXPECT_EQ(chain, kChain);
      calls++;
      host = std::string(h);
      return answer;
    };
  }
};

TEST(ConnectionCheck, NoCertificate) {
  FakeSystem system;
  Digest pin = pinOf(kChain[0]);
  // The leaf's pin is supplied, yet the empty chain must be refused before the verifier or the
  // pins are consulted.
  Error err = CheckConnection({}, "localhost", {&pin, 1}, system.AsVerifier());
  EXPECT_EQ(err.text(), "server sent no certificate");
  EXPECT_EQ(system.calls, 0);
}

TEST(ConnectionCheck, Decisions) {
  const Digest leaf = pinOf(kChain[0]);
  const Digest intermediate = pinOf(kChain[1]);
  Digest near_leaf = leaf;
  // Flips the lowest bit of the digest's last byte, so a comparison that stopped short of all 32
  // bytes would wrongly match.
  near_leaf[31] ^= 1;
  const Error mismatch = Error::New("hostname mismatch");
  const std::string not_pinned =
      "untrusted server certificate: the server is reached by IP address and its certificate is "
      "not pinned";

  struct Case {
    const char* name;
    std::optional<std::string_view> server_name;
    Error system_answer;
    std::vector<Digest> pins;
    std::string want;  // empty: accepted
    int system_calls;
  };
  // With {intermediate, leaf} the first pin fails and the second matches, so order does not
  // matter; {intermediate} alone is refused because only chain[0] is hashed.
  const Case cases[] = {
      {"trusted by the system", "site.example", {}, {}, "", 1},
      {"trusted by the system, pins beside", "site.example", {}, {intermediate}, "", 1},
      {"untrusted, no pins",
       "site.example",
       mismatch,
       {},
       "untrusted server certificate: hostname mismatch",
       1},
      {"untrusted, leaf pinned", "site.example", mismatch, {intermediate, leaf}, "", 1},
      {"untrusted, intermediate pinned",
       "site.example",
       mismatch,
       {intermediate},
       "untrusted server certificate: hostname mismatch",
       1},
      {"untrusted, a pin one bit off",
       "site.example",
       mismatch,
       {near_leaf},
       "untrusted server certificate: hostname mismatch",
       1},
      {"IP address, no pins", std::nullopt, {}, {}, not_pinned, 0},
      {"IP address, intermediate pinned", std::nullopt, {}, {intermediate}, not_pinned, 0},
      {"IP address, leaf pinned", std::nullopt, {}, {leaf}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.answer = c.system_answer;
    Error err = CheckConnection(kChain, c.server_name, c.pins, system.AsVerifier());
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(system.calls, c.system_calls);
    // Without a server name the verifier is not called and host stays empty.
    if (c.system_calls) {
      EXPECT_EQ(system.host, "site.example");
    }
  }
}

}  // namespace
}  // namespace bm::cloud::http
