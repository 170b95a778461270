// file_write: one script resolves links, checks the folder and the precondition,
// backs up and prunes, fills a temporary file beside the target (its final mode set
// before any content goes in), checks that all the content arrived and renames it over
// the target. The rename is the only step that changes the target.

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/hex.hpp"
#include "core/random_id.hpp"
#include "core/shell_quote.hpp"
#include "core/text_helpers.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"
#include "engine/ssh/sftp.hpp"

namespace vorn {
namespace {

// A backup's name after the file's own: ".", the host's %Y%m%d-%H%M%S, ".", the id.
// Only names of this form are pruned as backups of the file, so the backups of
// "app.conf" never count as backups of "app".
constexpr std::string_view kBackupSuffixGlob =
    ".[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9].??????";

// The removal of a temporary file left by a write cut off.
constexpr std::chrono::seconds kLeftoverRemovalLimit{30};

bool valid_mode(std::string_view mode) {
  if (mode.empty() || mode.size() > 4) return false;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

bool valid_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Error write_too_large(std::uint64_t size, bool read_whole) {
  return Error(ErrorCode::kUsage,
               fmt::format("content is {}{} MB; `file write` takes up to {} MB",
                           read_whole ? "" : "over ", size / 1048576, kWriteMaxBytes / 1048576),
               "copy large files with `vorn cp LOCAL HOST:PATH` (atomic, resumable)");
}

std::string path_check_script(std::string_view path) {
  return fmt::format(
      R"SH(p={}; if [ ! -e "$p" ]; then cat -- "$p" >/dev/null; exit 1; fi; if [ -d "$p" ]; then echo 'is a directory' >&2; exit 1; fi; [ -r "$p" ] || {{ cat -- "$p" >/dev/null; exit 1; }}; )SH",
      remote_path_arg(path));
}

namespace {

// Sets t to the file a write of `path` replaces: a link's target.
std::string resolved_target_script(std::string_view path) {
  return fmt::format(
      R"SH(t={}; if [ -L "$t" ]; then t=$(readlink -f -- "$t" 2>/dev/null || realpath -- "$t" 2>/dev/null || printf '%s' "$t"); fi; )SH",
      remote_path_arg(path));
}

// Sets tmp to the temporary file of write `id` beside $t: the target's name and the
// suffix, or, when the name is too long to take the suffix within a name's 255 bytes, the
// suffix alone as a hidden name in the same folder.
std::string temporary_name_script(std::string_view id) {
  return fmt::format(
      R"SH(tmp="$t.vorn-tmp-{0}"; if [ "$(($(printf '%s' "${{t##*/}}" | wc -c)))" -gt 239 ]; then tmp="$(dirname -- "$t")/.vorn-tmp-{0}"; fi; )SH",
      id);
}

// The name temporary_name_script gives when `target` is no link.
std::string temporary_name(std::string_view target, std::string_view id) {
  const auto slash = target.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.size() <= 239) return fmt::format("{}.vorn-tmp-{}", target, id);
  const std::string_view folder = slash == std::string_view::npos ? "." : target.substr(0, slash);
  return fmt::format("{}/.vorn-tmp-{}", folder.empty() ? "/" : folder, id);
}

// A line "KEY=LENGTH:VALUE" for the shell variable `var`: a name may hold a line feed,
// and the answer must carry all of it.
std::string sized_line_script(std::string_view key, std::string_view var) {
  return fmt::format(R"SH(printf '{0}=%s:%s\n' "$(($(printf '%s' "${1}" | wc -c)))" "${1}"; )SH",
                     key, var);
}

// Removes the temporary file of write `id` of `path`, found as the write found it.
std::string leftover_removal_script(std::string_view path, std::string_view id) {
  return resolved_target_script(path) + temporary_name_script(id) + R"SH(rm -f -- "$tmp")SH";
}

}  // namespace

std::string atomic_write_script(std::string_view path, const WriteOptions& options,
                                std::string_view id, std::uint64_t content_bytes,
                                std::string_view content_sha256) {
  std::string s = "umask 022; " + resolved_target_script(path);
  s += R"SH(if [ -d "$t" ]; then echo "$t: is a directory" >&2; exit 1; fi; )SH";
  if (options.mkdirs) {
    s += R"SH(mkdir -p -- "$(dirname -- "$t")" || exit 1; )SH";
  } else {
    s += R"SH(if [ ! -d "$(dirname -- "$t")" ]; then echo 'VORN_NODIR' >&2; exit 4; fi; )SH";
  }
  s += kHashPreamble;
  if (options.expect_sha256) {
    s += fmt::format(
        R"SH(if [ ! -e "$t" ]; then echo 'VORN_CHANGED missing' >&2; exit 3; fi; cur=$(h "$t"); if [ -n "$cur" ] && [ "$cur" != {} ]; then echo "VORN_CHANGED $cur" >&2; exit 3; fi; )SH",
        ascii_lower(*options.expect_sha256));
  }
  // A signal (HUP, INT, TERM, or PIPE once the channel is gone) ends the script, and
  // every end removes the temporary file.
  // Its name goes out first: a write cut off later can still tell where it is.
  s += temporary_name_script(id);
  s += R"SH(trap 'rm -f -- "$tmp"' EXIT; trap 'exit 1' HUP INT TERM PIPE; )SH";
  s += sized_line_script("TMP", "tmp");
  s += R"SH(if [ -e "$t" ]; then )SH";
  if (options.backup) {
    // The fresh backup gets the current time (cp -p kept the saved content's), so the
    // pruning of this same write keeps it.
    // A backup that cannot be made stops the write (exit 6), with its folder named; what
    // a failed copy left (a full disk leaves an empty or cut file) is no backup, and goes.
    s += fmt::format(
        R"SH(bd="$HOME/.vorn/backups"; nb() {{ echo "VORN_NOBACKUP $bd" >&2; exit 6; }}; (umask 077; mkdir -p "$bd") || nb; chmod 700 "$HOME/.vorn" "$bd" 2>/dev/null; n=$(n=; r=$t; while :; do case $r in */*) n="$n${{r%%/*}}%"; r=${{r#*/}};; *) n="$n$r"; break;; esac; done; printf '%s' "$n"); if [ "$(($(printf '%s' "$n" | wc -c)))" -gt 232 ]; then k=$(printf '%s' "$t" | cksum); n="%long%${{k%% *}}-${{k#* }}"; fi; b="$bd/$n.$(date +%Y%m%d-%H%M%S).{}"; cp -p -- "$t" "$b" || {{ rm -f -- "$b"; nb; }}; touch -- "$b" 2>/dev/null; chmod go-rwx -- "$b" 2>/dev/null; )SH",
        id);
    s += sized_line_script("BACKUP", "b");
    if (options.backup_keep != 0) {
      s += fmt::format(
          R"SH(ls -1t -- "$bd/$n"{} 2>/dev/null | tail -n +{} | while IFS= read -r f; do case "$f" in "$bd"/*) [ "$f" = "$b" ] || rm -f -- "$f" ;; esac; done; )SH",
          kBackupSuffixGlob, options.backup_keep + 1);
    }
    if (options.backup_retention_days != 0) {
      s += fmt::format(R"SH(find "$bd" -type f -mtime +{} -exec rm -f {{}} + 2>/dev/null; )SH",
                       options.backup_retention_days);
    }
  }
  s += R"SH(cp -p -- "$t" "$tmp" || exit 1; else : > "$tmp" || exit 1; fi; )SH";
  if (options.mode) s += fmt::format(R"SH(chmod -- {} "$tmp" || exit 1; )SH", *options.mode);
  // cat ends normally at the end of its input, also when the sender was cut off:
  // only the whole content, checked by length and (with a hash tool) digest, is moved.
  s += fmt::format(
      R"SH(cat > "$tmp" || exit 1; got=$(wc -c < "$tmp") || exit 1; got=$((got)); if [ "$got" != {0} ]; then echo "VORN_PARTIAL $got of {0} bytes" >&2; exit 5; fi; sum=$(h "$tmp"); if [ -n "$sum" ] && [ "$sum" != {1} ]; then echo "VORN_PARTIAL sha256 $sum" >&2; exit 5; fi; )SH",
      content_bytes, content_sha256);
  // A file that is a mount point of its own (a bind-mounted file, as containers mount
  // config files) cannot be replaced by a rename (EBUSY): its content is written through
  // it instead, and read back from it. A cut write in place is exit 7.
  s +=
      R"SH(if e=$(LC_ALL=C mv -f -- "$tmp" "$t" 2>&1); then :; else case "$e" in *"esource busy"*) echo INPLACE; cat -- "$tmp" > "$t" || { echo "VORN_INPLACE" >&2; exit 7; }; )SH";
  if (options.mode) s += fmt::format(R"SH(chmod -- {} "$t" || exit 1; )SH", *options.mode);
  s +=
      R"SH(got=$(wc -c < "$t") || exit 1; got=$((got)); sum=$(h "$t") ;; *) printf '%s\n' "$e" >&2; exit 1 ;; esac; fi; )SH";
  // The answer names what the file holds: the size and digest just checked.
  s += sized_line_script("TARGET", "t");
  s += R"SH(echo "WROTE=$got ${sum:--}")SH";
  return s;
}

bool write_confirmed(const std::optional<std::string>& wrote, std::uint64_t bytes,
                     std::string_view sha256) {
  if (!wrote) return false;
  const std::size_t space = wrote->find(' ');
  if (space == std::string::npos) return false;
  const auto size = read_decimal<std::uint64_t>(std::string_view(*wrote).substr(0, space));
  const std::string sum = ascii_lower(std::string_view(*wrote).substr(space + 1));
  // A host without a hash tool has only the size to show.
  return size == bytes && (sum == "-" || sum == sha256);
}

WriteAnswer read_write_answer(std::string_view out) {
  WriteAnswer a;
  std::size_t at = 0;
  while (at < out.size()) {
    std::string_view line = out.substr(at);
    line = line.substr(0, line.find('\n'));
    std::optional<std::string>* sized = nullptr;
    std::string_view rest;
    for (auto [key, field] : {std::pair{std::string_view("TMP="), &a.temporary},
                              std::pair{std::string_view("BACKUP="), &a.backup},
                              std::pair{std::string_view("TARGET="), &a.target}}) {
      if (line.starts_with(key)) {
        sized = field;
        rest = out.substr(at + key.size());
      }
    }
    if (sized != nullptr) {
      // The value is taken by its length, line feeds and all, and the walk goes on
      // after it: a name never passes for a line of the answer.
      const std::size_t colon = rest.find(':');
      const auto size = colon == std::string_view::npos
                            ? std::nullopt
                            : read_decimal<std::uint64_t>(rest.substr(0, colon));
      if (size && *size <= rest.size() - colon - 1) {
        if (!*sized) *sized = std::string(rest.substr(colon + 1, *size));
        at = static_cast<std::size_t>(rest.data() - out.data()) + colon + 1 + *size;
        if (at < out.size() && out[at] == '\n') ++at;
        continue;
      }
    } else if (line.starts_with("WROTE=")) {
      std::string_view v = line.substr(6);
      if (v.ends_with('\r')) v.remove_suffix(1);
      if (!a.wrote) a.wrote = std::string(v);
    } else if (line == "INPLACE" || line == "INPLACE\r") {
      a.in_place = true;
    }
    at += line.size() + 1;
  }
  return a;
}

std::optional<std::string> find_line_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= key.size() && line.starts_with(key)) {
      return std::string(line.substr(key.size()));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

namespace {

// A write whose connection was lost or given up under it: its script may still hold the
// temporary file on the host, until the host notices the loss. The file is removed on the
// host's next pooled connection where that needs no password; its name is given either way.
struct Leftover {
  std::string name;  // as the script named it, else as it would have
  bool removed_later = false;
};

// `target`: the path as the script got it.
Leftover leave_behind(const PooledConn& conn, std::string_view target, std::string_view id,
                      const RunOutcome& out, const SudoContext& sudo) {
  Leftover l;
  l.name = utf8_lossy(read_write_answer(out.stdout).temporary.value_or(temporary_name(target, id)));
  // A sudo password would have to be kept until then: such a file is only named. A
  // sudo that needs none removes it as it wrote it.
  if (!conn->defer || (sudo.sudo && sudo.password)) return l;
  const std::string script = leftover_removal_script(target, id);
  const SudoContext as{sudo.sudo, std::nullopt};
  (*conn->defer)([script, as](PooledConn next) -> asio::awaitable<void> {
    (void)co_await run_remote_file_script(std::move(next), kLeftoverRemovalLimit, script, "", as);
  });
  l.removed_later = true;
  return l;
}

std::string leftover_text(const Leftover& l) {
  return l.removed_later
             ? fmt::format("the temporary file {} is removed on the host's next connection", l.name)
             : fmt::format("the temporary file {} may be left on the host", l.name);
}

// What a write cut off says of its content and temporary file: the end of its message,
// and what to do once the host is checked.
struct CutOff {
  std::string tail;
  std::string again;
};

CutOff cut_off(std::string_view path, bool input_sent, const Leftover& left) {
  if (!input_sent) {
    return {fmt::format("; nothing was written, and {}", leftover_text(left)),
            left.removed_later ? "write again" : "remove that file and write again"};
  }
  // All the content went out: the host may have checked it and renamed it in place.
  return {fmt::format(" after all the content was sent; {} may have been written, and {}", path,
                      leftover_text(left)),
          "read the file to see whether it was written"};
}

Error write_lost(std::string_view path, std::string_view host, const RunLoss& loss,
                 const Leftover& left) {
  const CutOff c = cut_off(path, loss.input_sent, left);
  Error e = sftp_connection_lost(fmt::format("write {}", path), host, loss.cause, c.again);
  e.message += c.tail;
  return e;
}

// The time limit ran out on a connection that had stalled (and is given up now).
Error write_stalled(std::string_view path, std::string_view host, std::chrono::nanoseconds deadline,
                    const RunOutcome& out, const Leftover& left) {
  const CutOff c = cut_off(path, out.stalled->input_sent, left);
  Error e = remote_file_timeout(deadline, out, host, c.again);
  e.message += c.tail;
  return e;
}

}  // namespace

bool no_space(std::string_view err) {
  return ascii_lower(err).find("no space left on device") != std::string::npos;
}

std::string host_words(std::string_view err) {
  std::string said;
  for (std::string_view line : split_lines(err)) {
    if (line.starts_with("VORN_")) continue;
    const std::string_view w = trim_unicode_whitespace(line).value_or(std::string_view());
    if (w.empty()) continue;
    if (!said.empty()) said += "; ";
    said += std::string(w);
  }
  return said;
}

asio::awaitable<Result<WrittenFile>> write_remote_file_as(std::string path, std::string content,
                                                          PooledConn conn, WriteOptions options,
                                                          SudoContext sudo,
                                                          std::shared_ptr<WriteTrace> trace) {
  if (options.mode && !valid_mode(*options.mode)) {
    co_return make_error(ErrorCode::kUsage, "invalid mode '{}' (octal like 644)", *options.mode);
  }
  if (content.size() > kWriteMaxBytes) co_return write_too_large(content.size());
  if (options.expect_sha256 && !valid_digest(*options.expect_sha256)) {
    co_return make_error(ErrorCode::kUsage, "--expect-sha256 '{}' is not a sha256 hex digest",
                         *options.expect_sha256);
  }
  const Sha256 digest = sha256(content);
  const std::string hex = hex_lower(digest.data(), digest.size());
  const std::string id = random_id(6);
  VORN_CO_ASSIGN(auto target, co_await path_for_sudo(conn, path, sudo.sudo));
  const std::string script = atomic_write_script(target, options, id, content.size(), hex);
  const auto deadline = kFileScriptDeadline + std::chrono::seconds(content.size() / 1048576);
  const std::uint64_t bytes = content.size();
  SentMark sent;
  if (trace) {
    trace->temporary = temporary_name(target, id);
    sent = trace->sent;
  }
  VORN_CO_ASSIGN(const RunOutcome out,
                 co_await run_remote_script_outcome(conn, deadline, script, std::move(content),
                                                    sudo, std::move(sent)));
  if (out.timed_out && out.stalled) {
    co_return write_stalled(path, conn->alias, deadline, out,
                            leave_behind(conn, target, id, out, sudo));
  }
  if (out.timed_out) co_return remote_file_timeout(deadline, out, conn->alias, "write again");
  if (out.lost) {
    co_return write_lost(path, conn->alias, *out.lost, leave_behind(conn, target, id, out, sudo));
  }
  const WriteAnswer answer = read_write_answer(out.stdout);
  if (out.exit_status == 0u) {
    if (!write_confirmed(answer.wrote, bytes, hex)) {
      co_return Error(ErrorCode::kRemote,
                      fmt::format("write {}: the host's answer does not confirm the content "
                                  "({} bytes, sha256 {}); the file may not hold it",
                                  path, bytes, hex),
                      fmt::format("read it back with `vorn file read {} {}` before relying on it",
                                  conn->alias, path));
    }
    WrittenFile w;
    w.result.path = utf8_lossy(answer.target.value_or(path));
    w.result.bytes = bytes;
    w.result.sha256 = hex;
    if (answer.backup) w.result.backup = utf8_lossy(*answer.backup);
    w.in_place = answer.in_place;
    // A host without a hash tool confirms the size only, and skipped the precondition.
    w.unhashed = answer.wrote && answer.wrote->ends_with(" -");
    co_return w;
  }
  const std::string err = utf8_lossy(out.stderr);
  if (out.exit_status == 3u) {
    std::string state = "?";
    if (auto v = find_line_value(err, "VORN_CHANGED ")) {
      state = std::string(trim_unicode_whitespace(*v).value_or(std::string_view()));
    }
    const std::string detail =
        state == "missing" ? std::string("no longer exists")
                           : fmt::format("changed since it was read (sha256 now {})", state);
    co_return Error(ErrorCode::kBusy, fmt::format("{} {}; nothing was written", path, detail),
                    "read the file again, re-apply your change to the current content, then write");
  }
  if (out.exit_status == 4u && err.find("VORN_NODIR") != std::string::npos) {
    co_return Error(ErrorCode::kNotFound,
                    fmt::format("{}: parent directory does not exist; nothing was written", path),
                    "add --mkdirs to create it");
  }
  if (out.exit_status == 6u && err.find("VORN_NOBACKUP ") != std::string::npos) {
    const std::string folder = find_line_value(err, "VORN_NOBACKUP ").value_or("~/.vorn/backups");
    const std::string said = host_words(err);
    co_return Error(ErrorCode::kRemote,
                    fmt::format("write {}: the old content could not be backed up in {}{}; "
                                "nothing was written",
                                path, folder, said.empty() ? "" : " (" + said + ")"),
                    no_space(err) ? fmt::format("free space there (`df -h {}` on the host), or "
                                                "write it without a backup with --no-backup",
                                                folder)
                                  : "write it without a backup with --no-backup, or make that "
                                    "folder writable on the host");
  }
  if (out.exit_status == 5u && err.find("VORN_PARTIAL") != std::string::npos) {
    co_return Error(
        ErrorCode::kRemote,
        fmt::format("write {}: the content arrived incomplete; nothing was written", path),
        "check the connection and write again");
  }
  if (out.exit_status == 7u && err.find("VORN_INPLACE") != std::string::npos) {
    const std::string said = host_words(err);
    const std::string backup = answer.backup ? utf8_lossy(*answer.backup) : "";
    co_return Error(
        ErrorCode::kRemote,
        fmt::format("write {}: it cannot be replaced by a rename (a mount point of its own, such "
                    "as a bind-mounted file), and writing it in place failed{}; it may hold part "
                    "of the new content{}",
                    path, said.empty() ? "" : " (" + said + ")",
                    backup.empty() ? "" : fmt::format("; its old content is in {}", backup)),
        backup.empty()
            ? "check the host (a full disk?), then write it again"
            : fmt::format("check the host (a full disk?), then write it again, or put the old "
                          "content back with `vorn exec {} -- cp {} {}`",
                          conn->alias, shell_quote(backup), shell_quote(path)));
  }
  Error e = remote_file_error("write", path, out, sudo.sudo, conn->alias);
  if (!e.hint && no_space(err)) {
    e.hint = "free space on the host (`df -h` of the file's folder), then write again";
  }
  co_return e;
}

std::string in_place_note() {
  return "written in place, not atomically: it cannot be replaced by a rename (a mount point of "
         "its own, such as a bind-mounted file)";
}

std::string unhashed_note(std::string_view host, std::string_view what) {
  return fmt::format("{}: {} has no SHA-256 program (sha256sum, shasum, sha256 or openssl)", what,
                     host);
}

asio::awaitable<Result<WriteResult>> write_remote_file(std::string path, std::string content,
                                                       PooledConn conn, WriteOptions options,
                                                       SudoContext sudo,
                                                       std::shared_ptr<WriteTrace> trace) {
  const std::string host = conn->alias;
  const bool expected = options.expect_sha256.has_value();
  VORN_CO_ASSIGN(WrittenFile w, co_await write_remote_file_as(std::move(path), std::move(content),
                                                              std::move(conn), std::move(options),
                                                              std::move(sudo), std::move(trace)));
  std::vector<std::string> notes;
  if (w.in_place) notes.push_back(in_place_note());
  if (w.unhashed && expected)
    notes.push_back(unhashed_note(host, "--expect-sha256 was not checked"));
  if (!notes.empty()) w.result.note = join_notes(notes);
  co_return std::move(w.result);
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

}  // namespace vorn
