#pragma once
// Remote files through POSIX shell scripts run in the remote script frame: file read,
// write (atomic, with backups) and edit, and listing and stat over SFTP. Nothing is
// installed on the host: each operation is one script whose text carries everything it
// needs; content travels on standard input.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/file_records.hpp"
#include "core/result.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/sftp_wire.hpp"

namespace vorn {

/// `file write` content cap (64 MiB) and the edit's file size cap (32 MiB).
inline constexpr std::uint64_t kWriteMaxBytes = 67108864;
inline constexpr std::uint64_t kEditMaxBytes = 33554432;

/// USAGE for `file write` content of `size` bytes, above kWriteMaxBytes; `read_whole`
/// false: the content was not read to its end, so `size` is only how far it got.
Error write_too_large(std::uint64_t size, bool read_whole = true);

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
/// `unterminated`: the number of the file's last line when no line feed ends it; the
/// line feed after it is the read script's, so a carriage return before it ends no
/// CRLF line (a file of lines ended by CR alone is one such line).
NumberedLines number_lines(std::string_view text, std::uint64_t first, bool capped,
                           std::optional<std::uint64_t> unterminated = std::nullopt);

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

/// Whether the write script's "WROTE=" value (`wrote`: "SIZE SHA256", "SIZE -" from a
/// host without a hash tool) names `bytes` bytes with digest `sha256`.
bool write_confirmed(const std::optional<std::string>& wrote, std::uint64_t bytes,
                     std::string_view sha256);

/// What the write script's answer says, as the host's bytes: the temporary file, the
/// backup and the target (each written "KEY=LENGTH:VALUE", so a name holding a line feed
/// comes whole), "WROTE=" and whether the file was written in place.
struct WriteAnswer {
  std::optional<std::string> temporary;
  std::optional<std::string> backup;
  std::optional<std::string> target;
  std::optional<std::string> wrote;
  bool in_place = false;
};
WriteAnswer read_write_answer(std::string_view out);

/// Whether the host's text says its disk was full (ENOSPC).
bool no_space(std::string_view err);
/// The lines of a script's standard error, trimmed and joined by "; ", without the
/// script's own marker lines (those beginning "VORN_"): what the host said.
std::string host_words(std::string_view err);

/// The rest of the first line of `text` that begins with `key`.
std::optional<std::string> find_line_value(std::string_view text, std::string_view key);

/// What a write has set going on the host, for a caller that cuts it off: once its
/// script counts as sent (`sent`), the temporary file it may have left there.
struct WriteTrace {
  std::string temporary;  // as the script names it when the target is no link
  SentMark sent = std::make_shared<std::atomic<bool>>(false);
  bool left_temporary() const { return sent->load(); }
};

/// `trace`, when given, is filled as the write goes.
asio::awaitable<Result<WriteResult>> write_remote_file(std::string path, std::string content,
                                                       PooledConn conn, WriteOptions options,
                                                       SudoContext sudo,
                                                       std::shared_ptr<WriteTrace> trace = nullptr);

/// A write as the edit needs it: the answer, and what the notes of its callers say.
struct WrittenFile {
  WriteResult result;
  bool in_place = false;  // a file a rename cannot replace (a bind mount), written through
  bool unhashed = false;  // the host has no SHA-256 program: size checked, precondition not
};
/// write_remote_file without the answer's note.
asio::awaitable<Result<WrittenFile>> write_remote_file_as(std::string path, std::string content,
                                                          PooledConn conn, WriteOptions options,
                                                          SudoContext sudo,
                                                          std::shared_ptr<WriteTrace> trace);
/// "written in place, not atomically: ...".
std::string in_place_note();
/// "{what}: {host} has no SHA-256 program (...)".
std::string unhashed_note(std::string_view host, std::string_view what);
/// The notes joined by "; ".
std::string join_notes(const std::vector<std::string>& notes);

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

/// `trace` goes to the edit's write.
asio::awaitable<Result<EditResult>> edit_remote_file(PooledConn conn, EditRequest request,
                                                     WriteOptions options, SudoContext sudo,
                                                     std::shared_ptr<WriteTrace> trace = nullptr);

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
