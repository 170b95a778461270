// file_ls and file_stat: directory listing and LSTAT over an SFTP session of their own.

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/files/files.hpp"
#include "engine/ssh/sftp.hpp"
#include "os/local_time.hpp"

namespace vorn {
namespace {

// Lists a remote folder or describes a single remote path, as Entry values. Both coroutines open
// an SFTP session on the pooled connection, translate the path with sftp_relative_path, send their
// requests and close the session after success; a failed request goes through listing_error.
// entry_from_attrs builds the Entry for both, taking the type from the file type bits of the POSIX
// mode. Attributes are optional, so missing permissions give the type "other" and the mode "?".
std::string type_of(std::optional<std::uint32_t> permissions) {
  if (!permissions) return "other";
  switch (*permissions & 0170000) {
    case 0010000:
      return "fifo";
    case 0020000:
      return "device";
    case 0040000:
      return "dir";
    case 0060000:
      return "device";
    case 0100000:
      return "file";
    case 0120000:
      return "symlink";
    case 0140000:
      return "socket";
    default:
      return "other";
  }
}

// A failed request of `sftp`, as "{what}: ..." with `code`, or the lost connection when
// it went meanwhile. A path the server does not know is most often a relative one meant
// as absolute.
Error listing_error(const SftpClient& sftp, const std::string& host, const std::string& what,
                    const SftpError& e, ErrorCode code) {
  // Tested first, because a lost connection fails the request too and then says nothing about the
  // path.
  if (sftp.connection_closed()) {
    return sftp_connection_lost(what, host, e.text, "run the request again");
  }
  Error out(code, fmt::format("{}: {}", what, e.text));
  if (e.status == sftp::kNoSuchFile) {
    out.hint =
        "list the folder above it (file ls) to check the name; a path without a leading "
        "/ starts in the login user's home folder";
  }
  return out;
}

}  // namespace

// SFTP itself does not expand a tilde, but relative paths start in the home folder: "~/logs"
// becomes "logs". A form such as "~name/logs" is passed on unchanged.
std::string sftp_relative_path(std::string_view path) {
  if (path == "~") return ".";
  if (path.starts_with("~/")) return std::string(path.substr(2));
  return std::string(path);
}

// The time is in the local zone of the machine running this code, not that of the remote host.
// Empty if the server sent no time or the conversion fails.
std::optional<std::string> format_mtime(std::optional<std::uint32_t> mtime) {
  if (!mtime) return std::nullopt;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(*mtime));
  auto local = os::to_local_time(t);
  if (!local) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local->year, local->month, local->day,
                     local->hour, local->minute, local->second);
}

Entry entry_from_attrs(std::string name, const sftp::Attrs& attrs) {
  Entry e;
  e.name = std::move(name);
  e.type = type_of(attrs.permissions);
  // A size the server left out becomes 0, the same as for an empty file.
  e.size = attrs.size.value_or(0);
  // The mask drops the type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // gives "644".
  e.mode = attrs.permissions ? fmt::format("{:o}", *attrs.permissions & 07777) : "?";
  e.mtime = format_mtime(attrs.mtime);
  if (attrs.user) {
    e.owner = attrs.user;
  } else if (attrs.uid) {
    e.owner = std::to_string(*attrs.uid);
  }
  return e;
}

asio::awaitable<Result<std::vector<Entry>>> list_remote_dir(PooledConn conn, std::string path) {
  // Copied before `conn` is moved into the session, as a later error still needs the alias.
  const std::string host = conn->alias;
  VORN_CO_ASSIGN(std::unique_ptr<SftpClient> sftp, co_await open_sftp_session(std::move(conn)));
  auto failed = [&](const SftpError& e) {
    return listing_error(*sftp, host, fmt::format("ls {}", path), e, ErrorCode::kRemote);
  };
  auto opening = sftp->opendir(sftp_relative_path(path));
  auto handle = co_await std::move(opening);
  if (!handle.ok()) co_return failed(handle.error());
  std::vector<Entry> entries;
  for (;;) {
    auto reading = sftp->readdir(*handle);
    auto names = co_await std::move(reading);
    if (!names.ok()) co_return failed(names.error());
    // Names arrive in batches, and an empty optional instead of a batch ends the listing.
    if (!*names) break;
    for (auto& n : **names) {
      if (n.name == "." || n.name == "..") continue;
      entries.push_back(entry_from_attrs(utf8_lossy(n.name), n.attrs));
    }
  }
  auto closing = sftp->close_handle(*handle);
  auto closed = co_await std::move(closing);
  if (!closed.ok()) co_return failed(closed.error());
  // Folders come first, then byte order by name: files "a" and "b" with a folder "z" give z, a, b.
  // A symlink sorts among the files, whatever it points to.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool ad = a.type == "dir", bd = b.type == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;  // bytes, a prefix first
  });
  co_await sftp->close();
  co_return entries;
}

asio::awaitable<Result<Entry>> stat_remote_path(PooledConn conn, std::string path) {
  const std::string host = conn->alias;
  VORN_CO_ASSIGN(std::unique_ptr<SftpClient> sftp, co_await open_sftp_session(std::move(conn)));
  // lstat does not follow a symlink, so a link is described as itself, with type "symlink".
  auto asking = sftp->lstat(sftp_relative_path(path));
  auto attrs = co_await std::move(asking);
  if (!attrs.ok()) {
    co_return listing_error(*sftp, host, fmt::format("stat {}", path), attrs.error(),
                            ErrorCode::kNotFound);
  }
  co_await sftp->close();
  // The entry is named by the path as requested, not by its last part or the translated form.
  co_return entry_from_attrs(path, *attrs);
}

}  // namespace vorn
