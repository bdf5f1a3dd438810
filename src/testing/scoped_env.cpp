/*
 * Sets or removes environment variables, ScopedEnv putting back on destruction what it found on
 * construction.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace bm::testing {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");  // empty removes it
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before SetEnv, which may invalidate getenv's pointer; old_ stays empty when the
  // variable was absent.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

}  // namespace bm::testing
