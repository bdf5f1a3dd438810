// The system's roots as OpenSSL knows them: its default file and folder,
// which SSL_CERT_FILE and SSL_CERT_DIR override.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/openssl_ptr.h"
#include "cloud/connection_check.h"

namespace bm::cloud::http {

namespace {

using Cert = ossl::X509Ptr;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;

Cert parse(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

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
  if (chain.empty()) return Error::New("no certificate to verify");
  Cert leaf = parse(chain.front());
  if (!leaf) return Error::New("the server's certificate cannot be parsed");
  Stack intermediates(sk_X509_new_null());
  if (!intermediates) return Error::New("out of memory");
  for (size_t i = 1; i < chain.size(); i++) {
    // One that does not parse cannot help to build a chain; the rest may.
    if (Cert c = parse(chain[i]); c && sk_X509_push(intermediates.get(), c.get()) > 0) c.release();
  }

  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), impl_->store, leaf.get(), intermediates.get()) != 1)
    return Error::New("out of memory");
  // The standard checks for a TLS server, including the name.
  if (X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1 ||
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.data(), host.size()) !=
          1)
    return Error::New("out of memory");
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

}  // namespace bm::cloud::http
