#pragma once
// known_hosts: which host keys belong to which hosts. Reads OpenSSH known_hosts
// files (plain and hashed names, wildcards, negations, markers), answers
// whether a presented key is known, and writes only the data home's own file.
// Nothing is cached: every call reads the files afresh. Only regular files are
// read, without waiting on them: the calls block on the disk and on the lock of
// the own file, so callers keep them off the connection strands and workers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

/// Larger known_hosts files are not read (lookups pass them over; append and
/// remove_host fail with IO naming the file).
inline constexpr std::uint64_t kMaxKnownHostsFileSize = 64ull << 20;

/// A public key as known_hosts compares it: equal keys have equal wire blobs.
struct PublicKey {
  std::string type;  // the known_hosts type name ("ssh-rsa" for every RSA key)
  std::string blob;  // the OpenSSH wire encoding

  bool operator==(const PublicKey& o) const { return blob == o.blob; }
};

/// Reads "<type> <base64>" as an OpenSSH public key; none when it does not read.
std::optional<PublicKey> parse_public_key(std::string_view type, std::string_view base64);
/// A key from its wire blob; none when the library cannot read it.
std::optional<PublicKey> public_key_from_blob(std::string_view blob);
/// "<type> <base64>" as the SSH key library writes it.
std::string public_key_text(const PublicKey& key);
/// "SHA256:" and the unpadded Base64 of the SHA-256 of the blob.
std::string format_fingerprint(const PublicKey& key);

struct KnownHostsEntry {
  std::optional<std::string> marker;
  PublicKey key;
  std::uint64_t line = 0;  // 1-based, blank and comment lines counted
};

struct HostKeyCheck {
  enum class Kind { kKnown, kUnknown, kChanged, kRevoked };
  Kind kind = Kind::kUnknown;
  std::string path;        // kChanged, kRevoked
  std::uint64_t line = 0;  // kChanged, kRevoked

  bool operator==(const HostKeyCheck&) const = default;
};

class KnownHosts {
 public:
  /// `own_file` is the only file written; `known_hosts_files` are read after it
  /// (a leading "~/" stands for the home folder), then the user's
  /// ~/.ssh/known_hosts when `use_system_known_hosts`. No file is touched here.
  KnownHosts(std::string own_file, const std::vector<std::string>& known_hosts_files,
             bool use_system_known_hosts);

  const std::string& own_file() const { return own_file_; }
  const std::vector<std::string>& other_files() const { return other_files_; }

  /// The distinct key types recorded for the host (unmarked lines), first met first.
  std::vector<std::string> recorded_key_algorithms(std::string_view host, std::uint16_t port) const;
  /// Revoked beats everything; the first file that decides wins; a host with
  /// recorded keys none of which equals the presented key is Changed, whatever
  /// the key types.
  HostKeyCheck check_host_key(std::string_view host, std::uint16_t port,
                              const PublicKey& key) const;
  /// Records the key in the own file (creating its folder and file). Appends
  /// and removals of every process are ordered by an flock on "<own>.lock".
  Result<void> append(std::string_view host, std::uint16_t port, const PublicKey& key) const;
  /// Removes the host's names from the own file, through a temporary file and
  /// a rename; returns the number of lines removed or rewritten. A file with
  /// nothing to remove is left as it is.
  Result<std::uint64_t> remove_host(std::string_view host, std::uint16_t port) const;

 private:
  std::string own_file_;
  std::vector<std::string> other_files_;
};

/// "host" for port 22, else "[host]:port".
std::string known_hosts_entry_name(std::string_view host, std::uint16_t port);
/// The lines of a file's text that apply to the entry name, in file order.
std::vector<KnownHostsEntry> parse_host_entries(std::string_view text, std::string_view name);
/// The text without the entry name's lines (plain names compared case-insensitively
/// as the reader compares them, no patterns; hashed names): a line naming other
/// hosts too keeps them; marker lines and lines the reader takes for no entry stay
/// as they are; every kept line ends in LF. `count` is raised once per line dropped
/// or rewritten, and a second pass over the result finds nothing more.
std::string known_hosts_without_host(std::string_view text, std::string_view name,
                                     std::uint64_t* count);
/// A case-insensitive wildcard match ("*", "?") of the whole name.
bool host_pattern_matches(std::string_view pattern, std::string_view name);
/// A "|1|salt|hash" host field against the name (HMAC-SHA1, exact case).
bool known_hosts_hashed_match(std::string_view host_field, std::string_view name);
/// The known_hosts type name of a key algorithm ("ssh-rsa" for every RSA signature name).
std::string known_hosts_key_type(std::string_view algorithm);

}  // namespace vorn
