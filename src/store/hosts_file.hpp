#pragma once
// hosts.toml: the document of saved hosts, read with a TOML library and
// written by our own writer in its fixed layout.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"

namespace vorn {

/// The document of hosts.toml: the hosts in file order.
struct HostsFile {
  std::vector<Host> hosts;

  /// Reads the text of hosts.toml. On failure the text is the TOML reader's
  /// message naming the offending key; nothing of the document is used then.
  static Result<HostsFile, std::string> parse(std::string_view text);

  /// The whole text of hosts.toml for `hosts`, in the order given (the store
  /// sorts before writing). Fails only on text that is not valid UTF-8:
  /// INTERNAL "toml serialize: {}".
  static Result<std::string> to_toml(const std::vector<Host>& hosts);

  /// OpenSSH client configuration for `hosts`, in the order given. `key_path`
  /// gives the file of a managed key from its name; a host whose login
  /// password is among `secret_names` gets a comment instead of the secret.
  /// USAGE "host '{}': {field} holds a line break and cannot be exported", or
  /// "… is empty and cannot be exported" (OpenSSH refuses empty arguments).
  static Result<std::string> export_ssh_config(
      const std::vector<Host>& hosts, const std::function<std::string(std::string_view)>& key_path,
      const std::vector<std::string>& secret_names);
};

/// A value as OpenSSH (and our reader) reads it back as one word: unchanged
/// when plain, else in double quotes with `"` and `\` escaped.
std::string quote_config_value(std::string_view value);

/// The UTF-8 locale a session on this host should switch to: none when the
/// host's character map is unknown or already UTF-8.
std::optional<std::string> needed_utf8_locale(const Facts& facts);

}  // namespace vorn
