#pragma once
// Environment variables changed for one scope and put back when it ends, also
// after a failed assertion.

#include <optional>
#include <string>

namespace vorn::test {

/// Sets (or with nullptr unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

/// $TZ for the scope (a POSIX zone rule needs no zone database); the C library
/// is told with tzset() on the way in and on the way out.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace vorn::test
