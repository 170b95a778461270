#pragma once
// The texts of the host commands' results (their JSON forms are the records
// or the values the handlers build).

#include <span>
#include <string>
#include <vector>

#include "core/ipc/connection_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/time.hpp"

namespace vorn {

std::string host_added_text(const std::string& alias);
std::string host_added_connected_text(const std::string& alias, const HostTestResult& r);
std::string host_test_text(const std::string& host, const HostTestResult& r);
/// `host show`: the lines of the fields that are set.
std::string host_show_text(const Host& h, std::span<const std::string> secret_names, Instant now);
std::string host_already_trusted_text(const std::string& host, const std::string& algorithm,
                                      const std::string& fingerprint);
std::string host_key_presented_text(const std::string& host, const std::string& algorithm,
                                    const std::string& fingerprint, const std::string& status);
std::string secret_cleared_text(const std::string& label, const std::string& alias, bool removed);
std::string host_import_text(bool dry_run, std::span<const std::string> aliases,
                             const std::string& file, std::span<const std::string> skipped,
                             std::span<const Host> checked);
std::string import_rejected_text(std::span<const Host> checked);

/// The aliases of the other saved hosts that reach the same endpoint, in
/// inventory order (never the host's own alias).
std::vector<std::string> hosts_with_same_target(const Host& host, std::span<const Host> saved);

/// One entry of `host list`: the alias padded to `width`, user@host:port, auth,
/// via, tags, os, last_ok, the expiry, same_as, then the note on a line of its own.
std::string format_host_list_line(const Host& host, std::span<const std::string> secret_names,
                                  std::size_t width, std::span<const Host> saved, Instant now);

/// The text of `host list`: the entries, or the line for an empty inventory or
/// for a filter that matches nothing.
std::string host_list_text(std::span<const Host> listed, std::size_t saved_count,
                           std::span<const std::string> secret_names, std::span<const Host> saved,
                           Instant now);

}  // namespace vorn
