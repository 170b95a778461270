#pragma once
// Shell texts shared by the remote file scripts.

#include <string>
#include <string_view>

namespace vorn {

/// Defines `hs` (hash of standard input with the first tool the host has; empty
/// output without one) and `h FILE`.
inline constexpr std::string_view kHashPreamble =
    "if command -v sha256sum >/dev/null 2>&1; then hs() { sha256sum | cut -d' ' -f1; }; elif "
    "command -v shasum >/dev/null 2>&1; then hs() { shasum -a 256 | cut -d' ' -f1; }; elif "
    "command -v sha256 >/dev/null 2>&1; then hs() { sha256 -q; }; elif command -v openssl "
    ">/dev/null 2>&1; then hs() { openssl dgst -sha256 | sed 's/.*= *//'; }; else hs() { cat "
    ">/dev/null; }; fi; h() { hs < \"$1\"; }; ";

/// Sets p to the path and ends the script with status 1 when it is missing, a folder
/// or unreadable (the host's cat names the reason on standard error).
std::string path_check_script(std::string_view path);

}  // namespace vorn
