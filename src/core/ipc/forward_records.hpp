#pragma once
// A port forward held by the daemon and its `Spec` (what was asked for).

#include <cstdint>
#include <optional>
#include <string>

#include "core/ipc/wire_enums.hpp"

namespace vorn {

/// What is forwarded: `target_host` is written also for a dynamic forward.
struct Spec {
  ForwardKind kind = ForwardKind::kLocal;
  std::string bind_addr{};
  std::uint16_t bind_port = 0;
  std::string target_host{};
  std::uint16_t target_port = 0;

  bool operator==(const Spec&) const = default;
};

struct ForwardInfo {
  std::string id{};
  std::string host{};
  Spec spec{};
  std::string created_at{};
  std::uint64_t connections = 0;
  bool alive = false;
  std::string description{};
  std::uint64_t failures = 0;
  std::optional<std::string> last_error{};
  std::uint64_t reconnects = 0;

  bool operator==(const ForwardInfo&) const = default;
};

}  // namespace vorn
