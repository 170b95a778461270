#pragma once
// The one error value of vorn: a code, a short lower-case message and an
// optional hint naming the next step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vorn {

/// The 14 codes, in their fixed wire order (the index is the position).
enum class ErrorCode : std::uint8_t {
  kUsage,
  kNotFound,
  kAlreadyExists,
  kConnect,
  kAuth,
  kHostKeyMismatch,
  kTimeout,
  kSecret,
  kRemote,
  kSessionClosed,
  kBusy,
  kDaemon,
  kIo,
  kInternal,
};

inline constexpr int kErrorCodeCount = 14;

/// The wire name of a code ("USAGE" ... "INTERNAL").
std::string_view error_code_name(ErrorCode code);

/// The code's name in the display form ("Usage", "NotFound", ... "Internal").
std::string_view error_code_display_name(ErrorCode code);

/// Exact, case-sensitive lookup of a wire name; none for any other text.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

/// The reader's message for an unknown name: "unknown variant `{}`, expected one of `USAGE`, ...".
std::string unknown_error_code_message(std::string_view name);

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;
  std::optional<std::string> hint;  // absent and empty differ: empty is written as ""

  Error() = default;
  Error(ErrorCode c, std::string msg) : code(c), message(std::move(msg)) {}
  Error(ErrorCode c, std::string msg, std::string h)
      : code(c), message(std::move(msg)), hint(std::move(h)) {}

  static Error usage(std::string msg) { return Error(ErrorCode::kUsage, std::move(msg)); }
  static Error io(std::string msg) { return Error(ErrorCode::kIo, std::move(msg)); }
  static Error internal(std::string msg) { return Error(ErrorCode::kInternal, std::move(msg)); }

  /// Sets (or replaces) the hint.
  Error with_hint(std::string h) && {
    hint = std::move(h);
    return std::move(*this);
  }
  Error with_hint(std::string h) const& {
    Error e = *this;
    e.hint = std::move(h);
    return e;
  }

  /// An operating-system failure: IO with the errno's text, no hint.
  static Error from_io(int errno_value);
  /// A JSON reader or writer failure: INTERNAL "json: {}".
  static Error from_json(std::string_view description);
  /// A TOML writer failure: INTERNAL "toml serialize: {}".
  static Error from_toml_ser(std::string_view description);
  /// A regular expression that does not compile: USAGE "invalid regex: {}".
  static Error from_regex(std::string_view description);

  bool operator==(const Error&) const = default;
};

/// The display text: "{DisplayName}: {message}", then " (hint: {hint})" when there is one.
std::string error_display_text(const Error& e);

/// REMOTE "server refused to execute the command".
Error exec_refused_error();

/// The text of an operating-system error: strerror's text + " (os error N)"; for a
/// refusal of the kind of file an open met (os::file_kind_category's values), what it
/// met and what belonged there ("a FIFO, not a regular file").
std::string os_error_text(int errno_value);

/// Error with a formatted message; the variadic shim keeps one compiled body.
Error make_error_v(ErrorCode code, fmt::string_view format, fmt::format_args args);
template <class... A>
Error make_error(ErrorCode code, fmt::format_string<A...> format, A&&... args) {
  return make_error_v(code, format, fmt::make_format_args(args...));
}

}  // namespace vorn
