#include "core/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "os/file.hpp"

namespace vorn {
namespace {

constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    "USAGE",   "NOT_FOUND", "ALREADY_EXISTS", "CONNECT",        "AUTH", "HOST_KEY_MISMATCH",
    "TIMEOUT", "SECRET",    "REMOTE",         "SESSION_CLOSED", "BUSY", "DAEMON",
    "IO",      "INTERNAL",
};

constexpr std::array<std::string_view, kErrorCodeCount> kDisplayNames = {
    "Usage",   "NotFound", "AlreadyExists", "Connect",       "Auth", "HostKeyMismatch",
    "Timeout", "Secret",   "Remote",        "SessionClosed", "Busy", "Daemon",
    "Io",      "Internal",
};

}  // namespace

std::string_view error_code_display_name(ErrorCode code) {
  return kDisplayNames[static_cast<std::size_t>(code)];
}

std::string error_display_text(const Error& e) {
  std::string out = fmt::format("{}: {}", error_code_display_name(e.code), e.message);
  if (e.hint) out += fmt::format(" (hint: {})", *e.hint);
  return out;
}

std::string_view error_code_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)]; }

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string unknown_error_code_message(std::string_view name) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += kNames[i];
    out += '`';
  }
  return out;
}

std::string os_error_text(int errno_value) {
  // An open refused for the kind of file it met carries no errno of the system's.
  if (os::is_file_kind_error(errno_value)) return os::file_kind_text(errno_value);
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return fmt::format("{} (os error {})", s, errno_value);
}

Error Error::from_io(int errno_value) { return Error(ErrorCode::kIo, os_error_text(errno_value)); }

Error Error::from_json(std::string_view description) {
  return Error(ErrorCode::kInternal, fmt::format("json: {}", description));
}

Error Error::from_toml_ser(std::string_view description) {
  return Error(ErrorCode::kInternal, fmt::format("toml serialize: {}", description));
}

Error Error::from_regex(std::string_view description) {
  return Error(ErrorCode::kUsage, fmt::format("invalid regex: {}", description));
}

Error exec_refused_error() {
  return Error(ErrorCode::kRemote, "server refused to execute the command");
}

Error make_error_v(ErrorCode code, fmt::string_view format, fmt::format_args args) {
  return Error(code, fmt::vformat(format, args));
}

}  // namespace vorn
