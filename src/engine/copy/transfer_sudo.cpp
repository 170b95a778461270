// Staging folders, root scripts and the root install of a copy through sudo.

#include "engine/copy/transfer_sudo.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/notifier.hpp"
#include "core/random_id.hpp"
#include "core/secure_memory.hpp"
#include "core/shell_quote.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/files/files.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

void wipe(std::optional<std::string>& password) {
  if (password) secure_wipe(*password);
}

}  // namespace

HostContext::~HostContext() { wipe(sudo_password); }
StagedRemoval::~StagedRemoval() { wipe(sudo_password); }

struct StagingCreation {
  std::string name;                       // "cp-XXXXXXXX" in "$HOME/.vorn/tmp"
  std::optional<Result<RunOutcome>> ran;  // set before `done` fires
  Notifier done;
};

namespace {

asio::awaitable<void> run_staging_creation(PooledConn conn, std::string command,
                                           std::shared_ptr<StagingCreation> creation) {
  auto running = run_remote_script(std::move(conn), std::move(command), "", 60s);
  auto ran = co_await std::move(running);
  creation->ran.emplace(std::move(ran));
  creation->done.notify();
}

// The folder the creation's command answered with; empty when it gave none.
std::string created_path(const StagingCreation& c) {
  if (!c.ran || !c.ran->ok() || (*c.ran)->exit_status != 0u) return {};
  return trimmed_text((*c.ran)->stdout);
}

}  // namespace

asio::awaitable<Result<std::string>> create_staging_dir(Side side, std::vector<StagedDir>& staged) {
  for (const auto& s : staged) {
    if (s.host == side->host && !s.path.empty()) co_return s.path;
  }
  auto creation = std::make_shared<StagingCreation>();
  creation->name = "cp-" + random_id(8);
  const std::string script = fmt::format(
      "umask 077; b=\"$HOME/.vorn/tmp\"; mkdir -p \"$b\" && chmod 700 \"$HOME/.vorn\" \"$b\" || "
      "exit 1; "
      "find \"$b\" -maxdepth 1 -name 'cp-*' -mmin +1440 -exec rm -rf {{}} + 2>/dev/null; "
      "d=\"$b/{}\"; mkdir -m 700 \"$d\" && echo \"$d\"",
      creation->name);
  // Listed before the command goes out, and the command runs on when this copy is
  // cancelled: whenever the cancel comes, the clean-up knows the folder and waits for
  // it to be made before removing it.
  const std::size_t at = staged.size();
  staged.push_back({side->host, "", creation});
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_staging_creation(side->conn, script, creation), asio::detached);
  auto waiting = creation->done.wait();
  VORN_CO_TRY(co_await std::move(waiting));
  const Result<RunOutcome>& ran = *creation->ran;
  if (!ran.ok()) co_return ran.error();
  std::string path = created_path(*creation);
  if (!path.empty()) {
    staged[at].path = path;
    staged[at].creation.reset();
    co_return path;
  }
  co_return Error(ErrorCode::kRemote, fmt::format("create a private staging directory on {}: {}",
                                                  side->host, trimmed_text(ran->stderr)));
}

asio::awaitable<Result<std::string>> run_root_script(Side side, std::string script,
                                                     std::string stdin, std::string description,
                                                     std::chrono::seconds limit) {
  auto running = run_remote_file_script(side->conn, limit, std::move(script), std::move(stdin),
                                        SudoContext{side->sudo, side->sudo_password});
  VORN_CO_ASSIGN(auto ran, co_await std::move(running));
  if (ran.exit_status == 0u) co_return utf8_lossy(ran.stdout);
  const std::string text = trimmed_text(ran.stderr);
  const std::string lower = ascii_lower(text);
  std::string message = fmt::format("{}: {}", description, text);
  if (lower.find("no such file") != std::string::npos) {
    co_return Error(ErrorCode::kNotFound, std::move(message));
  }
  if (lower.find("password is required") != std::string::npos ||
      lower.find("incorrect password") != std::string::npos ||
      lower.find("authentication failed") != std::string::npos) {
    co_return Error(ErrorCode::kRemote, std::move(message),
                    "store the sudo password with `vorn host set-password <host> --sudo`");
  }
  co_return Error(ErrorCode::kRemote, std::move(message));
}

std::string absolutize_remote_path(const HomeTable& homes, const Endpoint& e) {
  std::string home = "~";
  if (e.host) {
    if (auto it = homes.find(*e.host); it != homes.end()) home = it->second;
  }
  const std::string& p = e.path;
  if (p.starts_with('/')) return p;
  if (p.empty() || p == "~" || p == ".") return home;
  if (p.starts_with("~/")) return join_remote_path(home, std::string_view(p).substr(2));
  return join_remote_path(home, p);
}

std::string staged_to_final_path(const StagedMapping& m, std::string_view staged) {
  std::string_view rest = staged;
  if (rest.starts_with(m.staged_root)) rest.remove_prefix(m.staged_root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (m.single_name || rest.empty()) return m.absolute_dst;
  return join_remote_path(m.absolute_dst, rest);
}

// Per file: identical content is left alone; a replaced file keeps the owner, group and
// mode of the one it replaces (its new copy starts as `cp -p` of the old file); a new
// file is root's. The new copy is made in a folder of mktemp's inside the destination's
// folder: root never writes through a name that someone who can write that folder could
// have planted as a link. A folder at the destination is refused, as `mv` would put the
// file inside it.
std::string install_script(std::optional<std::uint32_t> mode) {
  const std::string a = mode ? fmt::format("chmod {:o} \"$d\"; ", *mode) : "";
  const std::string b = mode ? fmt::format("chmod {:o} \"$t\"; ", *mode) : "";
  return fmt::format(
      "while IFS= read -r k && IFS= read -r s && IFS= read -r d; do case $k in "
      "D) mkdir -p -- \"$d\" || echo \"ERR $d\" ;; "
      "L) mkdir -p -- \"$(dirname -- \"$d\")\" && rm -f -- \"$d\" && cp -P -- \"$s\" \"$d\" && "
      "echo \"NEW $d\" || echo \"ERR $d\" ;; "
      "F) mkdir -p -- \"$(dirname -- \"$d\")\" || {{ echo \"ERR $d\"; continue; }}; "
      "if [ -d \"$d\" ]; then echo \"ERR $d\"; continue; fi; "
      "if [ -f \"$d\" ] && cmp -s -- \"$s\" \"$d\"; then {}echo \"SAME $d\"; continue; fi; "
      // The work folder sits beside the file; beside a name too long to take its
      // suffix, under a short name of its own.
      "b=${{d##*/}}; if [ \"$(printf '%s' \"$b\" | wc -c | tr -d ' ')\" -gt 236 ]; then "
      "w=$(mktemp -d \"${{d%/*}}/.vorn-part.XXXXXXXX\"); else w=$(mktemp -d "
      "\"$d.vorn-part.XXXXXXXX\"); "
      "fi || {{ echo \"ERR $d\"; continue; }}; t=\"$w/f\"; "
      "if [ -f \"$d\" ]; then cp -p -- \"$d\" \"$t\" && cat -- \"$s\" > \"$t\"; "
      "else cp -- \"$s\" \"$t\"; fi || {{ echo \"ERR $d\"; rm -rf -- \"$w\"; continue; }}; "
      "touch -r \"$s\" \"$t\" 2>/dev/null; {}mv -f -- \"$t\" \"$d\" && "
      "{{ rmdir -- \"$w\" 2>/dev/null; echo \"NEW $d\"; }} || echo \"ERR $d\" ;; "
      "esac; done",
      a, b);
}

InstallAnswers parse_install_answers(std::string_view out) {
  InstallAnswers a;
  while (!out.empty()) {
    const auto lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    out = lf == std::string_view::npos ? std::string_view{} : out.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 4) continue;
    if (line.starts_with("NEW ")) {
      a.written.emplace_back(line.substr(4));
    } else if (line.starts_with("SAME ")) {
      ++a.same;
    } else if (line.starts_with("ERR ")) {
      a.failed.emplace_back(line.substr(4));
    }
  }
  return a;
}

asio::awaitable<void> remove_staged_dirs(std::vector<StagedRemoval> folders) {
  for (auto& f : folders) {
    std::string command = "rm -rf -- " + shell_quote(f.path);
    if (f.creation) {
      auto waiting = f.creation->done.wait();
      (void)co_await std::move(waiting);
      f.path = created_path(*f.creation);
      // Without an answer the folder may still have been made; its name is known.
      command = f.path.empty()
                    ? "rm -rf -- \"$HOME\"/" + shell_quote(".vorn/tmp/" + f.creation->name)
                    : "rm -rf -- " + shell_quote(f.path);
    }
    auto running = run_remote_script(f.conn, command, "", 600s);
    auto ran = co_await std::move(running);
    if (ran.ok() && ran->exit_status == 0u) continue;
    if (!f.sudo) continue;
    auto again =
        run_remote_file_script(f.conn, 600s, command, "", SudoContext{true, f.sudo_password});
    (void)co_await std::move(again);
  }
}

}  // namespace vorn
