#pragma once
// SHA-256 of bytes in memory and of a whole file.

#include <array>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vorn {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

/// The digest of the file's content, read in blocks. Error: IO with the system's text.
Result<Sha256> sha256_file(const std::string& path);

}  // namespace vorn
