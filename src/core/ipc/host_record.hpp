#pragma once
// The saved-host records of hosts.toml as plain data. Field order is the
// declaration order of the records on the wire and in the file; field names
// are the wire names. Reading and writing them lives elsewhere (TOML in
// store/, JSON beside the other wire records).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

/// What vorn last learnt about a host. Every field may be absent, and absent
/// differs from present-but-empty.
struct Facts {
  std::optional<std::string> os;           // `uname -s` in lower case
  std::optional<std::string> os_pretty;    // PRETTY_NAME or the macOS product name
  std::optional<std::string> kernel;       // `uname -r`
  std::optional<std::string> arch;         // `uname -m`
  std::optional<std::string> hostname;     // the host's own name
  std::optional<std::string> last_ok;      // RFC 3339 local time with milliseconds
  std::optional<std::string> last_addr;    // "host:port" of that connection
  std::optional<std::string> charmap;      // `locale charmap`
  std::optional<std::string> utf8_locale;  // a UTF-8 locale the host offers

  bool operator==(const Facts&) const = default;
};

/// One saved host: 24 stored fields plus the never-stored flag `unsaved`.
struct Host {
  std::string alias;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> key;       // private key file
  std::optional<std::string> key_name;  // generated key in the key store
  std::optional<std::string> jump;      // jump hosts, separated by ","
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<Facts> facts;
  std::optional<std::string> proxy_command;
  std::vector<std::string> identity_files;
  std::optional<std::string> certificate;
  std::optional<bool> identities_only;  // absent: not set
  std::optional<std::string> host_key_alias;
  std::optional<std::string> host_key_policy;  // "tofu" or "strict"; absent: the setting applies
  std::vector<std::string> known_hosts_files;
  bool legacy_algos = false;
  std::map<std::string, std::string> algorithms;  // kind -> expression, ascending byte order
  std::vector<std::string> config_errors;         // non-empty: refused for connections
  std::vector<std::string> config_warnings;
  std::optional<bool> compression;     // absent: the setting applies
  std::optional<std::string> expires;  // RFC 3339
  // Not stored: true for a record resolved from a target or the OpenSSH
  // configuration rather than read from hosts.toml.
  bool unsaved = false;

  bool operator==(const Host&) const = default;
};

}  // namespace vorn
