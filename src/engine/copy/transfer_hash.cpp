// Digests of file content for the copy: on this machine read and hashed here, on a
// host by the first SHA-256 tool it has.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/async_semaphore.hpp"
#include "core/async/blocking_impl.hpp"
#include "core/async/task_group.hpp"
#include "core/hex.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_copy.hpp"
#include "engine/copy/transfer_file_ahead.hpp"
#include "engine/exec/exec.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::size_t kLocalHashBatch = 64;
constexpr std::size_t kLocalHashers = 4;  // the blocking pool's threads
// Below malloc's threshold for a mapping of its own: a buffer per job of many small files
// comes from the heap, not from fresh pages zeroed by the kernel each time.
constexpr std::size_t kHashBuffer = 64 * 1024;

// Feeds the first `n` bytes of a local file (all of it when it is shorter) to `sha`.
// `buf` is the read buffer, kept by callers that hash many files.
Result<void> feed_local_prefix(const std::string& path, std::uint64_t n, std::string& buf,
                               Sha256State& sha) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return classify_io_error(nullptr, "open", path, std::strerror(errno));
  if (buf.size() < kHashBuffer) buf.resize(kHashBuffer);
  std::uint64_t left = n;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t got = ::read(fd, buf.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      ::close(fd);
      return classify_io_error(nullptr, "read", path, std::strerror(e));
    }
    if (got == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return {};
}

Result<std::string> local_prefix_hash(const std::string& path, std::uint64_t n, std::string& buf) {
  Sha256State sha;
  VORN_TRY(feed_local_prefix(path, n, buf, sha));
  return sha.hex();
}

// Local hashing: the files shared out in batches, kept alive by every hasher so that a
// cancelled copy never leaves a pool job reading freed paths.
struct LocalHashRun {
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> digests;  // by position; none: not hashed
  std::atomic<std::size_t> next{0};
};

asio::awaitable<void> local_hasher(std::shared_ptr<LocalHashRun> run) {
  for (;;) {
    const std::size_t begin = run->next.fetch_add(kLocalHashBatch);
    if (begin >= run->paths.size()) break;
    const std::size_t end = std::min(run->paths.size(), begin + kLocalHashBatch);
    auto job = [run, begin, end]() {
      std::string buf;
      for (std::size_t i = begin; i < end; ++i) {
        auto h = local_prefix_hash(run->paths[i], UINT64_MAX, buf);
        if (h.ok()) run->digests[i] = std::move(h).value();
      }
      return 0;
    };
    (void)co_await run_blocking(job);
  }
}

// Many files to one job of the blocking pool (a tree of small files would otherwise
// wait for the pool once per file), and as many jobs at once as the pool has threads.
// Jobs stay short enough to stop a cancelled copy.
asio::awaitable<Result<PathTable>> local_sha256_files(std::vector<std::string> paths) {
  auto run = std::make_shared<LocalHashRun>();
  run->paths = std::move(paths);
  run->digests.resize(run->paths.size());
  {
    TaskGroup hashers(co_await asio::this_coro::executor);
    const std::size_t batches = (run->paths.size() + kLocalHashBatch - 1) / kLocalHashBatch;
    for (std::size_t i = 0; i < std::min(kLocalHashers, batches); ++i) {
      hashers.spawn([run]() { return local_hasher(run); });
    }
    auto waiting = hashers.wait();
    VORN_CO_TRY(co_await std::move(waiting));
  }
  PathTable table;
  for (std::size_t i = 0; i < run->paths.size(); ++i) {
    if (run->digests[i]) table[run->paths[i]] = std::move(*run->digests[i]);
  }
  co_return table;
}

// A batch of the files hashed ahead, shared with the pool's job that hashes it.
struct AheadBatch {
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> digests;  // by position; none: not hashed
  bool ran = false;  // false when the batch never got to the pool (a cancelled copy)
};

constexpr std::size_t kHashersAhead = 2;  // of the pool's 4 threads: the rest list folders

asio::awaitable<void> hash_batch_ahead(std::shared_ptr<AheadBatch> batch,
                                       std::shared_ptr<AsyncSemaphore> window) {
  auto acquiring = window->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit.ok()) co_return;
  auto job = [batch]() {
    std::string buf;
    for (std::size_t i = 0; i < batch->paths.size(); ++i) {
      auto h = local_prefix_hash(batch->paths[i], UINT64_MAX, buf);
      if (h.ok()) batch->digests[i] = std::move(h).value();
    }
    batch->ran = true;
    return 0;
  };
  (void)co_await run_blocking(job);
}

}  // namespace

struct HashesAhead::Impl {
  explicit Impl(asio::any_io_executor ex) : tasks(std::move(ex)) {}

  void start_filling() {
    if (!filling) return;
    std::shared_ptr<AheadBatch> batch = std::move(filling);
    filling.reset();
    batch->digests.resize(batch->paths.size());
    batches.push_back(batch);
    tasks.spawn([batch, w = window]() { return hash_batch_ahead(batch, w); });
  }

  std::shared_ptr<AsyncSemaphore> window = std::make_shared<AsyncSemaphore>(kHashersAhead);
  std::vector<std::shared_ptr<AheadBatch>> batches;  // started, not yet looked at
  std::shared_ptr<AheadBatch> filling;
  std::unordered_map<std::string, std::optional<std::string>> done;
  TaskGroup tasks;  // last: a copy that ends early stops its batches first
};

HashesAhead::HashesAhead(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
HashesAhead::~HashesAhead() = default;

void HashesAhead::add(std::string path) {
  if (!impl_->filling) impl_->filling = std::make_shared<AheadBatch>();
  impl_->filling->paths.push_back(std::move(path));
  if (impl_->filling->paths.size() >= kLocalHashBatch) impl_->start_filling();
}

asio::awaitable<Result<void>> HashesAhead::wait() {
  impl_->start_filling();
  auto waiting = impl_->tasks.wait();
  VORN_CO_TRY(co_await std::move(waiting));
  for (const auto& b : impl_->batches) {
    if (!b->ran) continue;
    for (std::size_t i = 0; i < b->paths.size(); ++i)
      impl_->done[b->paths[i]] = std::move(b->digests[i]);
  }
  impl_->batches.clear();
  co_return Result<void>{};
}

std::optional<std::optional<std::string>> HashesAhead::find(const std::string& path) const {
  auto it = impl_->done.find(path);
  if (it == impl_->done.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> parse_sha256sum_line(std::string_view line) {
  // A name holding a backslash, line feed or carriage return is written escaped, the
  // line then starting with a backslash.
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
    return std::nullopt;
  const std::string_view name = line.substr(66);
  if (!escaped) return std::pair{std::string(line.substr(0, 64)), std::string(name)};
  std::string path;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      const char c = name[i + 1];
      if (c == '\\' || c == 'n' || c == 'r') {
        path += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
        ++i;
        continue;
      }
    }
    path += name[i];
  }
  return std::pair{std::string(line.substr(0, 64)), std::move(path)};
}

asio::awaitable<Result<std::string>> hash_file_prefix(Side side, std::string path,
                                                      std::uint64_t n) {
  if (side == nullptr) {
    auto job = [&path, n]() {
      std::string buf;
      return local_prefix_hash(path, n, buf);
    };
    co_return co_await run_blocking(job);
  }
  // A resume waits for this digest: openssl goes first when it answers right, since it
  // hashes several times faster than coreutils' sha256sum, which uses no SHA
  // instructions (a prefix hashed slower than it is sent costs more than starting over).
  // A part file is hashed whole: read straight from the file, not through head's pipe,
  // which doubles the time of a fast hash.
  const std::string quoted = shell_quote(path);
  std::string script = fmt::format(
      "{}if command -v openssl >/dev/null 2>&1 && [ \"$(printf '' | openssl dgst -sha256 "
      "2>/dev/null | "
      "sed 's/.*= *//')\" = {} ]; then hs() {{ openssl dgst -sha256 | sed 's/.*= *//'; }}; fi; "
      "if [ \"$(wc -c < {})\" = {} ]; then hs < {}; else head -c {} -- {} | hs; fi",
      kHashPreamble, kEmptySha256, quoted, n, quoted, n, quoted);
  auto running = run_remote_script(side->conn, std::move(script), "", 600s);
  VORN_CO_ASSIGN(auto ran, co_await std::move(running));
  const std::string out = utf8_lossy(ran.stdout);
  co_return std::string(trim_unicode_whitespace(out).value_or(""));
}

asio::awaitable<Result<std::shared_ptr<Sha256State>>> hash_local_prefix(std::string path,
                                                                        std::uint64_t n) {
  auto sha = std::make_shared<Sha256State>();
  auto job = [&path, n, &sha]() {
    std::string buf;
    return feed_local_prefix(path, n, buf, *sha);
  };
  VORN_CO_TRY(co_await run_blocking(job));
  co_return sha;
}

asio::awaitable<Result<PathTable>> remote_sha256_files(Side side, std::vector<std::string> paths) {
  PathTable table;
  if (paths.empty()) co_return table;
  if (side == nullptr) {
    auto hashing = local_sha256_files(std::move(paths));
    co_return co_await std::move(hashing);
  }
  std::string input;
  for (const auto& p : paths) {
    if (p.find('\n') != std::string::npos) continue;
    input += p;
    input += '\n';
  }
  // With sha256sum, the files go to it 200 at a time ("sha256sum" first tells its output
  // apart); without it, one hashing command per file. "-" would be read as standard
  // input by sha256sum: it goes through h, in sha256sum's form. A host whose tools give
  // no digest even of nothing says so first ("nosha256"), so that missing digests are
  // not taken for files that differ.
  std::string script = fmt::format(
      "{}if command -v sha256sum >/dev/null 2>&1; then echo sha256sum; set --; while IFS= read "
      "-r f; do [ -f \"$f\" ] || continue; if [ \"$f\" = - ]; then printf '%s  %s\\n' \"$(h "
      "\"$f\")\" \"$f\"; continue; fi; set -- \"$@\" \"$f\"; if [ $# -ge 200 ]; then sha256sum -- "
      "\"$@\"; set --; fi; done; if [ $# -gt 0 ]; then sha256sum -- \"$@\"; fi; elif [ -z \"$(: | "
      "hs)\" ]; then echo nosha256; else while IFS= "
      "read -r f; do [ -f \"$f\" ] && printf '%s %s\\n' \"$(h \"$f\")\" \"$f\"; done; fi",
      kHashPreamble);
  auto running = run_remote_script(side->conn, std::move(script), std::move(input), 3600s);
  VORN_CO_ASSIGN(auto ran, co_await std::move(running));
  // The paths are the host's bytes, as the copy names the files: a name that is not
  // UTF-8 must still find its digest.
  std::string_view rest = ran.stdout;
  bool batched = false;  // lines in sha256sum's own form
  for (bool first = true; !rest.empty(); first = false) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first && line == "sha256sum") {
      batched = true;
      continue;
    }
    if (first && line == "nosha256") {
      side->no_sha256 = true;
      break;
    }
    if (!batched) {
      if (line.size() > 64 && line.find(' ') == 64)
        table[std::string(line.substr(65))] = std::string(line.substr(0, 64));
      continue;
    }
    if (auto entry = parse_sha256sum_line(line))
      table[std::move(entry->second)] = std::move(entry->first);
  }
  co_return table;
}

std::string no_sha256_cause(const std::vector<Side>& sides) {
  std::string out;
  std::vector<Side> named;
  for (Side s : sides) {
    if (s == nullptr || !s->no_sha256) continue;
    if (std::find(named.begin(), named.end(), s) != named.end()) continue;
    named.push_back(s);
    if (!out.empty()) out += "; ";
    out += fmt::format("{} has no SHA-256 program (sha256sum, shasum, sha256 or openssl)", s->host);
  }
  return out;
}

asio::awaitable<Result<SourceDigests>> hash_source_files(const std::vector<PlannedFile>& files,
                                                         const std::vector<std::size_t>& positions,
                                                         HashesAhead* ahead) {
  std::map<std::string, std::pair<Side, std::vector<std::string>>> groups;
  std::vector<std::string> order;
  for (std::size_t i : positions) {
    const auto& f = files.at(i);
    const std::string key = side_key(f.src_side);
    auto [it, fresh] = groups.try_emplace(key, f.src_side, std::vector<std::string>{});
    if (fresh) order.push_back(key);
    it->second.second.push_back(f.src_path);
  }
  SourceDigests out;
  for (const auto& key : order) {
    auto& g = groups[key];
    std::vector<std::string> rest;
    if (g.first == nullptr && ahead != nullptr) {
      auto waiting = ahead->wait();
      VORN_CO_TRY(co_await std::move(waiting));
      for (auto& path : g.second) {
        auto found = ahead->find(path);
        if (!found) {
          rest.push_back(std::move(path));
        } else if (*found) {
          out[{key, path}] = std::move(**found);
        }
      }
    } else {
      rest = std::move(g.second);
    }
    auto hashing = remote_sha256_files(g.first, std::move(rest));
    VORN_CO_ASSIGN(auto table, co_await std::move(hashing));
    for (auto& [path, digest] : table) out[{key, path}] = digest;
  }
  co_return out;
}

}  // namespace vorn
