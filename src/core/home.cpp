#include "core/home.hpp"

#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/hex.hpp"
#include "core/private_file.hpp"
#include "core/utf8.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/random.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

constexpr const char* kCreateHint =
    "put vorn in a writable folder, or choose the data directory with --home / VORN_HOME";
constexpr const char* kOwnerHint = "choose a data directory of your own with --home / VORN_HOME";
constexpr const char* kSubfolders[] = {"run", "sessions", "outputs", "jobs", "keys"};

Result<std::string> absolute_home(const std::string& path) {
  // An empty text stays empty and fails to be created, instead of meaning "here".
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  std::string cwd = os::current_dir(ec);
  if (ec) return make_error(ErrorCode::kIo, "create {}: {}", path, os_error_text(ec.value()));
  return cwd + "/" + path;
}

Result<std::string> default_home() {
  VORN_ASSIGN(std::string exe, current_exe_path());
  std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    return Error::io("cannot locate the vorn executable's folder; set VORN_HOME");
  }
  return exe.substr(0, slash) + "/data";
}

Result<std::string> new_instance_id() {
  std::array<unsigned char, 6> bytes{};
  std::error_code ec;
  os::random_bytes(bytes.data(), bytes.size(), ec);
  if (ec) return make_error(ErrorCode::kIo, "random: {}", os_error_text(ec.value()));
  return hex_lower(bytes.data(), bytes.size());
}

// A blank instance.id (an interrupted write of an older build, a hand edit) is given a
// new id. Repairers serialise on a lock of the file they found and look again, by
// name, under it, so exactly one writes and all return what it wrote. The new id
// replaces the file whole: a reader that opened it meanwhile still has the blank one
// and comes here, and no reader can see part of the digits.
Result<std::string> repair_blank_instance_id(const std::string& path) {
  std::error_code ec;
  os::File file = os::File::open_read_write(path, ec);
  // Another process that keeps the lock (stopped, stuck) is waited for a bounded time.
  constexpr std::chrono::seconds kWait{5};
  std::optional<os::LockHolder> holder;
  const bool locked = !ec && file.lock_unless_kept(true, kWait, ec, &holder);
  if (ec) return make_error(ErrorCode::kIo, "write {}: {}", path, os_error_text(ec.value()));
  if (!locked) {
    return Error(ErrorCode::kBusy,
                 fmt::format("{} is locked by {} for more than {}s while it is repaired", path,
                             holder ? os::lock_holder_text(*holder) : "another process",
                             kWait.count()),
                 "end that process if it is stuck (a vorn stopped with SIGSTOP, say), then run "
                 "the command again");
  }
  VORN_ASSIGN(std::optional<std::string> text, read_text_if_exists(path));
  if (text) {
    std::optional<std::string_view> trimmed = trim_unicode_whitespace(*text);
    if (!trimmed) return Error::io("stream did not contain valid UTF-8");
    if (!trimmed->empty()) return std::string(*trimmed);
  }
  VORN_ASSIGN(std::string id, new_instance_id());
  VORN_TRY(write_private_file(path, id));
  return id;
}

// A folder that cannot be made: the hint to move away what stands in its place, which
// file_error gives, or else the one of a home that cannot be made.
Error create_failed(Error e, const std::string& path) {
  if (os::not_a_folder_at(path)) return e;
  return std::move(e).with_hint(kCreateHint);
}

}  // namespace

Result<DataHome> resolve_home(std::optional<std::string> home, std::vector<Error>* faults) {
  std::string path;
  if (home) {
    VORN_ASSIGN(path, absolute_home(*home));
  } else {
    VORN_ASSIGN(path, default_home());
  }
  if (auto created = create_private_dir(path); !created) {
    return create_failed(std::move(created).error(), path);
  }
  // One folder must give one root text: the pipe name is hashed from it, and two texts
  // for one home would mean two daemons on it.
  std::error_code ec;
  DataHome result{os::real_path(path, ec)};
  if (ec) {
    return make_error(ErrorCode::kIo, "create {}: {}", path, os_error_text(ec.value()))
        .with_hint(kCreateHint);
  }
  if (auto owned = protect_private_dir(result.root); !owned) {
    return std::move(owned).error().with_hint(kOwnerHint);
  }
  for (const char* sub : kSubfolders) {
    const std::string folder = result.root + "/" + sub;
    if (auto created = create_private_dir(folder); !created) {
      Error e = create_failed(std::move(created).error(), folder);
      if (faults == nullptr || !os::not_a_folder_at(folder)) return e;
      faults->push_back(std::move(e));
    }
  }
  return result;
}

Result<os::FileInfo> anchor_home(const DataHome& home) {
  std::error_code ec;
  os::File folder = os::File::open_dir(home.root, ec);
  os::FileInfo info;
  if (!ec) info = folder.info(ec);
  if (ec) return make_error(ErrorCode::kIo, "{}: {}", home.root, os_error_text(ec.value()));
  // The folders every home has: a home being emptied loses them early, whatever order
  // the emptying takes.
  os::anchor_writes(home.root, std::move(folder),
                    std::vector<std::string>(std::begin(kSubfolders), std::end(kSubfolders)));
  return info;
}

Result<std::string> current_exe_path() {
  std::error_code ec;
  std::string path = os::executable_path(ec);
  if (ec) {
    return make_error(ErrorCode::kIo, "cannot locate the vorn executable: {}",
                      os_error_text(ec.value()));
  }
  return exe_path_outside_deps(std::move(path));
}

std::string exe_path_outside_deps(std::string path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  std::string name = path.substr(slash + 1);
  std::string dir = path.substr(0, slash);
  std::size_t dir_slash = dir.rfind('/');
  std::string dir_name = dir_slash == std::string::npos ? dir : dir.substr(dir_slash + 1);
  if (dir_name != "deps" || dir_slash == std::string::npos || !is_valid_utf8(name)) return path;
  std::string parent = dir.substr(0, dir_slash);  // "" for "/deps": the root
  std::string hyphenated = name;
  for (char& c : hyphenated) {
    if (c == '_') c = '-';
  }
  for (const std::string& candidate : {parent + "/" + name, parent + "/" + hyphenated}) {
    std::error_code ec;
    if (os::stat_path(candidate, ec).kind == os::FileInfo::Kind::kRegular && !ec) {
      return candidate;
    }
  }
  return path;
}

Result<std::string> read_or_create_instance_id(const DataHome& home) {
  const std::string path = home.instance_id_path();
  // Two rounds suffice: after losing the race to place the file, the winner's complete
  // file is there to read. A third covers a file removed in between.
  for (int round = 0; round < 3; ++round) {
    VORN_ASSIGN(std::optional<std::string> text, read_text_if_exists(path));
    if (text) {
      const std::string_view trimmed = trim_unicode_whitespace(*text).value_or("");  // UTF-8
      if (!trimmed.empty()) return std::string(trimmed);
      return repair_blank_instance_id(path);
    }
    VORN_ASSIGN(std::string id, new_instance_id());
    VORN_ASSIGN(bool placed, publish_private_file(path, id));
    if (placed) return id;
  }
  return make_error(ErrorCode::kIo, "create {}: {}", path, os_error_text(EEXIST));
}

std::string pipe_name(const DataHome& home) {
  // libsodium's SHA-256, not OpenSSL's: every client command names the pipe, and
  // OpenSSL's first digest loads its configuration and providers (measured: about
  // 60 more pages touched and several milliseconds before the first byte is sent).
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(home.root.data()),
                     home.root.size());
  std::string user;
  if (std::optional<std::string> name = os::current_user_name()) {
    for (char c : *name) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) user += c;
    }
  } else {
    user = "user";
  }
  return fmt::format("vorn-{}-{}", user, hex_lower(digest.data(), 6));
}

}  // namespace vorn
