#pragma once
// Short random identifiers: the daemon token, the ids of sessions, jobs and other
// objects, the suffix of spill files.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

/// The 32 characters of ids: lower-case letters without l and o, then 2 to 9.
inline constexpr std::string_view kIdAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";

/// n characters of kIdAlphabet, each chosen by the top 5 bits of one 32-bit output of
/// a cryptographically secure generator (5 bits of randomness per character).
std::string random_id(std::size_t n);

}  // namespace vorn
