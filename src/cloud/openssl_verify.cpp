/*
 * Verifies a server's certificate chain with OpenSSL against a store of trusted roots. GivenRoots
 * fills a store from PEM text and wraps it in StoreRoots, which keeps it and passes it to
 * VerifyInStore for each chain. A refused chain comes back with OpenSSL's own reason as the error.
 */
#include "cloud/openssl_verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/openssl_ptr.h"

namespace bm::cloud::http {

namespace {

using Cert = ossl::X509Ptr;

// Frees the certificates along with the stack, so whatever is pushed must belong to the stack.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;
using StorePtr = std::unique_ptr<X509_STORE, ossl::Freer<X509_STORE_free>>;

// Gives null for bytes that do not parse. d2i_X509 advances the pointer it is given, hence the
// local copy.
Cert parse(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

class StoreRoots final : public Roots {
 public:
  explicit StoreRoots(StorePtr store) : store_(std::move(store)) {}
  Error Verify(const CertChain& chain, std::string_view host) const override {
    return VerifyInStore(store_.get(), chain, host);
  }

 private:
  StorePtr store_;
};

}  // namespace

Error VerifyInStore(X509_STORE* store, const CertChain& chain, std::string_view host) {
  if (chain.empty()) return Error::New("no certificate to verify");
  Cert leaf = parse(chain.front());
  if (!leaf) return Error::New("the server's certificate cannot be parsed");
  Stack intermediates(sk_X509_new_null());
  if (!intermediates) return Error::New("out of memory");
  // Starts at 1 because the first certificate is the server's own. A certificate is released to
  // the stack only after the push has succeeded; otherwise it is freed here.
  for (size_t i = 1; i < chain.size(); i++) {
    // One that does not parse cannot help to build a chain; the rest may.
    if (Cert c = parse(chain[i]); c && sk_X509_push(intermediates.get(), c.get()) > 0) c.release();
  }

  // The context only borrows the leaf and the intermediates, so it is declared after them and
  // destroyed before them.
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), intermediates.get()) != 1)
    return Error::New("out of memory");
  // The standard checks for a TLS server, including the name.
  if (X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1 ||
      X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.data(), host.size()) !=
          1)
    return Error::New("out of memory");
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

Result<std::unique_ptr<Roots>> GivenRoots(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!store || !bio) return Error::New("out of memory");
  int count = 0;
  // The store takes its own reference, so each certificate can be freed at the end of its round.
  while (Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
      return Error::New("cannot add a trusted root certificate");
    count++;
  }
  // The read that finds no more certificates complains of a missing start
  // line; any other complaint is a certificate that cannot be read.
  const unsigned long last = ERR_peek_last_error();
  // The error queue belongs to the thread; the expected complaint must not be left for a later
  // OpenSSL call to find.
  ERR_clear_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return Error::New("a trusted root certificate cannot be read");
  if (count == 0) return Error::New("the trusted roots hold no PEM certificate");
  return std::unique_ptr<Roots>(std::make_unique<StoreRoots>(std::move(store)));
}

}  // namespace bm::cloud::http
