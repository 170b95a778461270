#include "store/jump_lookup.hpp"

#include <algorithm>

#include "store/host_rules.hpp"
#include "store/ssh_hosts.hpp"

namespace vorn {

std::optional<std::string> first_unresolvable_jump(std::string_view jump,
                                                   const std::vector<std::string>& saved_aliases,
                                                   const std::vector<Host>& imported) {
  for (const std::string_view entry : comma_parts(jump)) {
    if (std::find(saved_aliases.begin(), saved_aliases.end(), entry) != saved_aliases.end()) {
      continue;
    }
    if (std::any_of(imported.begin(), imported.end(),
                    [&](const Host& h) { return h.alias == entry; })) {
      continue;
    }
    // A target the configuration refuses (an error) resolves to nothing, as
    // does a name it does not know.
    const auto looked_up = ssh_config::lookup_alias(entry);
    if (looked_up.ok() && looked_up->has_value()) continue;
    return std::string(entry);
  }
  return std::nullopt;
}

}  // namespace vorn
