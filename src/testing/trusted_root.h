#pragma once
// Tests only: the test root CA as a trusted root of the system, for as long as
// the object lives.

#include <filesystem>
#include <optional>
#include <string>

#include "testing/scoped_env.h"

namespace bm::cloud::http {

class TrustedTestRoot {
 public:
  // Must exist before the pool that should trust the root is made.
  explicit TrustedTestRoot(const std::filesystem::path& pem);
  ~TrustedTestRoot();
  TrustedTestRoot(const TrustedTestRoot&) = delete;
  TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;

  // Why the root could not be made trusted; empty when it is.
  const std::string& Problem() const { return problem_; }

 private:
  std::string problem_;
  std::optional<testing::ScopedEnv> cert_file_;  // Linux: where OpenSSL finds the roots
  const void* added_ = nullptr;                  // the certificate to remove at the end
};

}  // namespace bm::cloud::http
