// Paths on either side of a copy: status, canonical form, folders, modes, times,
// listings and links, with the copy's error wording. Local calls that may block run on
// the blocking pool, one job per call (a whole folder listing is one job).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/task_group.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_impl.hpp"
#include "engine/files/files.hpp"

namespace vorn {
namespace {

constexpr std::size_t kReaddirWindow = 2;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

Error classify(Side side, std::string_view op, std::string_view path, std::string_view cause) {
  std::string text(cause);
  if (const auto colon = text.find(": "); colon != std::string::npos) {
    if (equal_ignoring_ascii_case(std::string_view(text).substr(0, colon),
                                  std::string_view(text).substr(colon + 2))) {
      text.resize(colon);
    }
  }
  if (side != nullptr && side->sftp && side->sftp->connection_closed()) {
    // Whatever the step was, the host is gone: the copy can only be run again.
    return sftp_connection_lost(fmt::format("{} {}", op, display_side_path(side, path)), side->host,
                                text, kCopyAgainHint);
  }
  std::string message = fmt::format("{} {}: {}", op, display_side_path(side, path), text);
  const std::string low = lower_ascii(text);
  if (low.find("no such file") != std::string::npos || low.find("not found") != std::string::npos) {
    return Error(ErrorCode::kNotFound, std::move(message));
  }
  if (side == nullptr) {
    // This machine's own words name the cause; the hint names the way on.
    std::string folder = local_parent_path(path);
    if (folder.empty()) folder = ".";
    if (low.find("no space left") != std::string::npos ||
        low.find("quota exceeded") != std::string::npos) {
      return Error(ErrorCode::kIo, std::move(message),
                   fmt::format("make room on this machine (`df -h {}` shows it) or copy into "
                               "another folder, then run the copy again",
                               folder));
    }
    if (low.find("read-only file system") != std::string::npos) {
      return Error(ErrorCode::kIo, std::move(message),
                   fmt::format("{} is on a read-only filesystem: copy into a folder on a "
                               "writable one",
                               folder));
    }
    return Error(ErrorCode::kIo, std::move(message));
  }
  if (low.find("permission denied") != std::string::npos) {
    return Error(ErrorCode::kRemote, std::move(message), "retry with --sudo");
  }
  return Error(ErrorCode::kRemote, std::move(message));
}

std::string errno_text(int e) { return std::strerror(e); }

// The local status rules: regular files, folders and links by their type; everything
// else (fifo, device, socket) is Other, so that a copy never opens it and waits forever.
PathStatus status_from_stat(const struct stat& st) {
  PathStatus s;
  if (S_ISLNK(st.st_mode)) {
    s.kind = PathKind::Symlink;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = PathKind::Dir;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = PathKind::File;
  } else {
    s.kind = PathKind::Other;
  }
  s.is_link = s.kind == PathKind::Symlink;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) s.mtime = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  s.identity =
      LocalIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  return s;
}

struct LocalStat {
  int err = 0;
  struct stat st {};
};

LocalStat local_stat(const std::string& path, bool follow) {
  LocalStat out;
  if ((follow ? ::stat(path.c_str(), &out.st) : ::lstat(path.c_str(), &out.st)) != 0)
    out.err = errno;
  return out;
}

Result<PathStatus> local_status(Side side, const std::string& path, bool follow) {
  const LocalStat ls = local_stat(path, follow);
  if (ls.err == ENOENT || ls.err == ENOTDIR) return PathStatus{};
  if (ls.err != 0) return classify_io_error(side, "stat", path, errno_text(ls.err));
  return status_from_stat(ls.st);
}

asio::awaitable<Result<PathStatus>> status_on_pool(std::string path, bool follow) {
  auto job = [&path, follow]() { return local_status(nullptr, path, follow); };
  co_return co_await run_blocking(job);
}

asio::awaitable<Result<PathStatus>> remote_status(Side side, std::string path, bool follow) {
  auto asking = follow ? side->sftp->stat(path) : side->sftp->lstat(path);
  auto got = co_await std::move(asking);
  if (!got.ok()) {
    if (lower_ascii(got.error().text).find("no such file") != std::string::npos) {
      co_return PathStatus{};
    }
    co_return classify_sftp_error(side, "stat", path, got.error());
  }
  co_return status_from_attrs(*got);
}

}  // namespace

std::string trimmed_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode_whitespace(text).value_or(""));
}

std::string display_side_path(Side side, std::string_view path) {
  // Answers are text: a name that is not UTF-8 is copied as it is and shown with U+FFFD.
  const std::string shown = is_valid_utf8(path) ? std::string(path) : utf8_lossy(path);
  if (side == nullptr) return shown;
  return fmt::format("{}:{}", side->host, shown);
}

std::string join_side_path(Side side, std::string_view folder, std::string_view name) {
  return side ? join_remote_path(folder, name) : join_local_path(folder, name);
}

std::string parent_side_path(Side side, std::string_view path) {
  return side ? remote_parent_path(path) : local_parent_path(path);
}

Error classify_io_error(Side side, std::string_view op, std::string_view path,
                        std::string_view cause) {
  return classify(side, op, path, cause);
}

Error classify_sftp_error(Side side, std::string_view op, std::string_view path,
                          const SftpError& cause) {
  return classify(side, op, path, cause.text);
}

Error classify_error_text(Side side, std::string_view op, std::string_view path,
                          std::string_view cause) {
  return classify(side, op, path, cause);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes < 10 * kKiB) return fmt::format("{} bytes", bytes);
  const auto d = static_cast<double>(bytes);
  if (bytes < kKiB * kKiB) return fmt::format("{:.1f} KiB", d / 1024.0);
  if (bytes < kKiB * kKiB * kKiB) return fmt::format("{:.1f} MiB", d / (1024.0 * 1024.0));
  return fmt::format("{:.1f} GiB", d / (1024.0 * 1024.0 * 1024.0));
}

Error mount_point_error(Side side, std::string_view path, std::string_view in_place) {
  const std::string where = display_side_path(side, path);
  return Error(side != nullptr ? ErrorCode::kRemote : ErrorCode::kIo,
               fmt::format("rename {0}: {0} is a mount point (a file mounted over it, as "
                           "containers mount /etc/hosts), which a rename cannot replace; it "
                           "was not changed",
                           where),
               std::string(in_place));
}

namespace {

// OpenSSH's server answers every error without an SFTP code of its own (ENOSPC, EROFS,
// EBUSY, EDQUOT...) with a bare "Failure".
bool bare_failure(const SftpError& cause) {
  if (cause.status != sftp::kFailure) return false;
  std::string_view text = cause.text;
  if (text.starts_with("Failure")) text.remove_prefix(7);
  if (text.starts_with(": ")) text.remove_prefix(2);
  return text.empty() || equal_ignoring_ascii_case(text, "failure");
}

}  // namespace

asio::awaitable<Error> classify_write_error(Side side, std::string op, std::string path,
                                            SftpError cause, WriteSite site) {
  if (side == nullptr || !bare_failure(cause) || side->sftp->connection_closed()) {
    co_return classify_sftp_error(side, op, path, cause);
  }
  const std::string location = display_side_path(side, path);
  const std::string folder = site.folder.empty() ? std::string(".") : site.folder;
  auto fail = [&](std::string why, std::string hint) {
    return Error(ErrorCode::kRemote, fmt::format("{} {}: {}", op, location, why), std::move(hint));
  };
  auto asking = side->sftp->statvfs(folder);
  auto fs = co_await std::move(asking);
  if (fs.ok()) {
    const std::uint64_t unit = fs->frsize != 0 ? fs->frsize : fs->bsize;
    const std::uint64_t free = fs->bavail * unit;
    const bool no_inodes = fs->files != 0 && fs->favail == 0;
    if ((fs->flag & kSftpFsReadOnly) != 0) {
      co_return fail(
          fmt::format("read-only filesystem: {} on {} is mounted read-only", folder, side->host),
          fmt::format("copy into a folder on a writable filesystem of {}", side->host));
    }
    if (no_inodes || free < std::max(site.need, unit)) {
      co_return fail(
          fmt::format("no space left on {} in {} ({} free{})", side->host, folder, size_text(free),
                      no_inodes
                          ? ", and no free inodes"
                          : (site.need != 0 ? fmt::format(", {} to write", size_text(site.need))
                                            : std::string())),
          fmt::format("make room on {0} (`vorn exec {0} -- df -h {1}` shows it) or copy into "
                      "another folder, then run the copy again",
                      side->host, shell_quote(folder)));
    }
    if (site.replaced) {
      // A rename onto a mount point (EBUSY): the target lies on another filesystem
      // than its folder.
      auto looking = side->sftp->statvfs(*site.replaced);
      auto target = co_await std::move(looking);
      if (target.ok() && target->fsid != fs->fsid) {
        co_return mount_point_error(side, *site.replaced, site.in_place);
      }
    }
  }
  co_return fail(
      fmt::format(
          "the server gave no reason (SFTP's bare \"Failure\"{})",
          fs.ok() ? fmt::format("; {} has {} free and is writable", folder,
                                size_text(fs->bavail * (fs->frsize != 0 ? fs->frsize : fs->bsize)))
                  : std::string()),
      fmt::format("look on {0} at what keeps it from being written (`vorn exec {0} -- ls -ld "
                  "{1}`; a file mounted over the destination, a quota or a full disk)",
                  side->host, shell_quote(folder)));
}

PathStatus status_from_attrs(const sftp::Attrs& a) {
  PathStatus s;
  s.size = a.size.value_or(0);
  s.mtime = a.mtime;
  if (!a.permissions) {
    s.kind = PathKind::Other;
    return s;
  }
  s.mode = *a.permissions & 07777;
  switch (*a.permissions & 0170000) {
    case 0100000:
      s.kind = PathKind::File;
      break;
    case 0040000:
      s.kind = PathKind::Dir;
      break;
    case 0120000:
      s.kind = PathKind::Symlink;
      break;
    default:
      s.kind = PathKind::Other;
      break;
  }
  s.is_link = s.kind == PathKind::Symlink;
  return s;
}

asio::awaitable<Result<PathStatus>> stat_path(Side side, std::string path) {
  if (side == nullptr) co_return co_await status_on_pool(std::move(path), true);
  co_return co_await remote_status(side, std::move(path), true);
}

asio::awaitable<Result<PathStatus>> lstat_path(Side side, std::string path) {
  if (side == nullptr) co_return co_await status_on_pool(std::move(path), false);
  co_return co_await remote_status(side, std::move(path), false);
}

asio::awaitable<std::string> real_path(Side side, std::string path) {
  if (side == nullptr) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) co_return path;
    co_return std::string(buf);
  }
  auto asking = side->sftp->realpath(path);
  auto got = co_await std::move(asking);
  if (!got.ok()) co_return path;
  co_return std::move(got).value();
}

namespace {

// The folders on the way to `path`, outermost first: /a, /a/b, /a/b/c for /a/b/c ("" and
// "." parts skipped). The same for both sides: both take "/" as the separator here.
std::vector<std::string> folder_prefixes(std::string_view path) {
  std::vector<std::string> out;
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (const std::string_view piece : path_pieces(path)) {
    prefix = (prefix.empty() || prefix == "/") ? prefix + std::string(piece)
                                               : prefix + "/" + std::string(piece);
    out.push_back(prefix);
  }
  return out;
}

Error not_a_folder(Side side, std::string_view path) {
  return Error(ErrorCode::kUsage,
               fmt::format("{} exists and is not a directory", display_side_path(side, path)));
}

}  // namespace

asio::awaitable<Result<void>> make_dirs(Side side, std::string path, bool look_only) {
  if (side == nullptr && look_only) {
    // The refusal create_directories would meet: something other than a folder on the way.
    auto job = [&path]() -> Result<void> {
      for (const auto& prefix : folder_prefixes(path)) {
        VORN_ASSIGN(auto st, local_status(nullptr, prefix, true));
        if (st.kind == PathKind::Missing) return {};
        if (st.kind != PathKind::Dir) return not_a_folder(nullptr, prefix);
      }
      return {};
    };
    co_return co_await run_blocking(job);
  }
  if (side == nullptr) {
    auto job = [&path]() -> Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      if (ec) return classify_io_error(nullptr, "mkdir", path, ec.message());
      return {};
    };
    co_return co_await run_blocking(job);
  }
  for (const auto& prefix : folder_prefixes(path)) {
    auto looking = stat_path(side, prefix);
    VORN_CO_ASSIGN(auto st, co_await std::move(looking));
    if (st.kind == PathKind::Dir) continue;
    if (st.kind != PathKind::Missing) co_return not_a_folder(side, prefix);
    if (look_only) break;  // the rest is made below it
    auto making = side->sftp->mkdir(prefix);
    auto made = co_await std::move(making);
    if (!made.ok()) {
      auto explaining = classify_write_error(side, "mkdir", prefix, made.error(),
                                             site_in(parent_side_path(side, prefix)));
      co_return co_await std::move(explaining);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_mode(Side side, std::string path, std::uint32_t mode) {
  if (side == nullptr) {
    // Local files take their mode too: a downloaded private key must not stay readable
    // by others under a permissive umask.
    auto job = [&path, mode]() -> Result<void> {
      if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
        return classify_io_error(nullptr, "chmod", path, errno_text(errno));
      }
      return {};
    };
    co_return co_await run_blocking(job);
  }
  sftp::Attrs a;
  a.permissions = mode;
  auto setting = side->sftp->setstat(path, a);
  auto done = co_await std::move(setting);
  if (!done.ok()) co_return classify_sftp_error(side, "chmod", path, done.error());
  co_return Result<void>{};
}

asio::awaitable<bool> set_times(Side side, std::string path, std::uint32_t t) {
  if (side == nullptr) {
    auto job = [&path, t]() {
      struct timespec times[2];
      times[0].tv_sec = static_cast<time_t>(t);
      times[0].tv_nsec = 0;
      times[1] = times[0];
      return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    co_return co_await run_blocking(job);
  }
  sftp::Attrs a;
  a.atime = t;
  a.mtime = t;
  auto setting = side->sftp->setstat(path, a);
  auto done = co_await std::move(setting);
  co_return done.ok();
}

namespace {

Result<std::vector<ListedEntry>> list_local(const std::string& folder, bool follow_links) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return classify_io_error(nullptr, "list", folder, errno_text(errno));
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Error::from_io(err);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = join_local_path(folder, name);
    auto st = local_status(nullptr, path, false);
    if (!st.ok()) {
      ::closedir(d);
      return std::move(st).error();
    }
    PathStatus status = *st;
    if (status.kind == PathKind::Symlink && follow_links) {
      auto target = local_status(nullptr, path, true);
      if (!target.ok()) {
        ::closedir(d);
        return std::move(target).error();
      }
      status = *target;
      status.is_link = true;
    }
    out.push_back({name, status});
  }
  return out;
}

void sort_listing(std::vector<ListedEntry>& out) {
  std::sort(out.begin(), out.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
}

}  // namespace

Result<std::vector<ListedEntry>> list_local_directory(const std::string& folder,
                                                      bool follow_links) {
  auto listed = list_local(folder, follow_links);
  if (listed.ok()) sort_listing(*listed);
  return listed;
}

asio::awaitable<Result<std::vector<ListedEntry>>> list_directory(Side side, std::string folder,
                                                                 bool follow_links) {
  std::vector<ListedEntry> out;
  if (side == nullptr) {
    auto job = [&folder, follow_links]() { return list_local_directory(folder, follow_links); };
    co_return co_await run_blocking(job);
  } else {
    SftpClient& c = *side->sftp;
    std::vector<SftpName> names;
    {
      auto opening = c.opendir(folder);
      auto handle = co_await std::move(opening);
      if (!handle.ok()) co_return classify_sftp_error(side, "list", folder, handle.error());
      // READDIRs go out two at a time in one write: the server answers them in order,
      // so a folder that fits in one reply (most do) is read in one round trip, the
      // second answering its end, and no third is asked for. Replies still on their way
      // at the end are dropped; they can only say the same.
      std::optional<SftpError> failed;
      std::deque<SftpSent> inflight;
      for (;;) {
        if (inflight.empty()) {
          std::vector<SftpRequest> asks(
              kReaddirWindow, SftpRequest{sftp::kReaddir, SftpClient::path_body(*handle)});
          auto sending = c.send_batch(std::move(asks));
          auto sent = co_await std::move(sending);
          if (!sent.ok()) {
            failed = sent.error();
            break;
          }
          for (auto& t : *sent) inflight.push_back(std::move(t));
        }
        SftpSent next = std::move(inflight.front());
        inflight.pop_front();
        auto waiting = c.wait_reply(std::move(next));
        auto reply = co_await std::move(waiting);
        if (!reply.ok()) {
          failed = reply.error();
          break;
        }
        auto batch = SftpClient::readdir_result(*reply);
        if (!batch.ok()) {
          failed = batch.error();
          break;
        }
        if (!*batch) break;
        for (auto& n : **batch) names.push_back(std::move(n));
      }
      // The CLOSE is not waited for: its answer changes nothing, and the server carries
      // it out before any later request of this session.
      auto closing = c.send(sftp::kClose, SftpClient::path_body(*handle));
      (void)co_await std::move(closing);
      c.forget_handle();
      if (failed) co_return classify_sftp_error(side, "list", folder, *failed);
    }
    for (auto& n : names) {
      if (n.name == "." || n.name == "..") continue;
      // A server's name is one name: an empty one, or one with "/" or NUL, would put a
      // download outside its folder.
      if (n.name.empty() || n.name.find('/') != std::string::npos ||
          n.name.find('\0') != std::string::npos) {
        co_return Error(ErrorCode::kRemote,
                        fmt::format("list {}: the server sent an invalid entry name '{}'",
                                    display_side_path(side, folder), n.name));
      }
      PathStatus status = status_from_attrs(n.attrs);
      if (status.kind == PathKind::Symlink && follow_links) {
        auto looking = stat_path(side, join_remote_path(folder, n.name));
        VORN_CO_ASSIGN(status, co_await std::move(looking));
        status.is_link = true;
      }
      out.push_back({std::move(n.name), status});
    }
  }
  sort_listing(out);
  co_return out;
}

asio::awaitable<Result<std::string>> read_link(Side side, std::string path) {
  if (side == nullptr) {
    auto job = [&path]() -> Result<std::string> {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(path, ec);
      if (ec) return classify_io_error(nullptr, "readlink", path, ec.message());
      return target.string();
    };
    co_return co_await run_blocking(job);
  }
  auto reading = side->sftp->readlink(path);
  auto got = co_await std::move(reading);
  if (!got.ok()) co_return classify_sftp_error(side, "readlink", path, got.error());
  co_return std::move(got).value();
}

namespace {

// Links followed at most, as the kernel does (ELOOP beyond).
constexpr int kMaxLinkHops = 40;

// `link`'s target joined to the folder the link is in, unless it is absolute.
std::string beside_link(Side side, const std::string& link, const std::string& target) {
  if (target.starts_with('/')) return target;
  std::string folder = parent_side_path(side, link);
  if (folder.empty()) folder = ".";
  return join_side_path(side, folder, target);
}

}  // namespace

asio::awaitable<std::string> link_destination(Side side, std::string path) {
  if (side != nullptr) {
    // OpenSSH's server resolves every link and takes a missing last name as it is.
    auto asking = side->sftp->realpath(path);
    auto got = co_await std::move(asking);
    if (got.ok()) co_return std::move(got).value();
  }
  // Each link in turn (a missing target's name is what a write creates), then the
  // canonical folder of the last one.
  std::string at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto looking = lstat_path(side, at);
    auto st = co_await std::move(looking);
    if (!st.ok() || st->kind != PathKind::Symlink) break;
    auto reading = read_link(side, at);
    auto target = co_await std::move(reading);
    if (!target.ok() || target->empty()) co_return path;
    at = beside_link(side, at, *target);
  }
  std::string folder = parent_side_path(side, at);
  if (folder.empty()) folder = ".";
  auto looking = stat_path(side, folder);
  auto st = co_await std::move(looking);
  // A target whose folder is missing too: there is nowhere to write through the link.
  if (!st.ok() || st->kind != PathKind::Dir) co_return path;
  auto resolving = real_path(side, folder);
  const std::string canonical = co_await std::move(resolving);
  co_return join_side_path(side, canonical, base_name(at));
}

namespace {

// Folders listed at once below a removed folder on a host.
constexpr std::size_t kTreeListingWindow = 8;

Result<std::vector<SeenEntry>> list_local_tree(const std::string& root) {
  std::vector<SeenEntry> out;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    VORN_ASSIGN(auto listed, list_local_directory(folder, false));
    for (auto& e : listed) {
      if (is_part_name(e.name)) continue;
      std::string path = join_local_path(folder, e.name);
      if (e.status.kind == PathKind::Dir) folders.push_back(path);
      out.push_back({std::move(path), e.status});
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<SeenEntry>>> list_tree(std::shared_ptr<HostContext> host,
                                                          std::string folder) {
  std::vector<SeenEntry> out;
  if (host == nullptr) {
    auto job = [&folder]() { return list_local_tree(folder); };
    VORN_CO_ASSIGN(out, co_await run_blocking(job));
  } else {
    // A level at a time, a few folders of it at once (each listing holds a handle: a
    // server that announces a low limit gets one at a time).
    const std::uint64_t max = host->sftp->limits().max_open_handles;
    const std::size_t window = max != 0 && max < 4 * kTreeListingWindow ? 1 : kTreeListingWindow;
    using Listing = std::optional<Result<std::vector<ListedEntry>>>;
    std::vector<std::string> level{std::move(folder)};
    while (!level.empty()) {
      std::vector<std::string> next;
      for (std::size_t from = 0; from < level.size(); from += window) {
        const std::size_t n = std::min(window, level.size() - from);
        // Shared with the listings, which a cancelled copy leaves to end on their own.
        auto listed = std::make_shared<std::vector<Listing>>(n);
        {
          TaskGroup listings(co_await asio::this_coro::executor);
          for (std::size_t i = 0; i < n; ++i) {
            listings.spawn([listed, host, i, path = level[from + i]]() -> asio::awaitable<void> {
              auto listing = list_directory(host.get(), path, false);
              (*listed)[i] = co_await std::move(listing);
            });
          }
          auto waiting = listings.wait();
          VORN_CO_TRY(co_await std::move(waiting));
        }
        for (std::size_t i = 0; i < n; ++i) {
          Listing& l = (*listed)[i];
          if (!l) co_return Error::internal("a folder listing did not finish");
          if (!l->ok()) co_return std::move(*l).error();
          for (auto& e : **l) {
            if (is_part_name(e.name)) continue;
            std::string path = join_remote_path(level[from + i], e.name);
            if (e.status.kind == PathKind::Dir) next.push_back(path);
            out.push_back({std::move(path), e.status});
          }
        }
      }
      level = std::move(next);
    }
  }
  // Every entry after the folder it is in: backwards, an entry comes before its folder.
  std::reverse(out.begin(), out.end());
  co_return out;
}

}  // namespace vorn
