/*
 * Keeps the build stamp and protocol number in one static cell. The first set_build_identity call
 * wins and later ones change nothing; before it, readers get "0" and kPipeProtocol.
 */
#include "core/version.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vorn {
namespace {

struct BuildCell {
  std::once_flag once;
  std::string stamp = "0";
  unsigned protocol = kPipeProtocol;
};

BuildCell& cell() {
  static BuildCell c;
  return c;
}

}  // namespace

void set_build_identity(std::string_view stamp, unsigned protocol) {
  BuildCell& c = cell();
  std::call_once(c.once, [&] {
    c.stamp = std::string(stamp);
    c.protocol = protocol;
  });
}

std::string build_stamp() { return cell().stamp; }

std::string build_version() {
  return fmt::format("0.3.2+{}/{}", cell().stamp, cell().protocol);
}

// Compares only what follows the first slash: "x/7" and "y/7" match. Two texts without a slash
// match too.
bool same_protocol_version(std::string_view a, std::string_view b) {
  auto sa = a.find('/');
  auto sb = b.find('/');
  if (sa == std::string_view::npos || sb == std::string_view::npos) {
    return sa == std::string_view::npos && sb == std::string_view::npos;
  }
  return a.substr(sa + 1) == b.substr(sb + 1);
}

}  // namespace vorn
