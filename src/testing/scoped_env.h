#pragma once
// Environment variables changed for a test's while.

#include <optional>
#include <string>

namespace bm::testing {

// Sets (or, with no value, removes) an environment variable.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Sets an environment variable for the object's life and restores the
// earlier value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace bm::testing
