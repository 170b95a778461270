#pragma once
// The records of copies between this machine and hosts.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

/// One side of a copy: a path on a host, or a local path when `host` is absent.
struct Endpoint {
  std::optional<std::string> host{};
  std::string path{};

  bool operator==(const Endpoint&) const = default;
};

/// The options of a copy; every one is off by default.
struct CopyOptions {
  bool checksum = false;
  std::vector<std::string> exclude{};
  bool delete_ = false;  // wire key "delete" (a C++ keyword)
  bool dry_run = false;
  bool links = false;
  bool verify = false;
  bool all = false;

  bool operator==(const CopyOptions&) const = default;
};

/// Result of copy.
struct CopyResult {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t deleted = 0;
  std::uint64_t links = 0;
  std::uint64_t resumed = 0;
  std::vector<std::string> targets{};
  std::vector<std::string> changed{};
  std::uint64_t changed_more = 0;  // changed paths beyond those listed
  std::optional<std::string> sha256{};
  std::optional<std::string> tree_sha256{};
  std::uint64_t skipped = 0;
  std::vector<std::string> skipped_paths{};
  bool dry_run = false;
  bool verified = false;
  std::vector<std::string> warnings{};
  std::uint64_t duration_ms = 0;
  /// Extras `--delete` kept: they changed after the copy listed them (another writer's).
  std::uint64_t kept_changed = 0;

  bool operator==(const CopyResult&) const = default;
};

/// One planned file of a copy, as the plan's finders and filters see it.
struct CopyPlanEntry {
  std::string path{};  // the key of the copy's digest tables
  std::string rel{};   // relative to the root of the copy

  bool operator==(const CopyPlanEntry&) const = default;
};

/// A table keyed by path text (digests by path, listed paths).
using PathTable = std::unordered_map<std::string, std::string>;

}  // namespace vorn
