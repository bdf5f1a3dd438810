#pragma once
// The TLS check of every new connection to the website: the system's trusted
// roots for the host name, else a pinned server certificate. The steps are
// portable and work on DER bytes; only the look-up in the system's roots is
// the operating system's (SystemRoots).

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

// The system's trusted roots, loaded once and then safe for concurrent use.
class SystemRoots {
 public:
  static Result<std::unique_ptr<SystemRoots>> Load();
  ~SystemRoots();
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  // A Verifier.
  Error Verify(const CertChain& chain, std::string_view host) const;

  struct Impl;

 private:
  explicit SystemRoots(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::cloud::http
