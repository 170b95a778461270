#pragma once
// Remote files through POSIX shell scripts: the frame every remote script runs in
// (one `sh -c` word, deadline, sudo, masking, error classes), and file read, write
// (atomic, with backups) and edit. Nothing is installed on the host: each operation is
// one script whose text carries everything it needs; content travels on standard input.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/file_records.hpp"
#include "core/result.hpp"
#include "engine/exec/run_outcome.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/sftp_wire.hpp"

namespace vorn {

/// Whether a file operation runs under sudo, and the stored password to feed it.
struct SudoContext {
  bool sudo = false;
  std::optional<std::string> password;
};

/// The fixed deadline of reads and of the edit's read step.
inline constexpr std::chrono::seconds kFileScriptDeadline{120};
/// `file write` content cap (64 MiB) and the edit's file size cap (32 MiB).
inline constexpr std::uint64_t kWriteMaxBytes = 67108864;
inline constexpr std::uint64_t kEditMaxBytes = 33554432;

/// USAGE for `file write` content of `size` bytes, above kWriteMaxBytes; `read_whole`
/// false: the content was not read to its end, so `size` is only how far it got.
Error write_too_large(std::uint64_t size, bool read_whole = true);

/// "sh -c " and the script as one shell word.
std::string sh_c_command(std::string_view script);

/// Runs `script` (through sh_c_command and the shell wrapper, under sudo when asked)
/// with `stdin` under `deadline`. Standard error comes back masked of the sudo password.
/// TIMEOUT "remote file operation timed out after {}s" when the deadline passed; the
/// exit status is the caller's to judge.
asio::awaitable<Result<RunOutcome>> run_remote_file_script(PooledConn conn,
                                                           std::chrono::nanoseconds deadline,
                                                           std::string script, std::string stdin,
                                                           SudoContext sudo);
asio::awaitable<Result<RunOutcome>> run_file_script(PooledConn conn, std::string script,
                                                    std::string stdin, SudoContext sudo);

/// "{op} {path}: {trimmed stderr}": NOT_FOUND for a missing file, REMOTE otherwise,
/// with the --sudo or set-password hint where the host's text asks for it.
Error remote_file_error(std::string_view op, std::string_view path, const RunOutcome& out,
                        bool sudo);

/// `folder` + "/" + `name` (trailing slashes of the folder dropped); `name` alone for
/// an empty folder or ".".
std::string join_remote_path(std::string_view folder, std::string_view name);

/// The login user's home folder, asked outside sudo (whose shell sees root's $HOME).
asio::awaitable<Result<std::string>> login_home(PooledConn conn);
/// `path` with a leading "~" or "~/" replaced by `home`; other paths unchanged.
std::string expand_tilde(std::string_view path, std::string_view home);
/// For a sudo request, `path` with its leading "~" resolved to the login user's home
/// (one extra command); otherwise `path` as it is, left for the host's $HOME.
asio::awaitable<Result<std::string>> path_for_sudo(PooledConn conn, std::string path, bool sudo);

// ---- read ----

struct ReadHeader {
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  std::uint64_t nl = 0;
  bool last = false;
  bool bin = false;
};

std::optional<ReadHeader> parse_read_header(std::string_view line);

struct NumberedLines {
  std::string content;
  std::uint64_t count = 0;
  std::optional<std::string> eol;
};
NumberedLines number_lines(std::string_view text, std::uint64_t first, bool capped);

/// The read script for lines first..last of `path`.
std::string read_script(std::string_view path, std::uint64_t first, std::uint64_t last);

asio::awaitable<Result<FileContent>> read_remote_file(PooledConn conn, std::string path,
                                                      std::optional<std::uint64_t> offset,
                                                      std::optional<std::uint64_t> limit,
                                                      std::optional<std::string> encoding,
                                                      SudoContext sudo);

// ---- write ----

struct WriteOptions {
  std::optional<std::string> mode{};
  std::optional<std::string> expect_sha256{};
  std::uint64_t backup_keep = 20;
  std::uint64_t backup_retention_days = 30;
  bool backup = false;
  bool mkdirs = false;
};

/// The write script. The content's length and digest are checked on the host before
/// the rename, so content cut short (a lost connection, a killed client) never
/// replaces the target.
std::string atomic_write_script(std::string_view path, const WriteOptions& options,
                                std::string_view id, std::uint64_t content_bytes,
                                std::string_view content_sha256);

/// The rest of the first line of `text` that begins with `key`.
std::optional<std::string> find_line_value(std::string_view text, std::string_view key);

asio::awaitable<Result<WriteResult>> write_remote_file(std::string path, std::string content,
                                                       PooledConn conn, WriteOptions options,
                                                       SudoContext sudo);

// ---- edit ----

struct EditCandidate {
  std::string find;
  std::string replace;
  std::optional<std::string> note;
};
std::vector<EditCandidate> eol_variants(std::string_view old_text, std::string_view new_text);

struct EditRequest {
  std::optional<std::string> encoding;  // the saved host's label
  std::string path;
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

asio::awaitable<Result<EditResult>> edit_remote_file(PooledConn conn, EditRequest request,
                                                     WriteOptions options, SudoContext sudo);

/// The snippet around the first replacement and the content's line-ending style.
std::string edit_snippet(std::string_view new_text, std::uint64_t first_line,
                         std::uint64_t span_lines);
std::optional<std::string> eol_style(std::string_view text);

// ---- listing and stat over SFTP ----

/// The path the SFTP server gets: "~" is ".", a leading "~/" is dropped (the server
/// starts in the login folder); anything else unchanged.
std::string sftp_relative_path(std::string_view path);
/// The mtime as local "%Y-%m-%d %H:%M:%S" of the machine the engine runs on.
std::optional<std::string> format_mtime(std::optional<std::uint32_t> mtime);
Entry entry_from_attrs(std::string name, const sftp::Attrs& attrs);

/// The members of a remote folder, folders first, then by name bytes; "." and ".."
/// left out. REMOTE "ls {}: {}" when the listing fails.
asio::awaitable<Result<std::vector<Entry>>> list_remote_dir(PooledConn conn, std::string path);
/// One path without following a final link; NOT_FOUND "stat {}: {}" when it fails.
asio::awaitable<Result<Entry>> stat_remote_path(PooledConn conn, std::string path);

}  // namespace vorn
