// OpenSSL reads the roots' file from SSL_CERT_FILE when the roots are loaded.

#include <stdlib.h>

#include "cloud/test_root.h"

namespace bm::cloud::http {

TrustedTestRoot::TrustedTestRoot(const std::filesystem::path& pem) {
  if (const char* old = getenv("SSL_CERT_FILE")) saved_ = old;
  if (!std::filesystem::exists(pem)) problem_ = "no test root at " + pem.string();
  setenv("SSL_CERT_FILE", pem.c_str(), 1);
}

TrustedTestRoot::~TrustedTestRoot() {
  if (saved_)
    setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace bm::cloud::http
