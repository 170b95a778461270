/*
 * Makes seeded file content, reads whole trees back for comparison, and runs one copy to its
 * result for the copy tests.
 */
#include "copy/copy_env.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/digest.hpp"
#include "core/hex.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

std::string hex_sha(std::string_view bytes) {
  const Sha256 d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

// Takes the low byte of one generator output per character, so the same `n` and `seed` give the
// same bytes again and a test can rebuild what it wrote.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void spit(const std::string& path, std::string_view content) {
  {
    // The inner scope closes the stream before the date is set; a flush at a later close would
    // date the file anew.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file() follows links, so a link to a file needs the second check to stay out.
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

asio::awaitable<Result<CopyResult>> copy(PooledConn conn, std::vector<Endpoint> srcs, Endpoint dst,
                                         CopyOptions opts, std::optional<std::uint32_t> mode,
                                         CopyAccess access) {
  // Lives in this coroutine's frame, so it outlasts the run awaited below.
  CopyHostTable hosts;
  hosts.emplace(kCopyHost, CopyHost{conn, access.sudo, access.password});
  auto running = run_copy(mode, hosts, std::move(srcs), std::move(dst), std::move(opts));
  co_return co_await std::move(running);
}

std::string message_of(const Result<CopyResult>& r) { return r.ok() ? "ok" : r.error().message; }

}  // namespace vorn::test
