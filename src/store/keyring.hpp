#pragma once
// The desktop keyring through the freedesktop Secret Service (libsecret).
// Entries are addressed by the attributes service and name. Every call has a
// time limit, so a missing or hung service cannot stall the caller for long.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn::keyring {

inline constexpr std::chrono::seconds kCallLimit{5};

/// Whether a Secret Service answers on the session bus (checked once per bus
/// address; never starts a bus of its own).
bool available();

/// Failures carry the service's own text (or the time limit's); the caller
/// words the error around it. `not_found` is not a failure.
struct Failure {
  bool bad_name = false;  // the entry could not be made (a name that is no text)
  std::string text;
};

Result<std::optional<std::string>, Failure> get(std::string_view service, std::string_view name);
Result<void, Failure> set(std::string_view service, std::string_view name, std::string_view value);
/// True when an entry was deleted, false when there was none.
Result<bool, Failure> remove(std::string_view service, std::string_view name);

}  // namespace vorn::keyring
