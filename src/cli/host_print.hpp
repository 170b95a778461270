#pragma once
// The texts of the host commands' results (their JSON forms are the records
// or the values the handlers build).

#include <span>
#include <string>

#include "core/ipc/connection_records.hpp"
#include "core/ipc/host_record.hpp"
#include "store/rfc3339.hpp"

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

}  // namespace vorn
