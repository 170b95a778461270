#pragma once
// The enumerations that cross the pipe, the MCP answers and the records on
// disk as one name out of a fixed list. The index of a value is its position
// in its list; on the wire a value is always its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace vorn {

enum class SessionState : std::uint8_t { kRunning, kWaitingInput, kQuiet, kExited, kDisconnected };
enum class PromptKind : std::uint8_t { kPassword, kConfirm, kShell, kRepl, kPager, kInput };
enum class JobState : std::uint8_t { kRunning, kExited, kKilled, kLost };
enum class Severity : std::uint8_t { kInfo, kWarning, kCritical };
enum class ForwardKind : std::uint8_t { kLocal, kRemote, kDynamic };

/// The wire names of an enumeration, index 0 first.
template <class E>
struct WireNames;

template <>
struct WireNames<SessionState> {
  static constexpr std::array<std::string_view, 5> kNames{"running", "waiting_input", "quiet",
                                                          "exited", "disconnected"};
};
template <>
struct WireNames<PromptKind> {
  static constexpr std::array<std::string_view, 6> kNames{"password", "confirm", "shell",
                                                          "repl",     "pager",   "input"};
};
template <>
struct WireNames<JobState> {
  static constexpr std::array<std::string_view, 4> kNames{"running", "exited", "killed", "lost"};
};
template <>
struct WireNames<Severity> {
  static constexpr std::array<std::string_view, 3> kNames{"info", "warning", "critical"};
};
template <>
struct WireNames<ForwardKind> {
  static constexpr std::array<std::string_view, 3> kNames{"local", "remote", "dynamic"};
};

/// The name of a value (never outside the list).
template <class E>
constexpr std::string_view wire_name(E value) {
  return WireNames<E>::kNames[static_cast<std::size_t>(value)];
}
inline std::string_view wire_name(ErrorCode code) { return error_code_name(code); }

/// Exact, case-sensitive lookup: no trimming, no prefix, no alias.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = WireNames<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vorn
