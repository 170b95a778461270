#include "core/ipc/forward_spec.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/decimal.hpp"

namespace vorn {
namespace {

// Colons split only outside brackets; the brackets themselves never reach a part,
// also when unbalanced (a stray ']' leaves the depth below zero, where colons no
// longer split).
std::vector<std::string> split_parts(std::string_view text) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == ':' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

}  // namespace

Result<Spec> parse_forward_spec(ForwardKind kind, std::string_view text) {
  std::vector<std::string> parts = split_parts(text);
  Spec spec;
  spec.kind = kind;
  spec.bind_addr = "127.0.0.1";
  std::string bind_port, target_port;
  if (kind == ForwardKind::kDynamic) {
    if (parts.size() == 1) {
      bind_port = parts[0];
    } else if (parts.size() == 2) {
      spec.bind_addr = parts[0];
      bind_port = parts[1];
    } else {
      return Error::usage(
          fmt::format("bad dynamic forward spec '{}' (expected [bind:]port)", text));
    }
  } else {
    std::size_t i = 0;
    if (parts.size() == 4) {
      spec.bind_addr = parts[i++];
    } else if (parts.size() != 3) {
      return Error::usage(
          fmt::format("bad forward spec '{}' (expected [bind:]port:host:hostport)", text));
    }
    bind_port = parts[i++];
    spec.target_host = parts[i++];
    target_port = parts[i];
  }
  auto bp = read_decimal_with_sign<std::uint16_t>(bind_port);
  if (!bp) return Error::usage(fmt::format("bad port in '{}'", text));
  spec.bind_port = *bp;
  if (kind != ForwardKind::kDynamic) {
    // A listener may ask for port 0 (any free one); a connection to port 0 is
    // refused by every host, so every connection through it would be reset.
    auto tp = read_decimal_with_sign<std::uint16_t>(target_port);
    if (!tp || *tp == 0) return Error::usage(fmt::format("bad port in '{}'", text));
    spec.target_port = *tp;
  }
  return spec;
}

std::string endpoint_display(const Endpoint& endpoint) {
  if (!endpoint.host) return endpoint.path;
  return *endpoint.host + ":" + endpoint.path;
}

}  // namespace vorn
