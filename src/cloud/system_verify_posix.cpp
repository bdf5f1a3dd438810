// The system's roots as OpenSSL knows them: its default file and folder,
// which SSL_CERT_FILE and SSL_CERT_DIR override.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "cloud/connection_check.h"
#include "cloud/openssl_verify.h"

namespace bm::cloud::http {

struct SystemRoots::Impl {
  X509_STORE* store = X509_STORE_new();
  ~Impl() { X509_STORE_free(store); }
};

SystemRoots::SystemRoots(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemRoots::~SystemRoots() = default;

Result<std::unique_ptr<SystemRoots>> SystemRoots::Load() {
  auto impl = std::make_unique<Impl>();
  if (!impl->store || X509_STORE_set_default_paths(impl->store) != 1)
    return Error::New("cannot load the system's trusted certificates");
  return std::unique_ptr<SystemRoots>(new SystemRoots(std::move(impl)));
}

Error SystemRoots::Verify(const CertChain& chain, std::string_view host) const {
  return VerifyInStore(impl_->store, chain, host);
}

}  // namespace bm::cloud::http
