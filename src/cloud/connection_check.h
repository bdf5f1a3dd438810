#pragma once
// The TLS check of every new connection to the website: the trusted roots
// (the system's, or a given few) for the host name, else a pinned server
// certificate. The steps are portable and work on DER bytes; only the look-up
// in the system's roots is the operating system's (SystemRoots).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cloud/http.h"

namespace bm::cloud::http {

// Certificates as the server sent them, each DER-encoded: its own first, then
// the intermediates it offers.
using CertChain = std::vector<std::string>;

// Success when chain[0] is valid now for the host name and chains to a trusted
// root through the others; else the verification error.
using Verifier = std::function<Error(const CertChain& chain, std::string_view host)>;

// server_name: the host name the connection was opened for; none when the
// server is reached by IP address.
Error CheckConnection(const CertChain& chain, std::optional<std::string_view> server_name,
                      std::span<const Digest> pins, const Verifier& verify);

// Roots that a connection's certificate must chain to, loaded once and then
// safe for concurrent use.
class Roots {
 public:
  virtual ~Roots() = default;
  // A Verifier.
  virtual Error Verify(const CertChain& chain, std::string_view host) const = 0;
};

// Only the certificates of pem (one or more), in place of the system's roots;
// OpenSSL checks the chain in both builds.
Result<std::unique_ptr<Roots>> GivenRoots(std::string_view pem);

// The system's trusted roots.
class SystemRoots final : public Roots {
 public:
  static Result<std::unique_ptr<SystemRoots>> Load();
  ~SystemRoots() override;
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  Error Verify(const CertChain& chain, std::string_view host) const override;

  struct Impl;

 private:
  explicit SystemRoots(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::cloud::http
