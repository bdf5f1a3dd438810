#include "cloud/connection_check.h"

#include <openssl/crypto.h>

#include "base/crypto.h"

namespace bm::cloud::http {

namespace {

bool pinned(std::string_view der, std::span<const Digest> pins) {
  const crypto::Digest digest = crypto::Sha256::Of(der);
  bool match = false;
  // Every pin is compared, each in constant time, so the time taken tells
  // nothing about which pin came close.
  for (const Digest& pin : pins) match |= CRYPTO_memcmp(digest.data(), pin.data(), pin.size()) == 0;
  return match;
}

}  // namespace

Error CheckConnection(const CertChain& chain, std::optional<std::string_view> server_name,
                      std::span<const Digest> pins, const Verifier& verify) {
  if (chain.empty()) return Error::New("server sent no certificate");
  Error reason;
  if (server_name) {
    reason = verify(chain, *server_name);
    if (!reason) return {};
  } else {
    reason = Error::New("the server is reached by IP address and its certificate is not pinned");
  }
  if (pinned(chain.front(), pins)) return {};
  return Errorf("untrusted server certificate: {}", reason);
}

}  // namespace bm::cloud::http
