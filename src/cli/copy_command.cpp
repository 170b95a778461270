/*
 * Reads the arguments of the three copy commands into sources and a destination, sends them as one
 * request and prints the reply. An endpoint with a host is remote and one without is local; later
 * checks rely on that distinction. The endpoint builders run first and consult the host store,
 * then run_copy_command refuses rewritten remote paths, builds the request, awaits the answer and
 * decodes it. Failures travel back as results, so the first one ends the command.
 */
#include "cli/copy_command.hpp"

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "cli/emit.hpp"
#include "cli/list_text.hpp"
#include "cli/number_text.hpp"
#include "client/client_request.hpp"
#include "core/ipc/record_codec.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:/..." as Git Bash writes a rewritten /unix/path; "C:\..." is left alone.
bool is_windows_form(std::string_view path) {
  // The length is tested first, which keeps the three index reads in range.
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '/';
}

// The host of upload and download, looked up before any path is examined; the
// resolved record itself is not needed.
Result<void> check_known_host(const DataHome& home, const std::string& host) {
  VORN_TRY(HostStore(home).resolve(host));
  return {};
}

}  // namespace

Result<Endpoint> parse_copy_endpoint(const DataHome& home, std::string_view arg) {
  const auto colon = arg.find(':');
  // A host part of one byte at most keeps drive paths (C:\x, c:x) and ":x" local; one
  // with a separator keeps ./name:with:colons and dir/a:b local.
  if (colon != std::string_view::npos && colon > 1) {
    const std::string_view host = arg.substr(0, colon);
    if (host.find_first_of("/\\") == std::string_view::npos) {
      // The lookup just proves that the name is known; the endpoint below keeps the alias as
      // typed, not the resolved record.
      auto resolved = HostStore(home).resolve(host);
      if (!resolved) {
        Error e = resolved.error();
        return std::move(e).with_hint(
            fmt::format("'{0}' in '{1}' is not a saved host (`vorn host list`); write a local path containing "
                        "':' as ./{1}",
                        host, arg));
      }
      // Only the first colon separates, so "web:a:b" is path "a:b" on host "web". The remote path
      // is not normalised, and "web:" yields an empty path.
      return Endpoint{std::string(host), std::string(arg.substr(colon + 1))};
    }
  }
  return absolutize_local_path(arg);
}

Result<std::vector<Endpoint>> parse_copy_endpoints(const DataHome& home, std::span<const std::string> args) {
  std::vector<Endpoint> out;
  for (const std::string& a : args) {
    VORN_ASSIGN(auto e, parse_copy_endpoint(home, a));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Endpoint>> absolutize_local_paths(std::span<const std::string> paths) {
  std::vector<Endpoint> out;
  for (const std::string& p : paths) {
    VORN_ASSIGN(auto e, absolutize_local_path(p));
    out.push_back(std::move(e));
  }
  return out;
}

// Takes the paths by value so that their strings can be moved into the endpoints.
std::vector<Endpoint> remote_source_endpoints(std::vector<std::string> paths, const std::string& host) {
  std::vector<Endpoint> out;
  out.reserve(paths.size());
  for (std::string& p : paths) out.push_back(Endpoint{host, std::move(p)});
  return out;
}

namespace {

// A copy that came out all local, though an argument begins with a one-character host
// alias and ':': that was read as a drive letter, and the answer says so.
Result<void> check_drive_letter_aliases(const DataHome& home, const CopyEndpoints& sides,
                                        std::span<const std::string> args) {
  // One remote side is enough to end the check, since the copy is then not all local.
  if (sides.dst.host) return {};
  for (const Endpoint& s : sides.srcs) {
    if (s.host) return {};
  }
  for (const std::string& a : args) {
    // Looks for a second character of ':' after something that is not a separator; "a:x" gives the
    // candidate alias "a".
    if (a.size() < 2 || a[1] != ':' || a[0] == '/' || a[0] == '\\') continue;
    const std::string name = a.substr(0, 1);
    // A failed lookup is the normal case of a real drive path, so it is passed over rather than
    // reported. "a:x" is refused only if a host "a" is saved.
    if (!HostStore(home).resolve(name)) continue;
    return Error(ErrorCode::kUsage,
                 fmt::format("both sides are local: '{}' is read as a local path (drive {}:), not "
                             "as host '{}'",
                             a, name, name),
                 fmt::format("`vorn cp` takes no one-character host alias: use `vorn upload {0}` "
                             "or `vorn download {0}`, or save the host under a longer alias",
                             name));
  }
  return {};
}

}  // namespace

Result<CopyEndpoints> cp_endpoints(const DataHome& home, const cli::Cp& cmd) {
  CopyEndpoints sides;
  // Without this return, size() - 1 below would wrap around and back() would read from an empty
  // vector.
  if (cmd.paths.empty()) return sides;
  const std::span<const std::string> all(cmd.paths);
  // Sources are parsed before the destination, so the first bad argument in typed order is the one
  // reported.
  VORN_ASSIGN(auto srcs, parse_copy_endpoints(home, all.first(all.size() - 1)));
  VORN_ASSIGN(auto dst, parse_copy_endpoint(home, all.back()));
  sides.srcs = std::move(srcs);
  sides.dst = std::move(dst);
  // Must come after both sides are filled, because it reads their hosts to tell whether the copy
  // is all local.
  VORN_TRY(check_drive_letter_aliases(home, sides, all));
  return sides;
}

Result<CopyEndpoints> upload_endpoints(const DataHome& home, const cli::Upload& cmd) {
  // Comes before the test for empty paths, so an unknown host is reported even when no path was
  // given.
  VORN_TRY(check_known_host(home, cmd.host));
  CopyEndpoints sides;
  if (cmd.paths.empty()) return sides;
  const std::span<const std::string> all(cmd.paths);
  VORN_ASSIGN(auto srcs, absolutize_local_paths(all.first(all.size() - 1)));
  sides.srcs = std::move(srcs);
  // The remote destination stays as typed: the local current folder means nothing on the host.
  sides.dst = Endpoint{cmd.host, all.back()};
  return sides;
}

Result<CopyEndpoints> download_endpoints(const DataHome& home, const cli::Download& cmd) {
  VORN_TRY(check_known_host(home, cmd.host));
  CopyEndpoints sides;
  if (cmd.paths.empty()) return sides;
  // The last argument is the one local path here, so it alone is made absolute and can fail; the
  // remote sources are taken as typed.
  VORN_ASSIGN(auto dst, absolutize_local_path(cmd.paths.back()));
  sides.dst = std::move(dst);
  // The end() - 1 is valid because an empty list has already returned. With paths "a", "b", "out",
  // the sources are "a" and "b".
  sides.srcs = remote_source_endpoints({cmd.paths.begin(), cmd.paths.end() - 1}, cmd.host);
  return sides;
}

Result<void> check_copy_windows_paths(const CopyEndpoints& sides) {
  auto check = [](const Endpoint& e) -> Result<void> {
    // Local sides pass whatever their form, since "C:/x" is a legitimate local path on Windows.
    if (!e.host || !is_windows_form(e.path)) return {};
    return Error(ErrorCode::kUsage, fmt::format("remote path '{}:{}' is a Windows path", *e.host, e.path),
                 "Git Bash (MSYS) rewrote a /unix/path; prefix the call with MSYS_NO_PATHCONV=1");
  };
  for (const Endpoint& s : sides.srcs) {
    if (auto ok = check(s); !ok) return ok;
  }
  return check(sides.dst);
}

Request copy_request(const CopyEndpoints& sides, const cli::CopyOpts& opts) {
  req::Copy c;
  // Both sides are copied, so the request owns its data and does not depend on the caller's
  // `sides`.
  c.srcs = sides.srcs;
  c.dst = sides.dst;
  c.sudo = opts.sudo;
  c.mode = opts.mode;
  c.opts.checksum = opts.checksum;
  c.opts.exclude = opts.exclude;
  c.opts.delete_ = opts.del;
  c.opts.dry_run = opts.dry_run;
  c.opts.links = opts.links;
  c.opts.verify = opts.verify;
  // The option called `force` on the command line travels as `all` in the request.
  c.opts.all = opts.force;
  return Request{std::move(c)};
}

std::string format_copy_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  const auto d = static_cast<double>(bytes);
  // The unit is picked on the exact byte count and the division is done in floating point. 1536 is
  // below kMiB, so 1536 / 1024 gives "1.5 KB"; gigabytes get two decimals.
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fixed_decimal(d / static_cast<double>(kKiB), 1) + " KB";
  if (bytes < kGiB) return fixed_decimal(d / static_cast<double>(kMiB), 1) + " MB";
  return fixed_decimal(d / static_cast<double>(kGiB), 2) + " GB";
}

std::string copy_result_text(const CopyResult& r) {
  // File count, size and duration are printed every time; the other counts appear only when they
  // are not zero. Three files of 1536 bytes in total, one unchanged, in 2500 ms read "copied 3
  // file(s), 1.5 KB, 1 unchanged, 2.5s".
  std::string out = fmt::format("{} {} file(s), {}", r.dry_run ? "would copy" : "copied", r.files,
                                format_copy_size(r.bytes));
  if (r.dirs != 0) out += fmt::format(", {} new dir(s)", r.dirs);
  if (r.unchanged != 0) out += fmt::format(", {} unchanged", r.unchanged);
  if (r.deleted != 0) out += fmt::format(", {} {}", r.deleted, r.dry_run ? "to delete" : "deleted");
  if (r.kept_changed != 0) out += fmt::format(", {} kept (changed since listed)", r.kept_changed);
  if (r.links != 0) out += fmt::format(", {} symlink(s)", r.links);
  if (r.resumed != 0) out += fmt::format(", {} resumed", r.resumed);
  // Converted to double before dividing, as integer division would turn 2500 ms into 2 s.
  out += ", " + fixed_decimal(static_cast<double>(r.duration_ms) / 1000.0, 1) + "s";
  if (r.sha256) out += ", sha256 " + *r.sha256;
  if (r.tree_sha256) out += ", tree sha256 " + *r.tree_sha256;
  if (r.verified) out += ", verified";
  if (r.skipped != 0) out += fmt::format(", skipped {}", r.skipped);
  out += '\n';
  // Each line names paths: their control characters are shown escaped, one line each.
  for (const std::string& t : r.targets) out += "-> " + escape_name_controls(t) + "\n";
  // A single file's digest says what changed; trees, deletions and dry runs list it.
  if (!r.sha256 || r.deleted != 0 || r.dry_run) {
    for (const std::string& c : r.changed) out += escape_name_controls(c) + "\n";
    if (r.changed_more != 0) out += fmt::format("... {} more\n", r.changed_more);
  }
  // Skipped paths and warnings stand outside the condition above, so they are shown even when the
  // change list is left out.
  for (const std::string& s : r.skipped_paths) out += "[skipped] " + escape_name_controls(s) + "\n";
  for (const std::string& w : r.warnings) out += "[warning] " + escape_name_controls(w) + "\n";
  return out;
}

asio::awaitable<Result<std::int64_t>> run_copy_command(ClientContext& ctx, bool json, const CopyEndpoints& sides,
                                                       const cli::CopyOpts& opts) {
  // Runs before the request is built, so a refused path sends nothing.
  VORN_CO_TRY(check_copy_windows_paths(sides));
  // Named before it is awaited: g++ 12 destroys a temporary that owns memory
  // twice when it is created inside a co_await expression.
  const Request request = copy_request(sides, opts);
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request));
  // A reply that does not decode as a CopyResult is reported as an internal error, because the
  // user's input did not cause it.
  auto result = from_value<CopyResult>(std::move(value));
  if (!result) co_return Error::internal("unexpected response: " + result.error().text());
  if (json) {
    std::string out;
    // Serialises the decoded record rather than the raw reply, so JSON and text output come from
    // the same checked value.
    serialize_json(*result, out);
    emit_json_text(out);
  } else {
    emit_text(copy_result_text(*result));
  }
  // Skipped files and warnings are reported in the result, not by the exit code.
  co_return 0;
}

}  // namespace vorn
