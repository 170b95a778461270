#include "support/scoped_env.hpp"

#include <time.h>

#include <cstdlib>

namespace vorn::test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTz::ScopedTz(const char* tz) {
  tz_.emplace("TZ", tz);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  tz_.reset();
  ::tzset();
}

}  // namespace vorn::test
