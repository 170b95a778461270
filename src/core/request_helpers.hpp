#pragma once
// Small helpers the request handlers share: secret redaction of errors, the
// notes of the log viewer, the default agent name and a block-wise equality.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn {

/// The error with every stored secret value masked in its message and hint
/// (mask_secret_values: every span any value covers, so a value that is a
/// prefix of another leaves no part of the longer one in clear).
Error redact_secret_values(Error error, std::span<const std::string> secrets);

/// "{n} lines from the last {window} (default window with --grep; widen with
/// --since 7d)"; none without a window.
std::optional<std::string> logs_window_note(std::uint64_t lines,
                                            const std::optional<std::string>& window);
/// " in the last {window}"; none without a window.
std::optional<std::string> format_in_the_last(const std::optional<std::string>& window);

/// The name, or "default" when there is none (an empty name stays empty).
std::string default_agent_name(const std::optional<std::string>& name);

/// Equality of two byte strings of equal length, compared 16 bytes at a time
/// (the last block overlapping the one before it).
bool bytes_eq_simd(std::string_view a, std::string_view b);

}  // namespace vorn
