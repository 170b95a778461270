#pragma once
// What the copy tests share: content fixtures, looks at trees, endpoints and one copy
// through a host table built the way the engine's copy arm builds it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/copy/transfer.hpp"
#include "env/files_env.hpp"

namespace vorn::test {

inline constexpr const char* kCopyHost = "web";

/// Lower-case hex SHA-256 of `bytes`.
std::string hex_sha(std::string_view bytes);
/// `n` bytes from a seeded generator.
std::string random_bytes(std::size_t n, unsigned seed);
/// Writes a fixture dated an hour back: a file written in the last seconds may still be
/// changing, so the copy dates its destination a second earlier and a second copy would
/// not find it unchanged.
void spit(const std::string& path, std::string_view content);
/// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> tree_of(const std::string& root);

inline Endpoint remote(std::string path) {
  return Endpoint{std::string(kCopyHost), std::move(path)};
}
inline Endpoint local(std::string path) { return Endpoint{std::nullopt, std::move(path)}; }

/// How the copy reaches kCopyHost: through sudo (with a password) or not.
struct CopyAccess {
  bool sudo = false;
  std::optional<std::string> password{};
};

/// One copy through a fresh host table holding kCopyHost on `conn`.
asio::awaitable<Result<CopyResult>> copy(PooledConn conn, std::vector<Endpoint> srcs, Endpoint dst,
                                         CopyOptions opts = {},
                                         std::optional<std::uint32_t> mode = std::nullopt,
                                         CopyAccess access = {});

/// "ok", or the error's message.
std::string message_of(const Result<CopyResult>& r);

}  // namespace vorn::test
