#pragma once
// OpenSSH percent tokens, algorithm-list expressions, and two small path and
// text helpers of the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

/// The values the percent tokens stand for.
struct TokenValues {
  std::string host;         // %h: the host name or address to connect to
  std::uint16_t port = 22;  // %p
  std::string remote_user;  // %r (may be empty)
  std::string name;         // %n: the name the host was asked for
};

/// Expands %d %h %n %p %r %u and %%; any other "%x" and a final "%" stay.
/// Substituted values are never scanned again. A leading "~" is not touched.
std::string expand_ssh_tokens(std::string_view text, const TokenValues& values);

/// Checks the form of an algorithm expression alone (operator, comma list of
/// non-empty items without white space). USAGE "invalid algorithm expression '{}'".
Result<void> check_algorithm_expression(std::string_view expression);

/// Applies an OpenSSH algorithm expression ("+a,b", "-pat*", "^a", "a,b") to
/// the defaults. USAGE "invalid algorithm expression '{}'", "unsupported
/// algorithm '{}'" or "algorithm expression leaves no usable algorithms".
Result<std::vector<std::string>> apply_algorithm_expression(
    const std::vector<std::string>& defaults, std::string_view expression,
    const std::vector<std::string>& supported);

/// Compares a PATH entry with a folder: both trimmed, unquoted and without
/// trailing "/", then byte for byte; an entry empty after that matches nothing.
bool path_entry_matches(std::string_view entry, std::string_view folder);

/// True when `path` lies directly in `folder` (by path_entry_matches on its
/// parent folder); false without a path or a parent.
bool optional_path_equals(const std::optional<std::string>& path, std::string_view folder);

}  // namespace vorn
