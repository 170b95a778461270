#include "engine/ssh/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/file_error.hpp"
#include "core/private_file.hpp"
#include "core/text_helpers.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/keys/ssh_key.hpp"
#include "engine/keys/ssh_wire.hpp"
#include "os/file.hpp"
#include "store/user_env.hpp"

namespace vorn {
namespace {

// Orders this process's appends and rewrites of the own file; the flock on the
// lock file beside it then orders them against other processes.
std::mutex& own_file_mutex() {
  static std::mutex m;
  return m;
}

// Held while the own file is read and written: a rewrite must never drop a line
// that another process (a client beside the daemon) appended meanwhile. Another
// process that keeps the lock (stopped, stuck) is waited for a bounded time: a connect
// must not hang on it. Turns between live processes are waited for however long.
constexpr std::chrono::seconds kOwnFileLockWait{5};

class OwnFileLock {
 public:
  explicit OwnFileLock(const std::string& own_file) : in_process_(own_file_mutex()) {
    std::error_code ec;
    const std::string path = own_file + ".lock";
    lock_ = os::File::open_read_write(path, ec);
    // Without the lock file (a read-only folder) the mutex still orders this process,
    // and the write that follows fails on its own.
    if (ec) return;
    std::optional<os::LockHolder> holder;
    if (lock_.lock_unless_kept(true, kOwnFileLockWait, ec, &holder) || ec) return;
    held_ = Error(ErrorCode::kBusy,
                  fmt::format("{} is held by {} for more than {}s; the known_hosts file was not "
                              "changed",
                              path, holder ? os::lock_holder_text(*holder) : "another process",
                              kOwnFileLockWait.count()),
                  "end that process if it is stuck (a vorn stopped with SIGSTOP, say), then run "
                  "the request again");
  }
  /// BUSY when another process kept the lock throughout the wait.
  const std::optional<Error>& held() const { return held_; }

 private:
  std::lock_guard<std::mutex> in_process_;
  os::File lock_;
  std::optional<Error> held_;
};

// known_hosts files are outside input (a host's imported UserKnownHostsFile may
// name anything): a FIFO or a device must neither hold the thread nor fill memory.
Result<std::string> read_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file_error("read", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return file_error("read", path, err);
  }
  auto too_large = [&] {
    return make_error(ErrorCode::kIo, "{}: larger than {} MiB, not read as a known_hosts file",
                      path, kMaxKnownHostsFileSize >> 20);
  };
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(ErrorCode::kIo, "{}: not a regular file, not read as a known_hosts file",
                      path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKnownHostsFileSize) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return file_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxKnownHostsFileSize) {  // it grew while being read
      ::close(fd);
      return too_large();
    }
  }
  ::close(fd);
  return out;
}

// A byte that is no UTF-8 (a Latin-1 comment, say) spoils its own line only:
// passing over the whole file would forget every key it records, and a
// changed key would then be taken as new.
std::optional<std::string> read_text(const std::string& path) {
  auto bytes = read_bytes(path);
  if (!bytes.ok()) return std::nullopt;
  if (!is_valid_utf8(*bytes)) return utf8_lossy(*bytes);
  return std::move(*bytes);
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t ws;
    while (i < line.size() && (ws = white_space_len(line, i)) > 0) i += ws;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && white_space_len(line, i) == 0) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Strict standard Base64: padding required, no stray bits, no white space.
std::optional<std::string> strict_base64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto out = base64_decode(s);
  // Re-encoding must give the same text, which rejects white space, stray bits
  // and missing or bad padding that the lenient decoder lets through.
  if (!out || base64_encode(*out) != s) return std::nullopt;
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

// A line as the reader takes it: an optional marker, the host field and a key that
// parses. Blank lines, comments and anything else are no entry.
struct HostLine {
  std::optional<std::string> marker;
  std::string_view hosts;
  PublicKey key;
};

std::optional<HostLine> read_host_line(std::string_view raw) {
  std::string_view line = trim_white_space(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto fields = split_fields(line);
  if (fields.empty()) return std::nullopt;
  std::size_t i = 0;
  std::optional<std::string> marker;
  if (fields[0].front() == '@') marker = std::string(fields[i++]);
  if (fields.size() < i + 3) return std::nullopt;  // host field, key type and key data
  auto key = parse_public_key(fields[i + 1], fields[i + 2]);
  if (!key) return std::nullopt;
  return HostLine{std::move(marker), fields[i], std::move(*key)};
}

// The comma-separated pieces of a plain host field, empty ones included.
template <typename F>
void for_each_host_pattern(std::string_view hosts, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = hosts.find(',', start);
    f(hosts.substr(start,
                   comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

struct FileEntries {
  std::string path;
  std::vector<KnownHostsEntry> entries;
};

std::vector<FileEntries> read_all(const std::string& own, const std::vector<std::string>& others,
                                  std::string_view name) {
  std::vector<FileEntries> out;
  auto add = [&](const std::string& path) {
    if (auto text = read_text(path)) out.push_back({path, parse_host_entries(*text, name)});
  };
  add(own);
  for (const auto& p : others) add(p);
  return out;
}

std::string expand_home(const std::string& path) {
  if (path.starts_with("~/")) {
    if (auto home = home_folder()) return *home + path.substr(1);
  }
  return path;
}

}  // namespace

std::string known_hosts_key_type(std::string_view algorithm) {
  if (algorithm == "ssh-rsa" || algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") {
    return "ssh-rsa";
  }
  return std::string(algorithm);
}

std::optional<PublicKey> parse_public_key(std::string_view type, std::string_view base64) {
  auto line = parse_public_key_line(fmt::format("{} {}", type, base64));
  if (!line) return std::nullopt;
  return PublicKey{known_hosts_key_type(line->algorithm), std::move(line->blob)};
}

std::optional<PublicKey> public_key_from_blob(std::string_view blob) {
  WireReader r(blob);
  auto type = r.string();
  if (!type) return std::nullopt;
  return parse_public_key(*type, base64_encode(blob));
}

std::string public_key_text(const PublicKey& key) {
  WireReader r(key.blob);
  auto type = r.string();
  return fmt::format("{} {}", type ? *type : std::string_view(key.type), base64_encode(key.blob));
}

std::string format_fingerprint(const PublicKey& key) { return sha256_fingerprint(key.blob); }

std::string known_hosts_entry_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool host_pattern_matches(std::string_view pattern, std::string_view name) {
  std::u32string p = code_points(unicode_lower(pattern));
  std::u32string n = code_points(unicode_lower(name));
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos, star_ni = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_ni = ni;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ni = ++star_ni;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool known_hosts_hashed_match(std::string_view field, std::string_view name) {
  if (!field.starts_with("|1|")) return false;
  std::string_view rest = field.substr(3);
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = strict_base64(rest.substr(0, bar));
  auto hash = strict_base64(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
           &len) == nullptr) {
    return false;
  }
  return len == 20 && std::string_view(reinterpret_cast<char*>(mac), len) == *hash;
}

std::vector<KnownHostsEntry> parse_host_entries(std::string_view text, std::string_view name) {
  std::vector<KnownHostsEntry> out;
  std::uint64_t number = 0;
  for (std::string_view raw : split_lines(text)) {
    ++number;
    auto line = read_host_line(raw);
    if (!line) continue;
    bool applies = false;
    if (line->hosts.starts_with("|1|")) {
      applies = known_hosts_hashed_match(line->hosts, name);
    } else {
      bool negated = false;
      for_each_host_pattern(line->hosts, [&](std::string_view piece) {
        if (!piece.empty() && piece.front() == '!') {
          if (host_pattern_matches(piece.substr(1), name)) negated = true;
        } else if (host_pattern_matches(piece, name)) {
          applies = true;
        }
      });
      if (negated) applies = false;
    }
    if (applies) out.push_back({std::move(line->marker), std::move(line->key), number});
  }
  return out;
}

std::string known_hosts_without_host(std::string_view text, std::string_view name,
                                     std::uint64_t* count) {
  std::string out;
  for (std::string_view raw : split_lines(text)) {
    auto line = read_host_line(raw);
    // Markers are never removed with a host (as ssh-keygen -R keeps them), and a line
    // the reader takes for no entry (too few fields, a key that does not parse) is
    // left alone: rewriting "db1, db1 ssh-ed25519 ..." would turn it into one.
    if (!line || line->marker) {
      out.append(raw).push_back('\n');
      continue;
    }
    if (line->hosts.starts_with("|1|")) {
      if (known_hosts_hashed_match(line->hosts, name)) {
        ++*count;
      } else {
        out.append(raw).push_back('\n');
      }
      continue;
    }
    // A literal name is compared as the reader compares it; patterns and negations
    // stay, and so do the other names of the list (empty ones are dropped).
    std::string kept;
    bool removed = false;
    for_each_host_pattern(line->hosts, [&](std::string_view piece) {
      const bool literal = !piece.empty() && piece.front() != '!' &&
                           piece.find_first_of("*?") == std::string_view::npos;
      if (literal && host_pattern_matches(piece, name)) {
        removed = true;
      } else if (!piece.empty()) {
        if (!kept.empty()) kept += ',';
        kept += piece;
      }
    });
    if (!removed) {
      out.append(raw).push_back('\n');
      continue;
    }
    ++*count;
    if (kept.empty()) continue;
    const auto at = static_cast<std::size_t>(line->hosts.data() - raw.data());
    out.append(raw.substr(0, at)).append(kept).append(raw.substr(at + line->hosts.size()));
    out += '\n';
  }
  return out;
}

KnownHosts::KnownHosts(std::string own_file, const std::vector<std::string>& known_hosts_files,
                       bool use_system_known_hosts)
    : own_file_(std::move(own_file)) {
  for (const auto& f : known_hosts_files) other_files_.push_back(expand_home(f));
  if (use_system_known_hosts) {
    if (auto home = home_folder()) {
      std::filesystem::path user = std::filesystem::path(*home) / ".ssh" / "known_hosts";
      bool already = false;
      for (const auto& f : other_files_) {
        if (std::filesystem::path(f).lexically_normal() == user.lexically_normal()) already = true;
      }
      if (!already) other_files_.push_back(user.string());
    }
  }
}

std::vector<std::string> KnownHosts::recorded_key_algorithms(std::string_view host,
                                                             std::uint16_t port) const {
  std::vector<std::string> types;
  for (const auto& file : read_all(own_file_, other_files_, known_hosts_entry_name(host, port))) {
    for (const auto& e : file.entries) {
      if (e.marker) continue;
      if (std::find(types.begin(), types.end(), e.key.type) == types.end()) {
        types.push_back(e.key.type);
      }
    }
  }
  return types;
}

HostKeyCheck KnownHosts::check_host_key(std::string_view host, std::uint16_t port,
                                        const PublicKey& key) const {
  auto files = read_all(own_file_, other_files_, known_hosts_entry_name(host, port));
  for (const auto& file : files) {
    for (const auto& e : file.entries) {
      if (e.marker && *e.marker == "@revoked" && e.key == key) {
        return {HostKeyCheck::Kind::kRevoked, file.path, e.line};
      }
    }
  }
  for (const auto& file : files) {
    const KnownHostsEntry* other = nullptr;
    for (const auto& e : file.entries) {
      if (e.marker) continue;
      if (e.key == key) return {HostKeyCheck::Kind::kKnown, {}, 0};
      // Any recorded key that differs counts, whatever its type: otherwise a
      // man in the middle offering another key type would pass as new.
      if (other == nullptr) other = &e;
    }
    if (other != nullptr) return {HostKeyCheck::Kind::kChanged, file.path, other->line};
  }
  return {HostKeyCheck::Kind::kUnknown, {}, 0};
}

Result<void> KnownHosts::append(std::string_view host, std::uint16_t port,
                                const PublicKey& key) const {
  std::filesystem::path own(own_file_);
  if (own.has_parent_path()) VORN_TRY(create_private_dir(own.parent_path().string()));
  std::string line =
      fmt::format("{} {}\n", known_hosts_entry_name(host, port), public_key_text(key));
  OwnFileLock lock(own_file_);
  if (lock.held()) return *lock.held();
  std::error_code ec;
  const os::FileInfo info = os::lstat_path(own_file_, ec);
  const bool exists = !ec;
  if (exists && info.kind == os::FileInfo::Kind::kOther) {
    // Opening a FIFO for writing would wait for a reader.
    return make_error(ErrorCode::kIo, "write {}: not a regular file", own_file_);
  }
  if (exists && info.size > kMaxKnownHostsFileSize) {
    return make_error(ErrorCode::kIo, "write {}: larger than {} MiB", own_file_,
                      kMaxKnownHostsFileSize >> 20);
  }
  bool need_lf = false;
  if (exists && info.kind == os::FileInfo::Kind::kRegular && info.size > 0) {
    std::error_code read_ec;
    os::File r = os::File::open_read(own_file_, read_ec);
    char last = '\n';
    if (!read_ec && r.read_at(info.size - 1, &last, 1, read_ec) == 1) need_lf = last != '\n';
  }
  os::File f = os::File::open_append(own_file_, ec);
  if (ec) return make_error(ErrorCode::kIo, "write {}: {}", own_file_, os_error_text(ec.value()));
  if (need_lf) {
    f.write_all("\n", ec);
    if (ec) return Error::from_io(ec.value());
  }
  f.write_all(line, ec);
  if (ec) return make_error(ErrorCode::kIo, "write {}: {}", own_file_, os_error_text(ec.value()));
  f.close(ec);
  if (ec) return make_error(ErrorCode::kIo, "write {}: {}", own_file_, os_error_text(ec.value()));
  return ok_result();
}

Result<std::uint64_t> KnownHosts::remove_host(std::string_view host, std::uint16_t port) const {
  OwnFileLock lock(own_file_);
  if (lock.held()) return *lock.held();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(own_file_, ec))) return 0;
  VORN_ASSIGN(const std::string text, read_bytes(own_file_));
  std::uint64_t count = 0;
  std::string out = known_hosts_without_host(text, known_hosts_entry_name(host, port), &count);
  if (count == 0) return count;  // a rewrite would only risk the file
  VORN_TRY(write_private_file(own_file_, out));
  return count;
}

}  // namespace vorn
