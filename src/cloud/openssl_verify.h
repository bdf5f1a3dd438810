#pragma once
// The chain check of OpenSSL against a store of roots: the system's roots in
// the Linux build, and given roots in both builds.

#include <openssl/x509_vfy.h>

#include <string_view>

#include "base/error.h"
#include "cloud/connection_check.h"

namespace bm::cloud::http {

// Success when chain[0] is valid now as a TLS server's certificate for host
// and chains to a root of store through the others.
Error VerifyInStore(X509_STORE* store, const CertChain& chain, std::string_view host);

}  // namespace bm::cloud::http
