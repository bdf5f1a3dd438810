// OpenSSL reads the roots' file from SSL_CERT_FILE when the roots are loaded.

#include "testing/trusted_root.h"

namespace bm::cloud::http {

TrustedTestRoot::TrustedTestRoot(const std::filesystem::path& pem) {
  if (!std::filesystem::exists(pem)) problem_ = "no test root at " + pem.string();
  cert_file_.emplace("SSL_CERT_FILE", pem.string());
}

TrustedTestRoot::~TrustedTestRoot() = default;

}  // namespace bm::cloud::http
