#include "core/request_helpers.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/text_helpers.hpp"

namespace vorn {

Error redact_secret_values(Error error, std::span<const std::string> secrets) {
  error.message = mask_secret_values(error.message, secrets);
  if (error.hint) error.hint = mask_secret_values(*error.hint, secrets);
  return error;
}

std::optional<std::string> logs_window_note(std::uint64_t lines,
                                            const std::optional<std::string>& window) {
  if (!window) return std::nullopt;
  return fmt::format("{} lines from the last {} (default window with --grep; widen with --since 7d)",
                     lines, *window);
}

std::optional<std::string> format_in_the_last(const std::optional<std::string>& window) {
  if (!window) return std::nullopt;
  return " in the last " + *window;
}

std::string default_agent_name(const std::optional<std::string>& name) {
  return name ? *name : std::string("default");
}

bool bytes_eq_simd(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  const std::size_t whole = n - n % 16;
  for (std::size_t i = 0; i < whole; i += 16) {
    if (std::memcmp(a.data() + i, b.data() + i, 16) != 0) return false;
  }
  if (n % 16 != 0) {
    if (n >= 16) return std::memcmp(a.data() + n - 16, b.data() + n - 16, 16) == 0;
    return std::memcmp(a.data(), b.data(), n) == 0;
  }
  return true;
}

}  // namespace vorn
