// The open, in the order that leaves nothing behind on the host when it fails early:
// the probe (read only), then the tmux session, whose failed attach kills it again, or
// the PTY channel; the hook line is the last thing written.

#include "engine/session/session_open.hpp"
#include "engine/remote/remote_script.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/private_file.hpp"
#include "core/random_id.hpp"
#include "core/time.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/session_side.hpp"
#include "engine/session/session_size.hpp"
#include "engine/session/session_texts.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The probe also reports tmux's version: control-mode input needs `send-keys -H`.
constexpr std::string_view kShellProbe =
    "printf 'VORN_SHELL=%s\\nVORN_TMUX=%s\\nVORN_BASH=%s\\nVORN_TMUXV=%s\\n' \"$SHELL\" "
    "\"$(command -v tmux)\" \"$(command -v bash)\" \"$(tmux -V 2>/dev/null)\"";

// Takes the text after the last slash: "/usr/bin/fish" gives "fish", a path with no slash comes
// back whole, and one that ends in a slash gives an empty string.
std::string last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string shell_ended_at_open_hint(std::string_view host) {
  return fmt::format(
      "the account's start-up files end an interactive shell (an `exit` in ~/.profile, "
      "~/.bash_profile, ~/.bashrc or ~/.zshrc): take it out there; commands still run with "
      "`vorn exec {} -- CMD`",
      host);
}

// Runs as one coroutine: probe the host, fill a SessionSetup, get a channel from tmux or from a
// plain PTY, spawn the session on it, then type the prompt hook. Each early co_return before the
// spawn hands back an Error and no session. The connection handle is replaced along the way, so a
// new step must use the current `connection`, not a copy saved earlier.
asio::awaitable<Result<OpenedSession>> open_shell_session(OpenParams params, OpenContext context,
                                                          SessionAutofill autofill,
                                                          std::shared_ptr<SshConn> connection) {
  // The caller's size wins over the context's default, and the clamp applies to whichever was
  // taken. The tmux session, its record, the PTY and the setup all get these same clamped numbers.
  const std::uint16_t cols = clamp_session_cols(params.cols.value_or(context.session_cols));
  const std::uint16_t rows = clamp_session_rows(params.rows.value_or(context.session_rows));
  const std::string id = "s" + random_id(5);

  const std::string probe_command = sh_c_command(kShellProbe);
  VORN_CO_ASSIGN(auto probed, co_await run_side_command(connection, probe_command, 15s));
  // The command's result carries a connection of its own, so the handle is brought up to date
  // after each side command, before the next step uses it.
  connection = connection_after(std::move(connection), probed.conn);
  // No answer and a failure: the account's shell refuses commands (nologin), and would
  // refuse the session's shell too. Start-up files that end a shell for commands only
  // (status 0) may still leave an interactive one.
  if (probed.output.find("VORN_SHELL=") == std::string::npos && probed.exit_status != 0u) {
    // exit_status is optional, and an absent one also compares unequal to 0, so a probe that ended
    // with no status and no answer is refused here too.
    co_return login_shell_ran_nothing(params.host, probed.exit_status, probed.output);
  }
  ShellProbe probe;
  probe.shell = probe_value(probed.output, "VORN_SHELL=");
  // The probe prints the path that `command -v` found, so an empty value means the program is not
  // on the host's PATH.
  probe.tmux = !probe_value(probed.output, "VORN_TMUX=").empty();
  probe.bash = !probe_value(probed.output, "VORN_BASH=").empty();
  // Empty when the login shell can be used as it is. Otherwise it holds the command to run
  // instead, which goes into the tmux creation command or the exec request below.
  const std::optional<std::string> replacement = login_shell_override(probe);
  // Kept until the end because there is no session yet to push an event to.
  std::optional<std::string> login_event;
  if (replacement) {
    login_event = fmt::format("login shell is {} (not POSIX); this session runs `{}` instead",
                              last_part(probe.shell), *replacement);
  }

  SessionSetup setup;
  setup.identity.id = id;
  setup.identity.name = params.name;
  setup.identity.host = params.host;
  // Read once and copied into the persistent record below, so that both carry the same time.
  setup.identity.created_at = local_rfc3339(std::chrono::system_clock::now());
  setup.identity.owner = context.owner;
  setup.identity.home = context.home;
  setup.identity.output_limit = context.max_output;
  setup.identity.transcript_path =
      context.home.sessions_dir() + "/" + transcript_file_name(id, params.name);
  (void)create_private_subdir(context.home.sessions_dir());
  setup.encoding = params.encoding;
  setup.busy_patterns = params.busy_patterns;
  setup.cols = cols;
  setup.rows = rows;
  setup.no_autofill = params.no_autofill;

  // Filled by exactly one of the two branches below. The spawn after them does not need to know
  // which.
  Channel channel;
  bool adopted = false;
  if (params.persist) {
    const auto version = tmux_version(probe_value(probed.output, "VORN_TMUXV="));
    // Checked before the version, so that a host without tmux is told to install it, not to
    // upgrade it. Both checks come before anything is created on the host.
    if (!probe.tmux) {
      co_return Error(
          ErrorCode::kUsage,
          fmt::format("--persist needs tmux on '{}', which is not installed", params.host),
          "install tmux on the host (e.g. `vorn exec HOST --sudo -- apt-get install -y "
          "tmux`), or open the session without --persist");
    }
    // Only the major number counts: 3.0 passes and 2.9 does not. A version that could not be read
    // is refused as well.
    if (!version || version->first < 3) {
      co_return Error(ErrorCode::kUsage,
                      fmt::format("--persist needs tmux 3.0 or later on '{}'", params.host),
                      "upgrade tmux on the host, or open the session without --persist");
    }
    const std::string tmux = tmux_session_name(params.name.value_or(id));
    // tmux reports errors on stderr; joining it to stdout puts the "duplicate session" text where
    // the check below looks for it.
    const std::string create =
        fmt::format("{} 2>&1", tmux_new_session_command(tmux, cols, rows, replacement));
    const std::string create_command = sh_c_command(create);
    VORN_CO_ASSIGN(auto made, co_await run_side_command(connection, create_command, 15s));
    connection = connection_after(std::move(connection), made.conn);
    // A missing exit status counts as a failure.
    if (made.exit_status.value_or(1) != 0) {
      const std::string out = trim_ws(made.output);
      // A duplicate is taken back only when the context allows it. It then goes through the same
      // attach as a new session, with `adopted` guarding the steps that differ.
      adopted = context.adopt_lost && out.find("duplicate session") != std::string::npos;
      if (out.find("duplicate session") != std::string::npos && !adopted) {
        co_return Error(
            ErrorCode::kAlreadyExists,
            fmt::format("tmux session {} already exists on '{}'", tmux, params.host),
            fmt::format("pick another --name, or end the old one: `vorn exec {} -- tmux "
                        "kill-session -t {}`",
                        params.host, tmux));
      }
      if (!adopted) {
        co_return Error(ErrorCode::kRemote,
                        fmt::format("could not start tmux session {}: {}", tmux, out));
      }
    }
    PersistRec rec{.id = id,
                   .name = params.name,
                   .host = params.host,
                   .tmux = tmux,
                   .owner = context.owner,
                   .created_at = setup.identity.created_at,
                   .transcript = setup.identity.transcript_path,
                   .cols = cols,
                   .rows = rows,
                   .encoding = params.encoding,
                   .no_autofill = params.no_autofill};
    // The record is built before the attach because the attach works from it. It moves into the
    // setup only once that has succeeded.
    auto attached = co_await probe_tmux_session(connection, rec);
    if (!attached.ok()) {
      // Only the session made here is ended again: one taken back is the user's shell.
      if (!adopted) {
        // The result of the kill is dropped, so the caller gets the attach's error and not one
        // from the clean-up.
        const std::string kill = sh_c_command(tmux_kill_session_command(tmux));
        (void)co_await run_side_command(connection, kill, 10s);
      }
      // Gone as soon as it was made: its shell ended as it started.
      if (!adopted && attached.error().code == ErrorCode::kNotFound) {
        co_return Error(ErrorCode::kRemote,
                        fmt::format("the login shell on {} ended as the session opened: tmux "
                                    "session {} was gone before vorn could attach to it",
                                    params.host, tmux),
                        shell_ended_at_open_hint(params.host));
      }
      co_return std::move(attached).error();
    }
    channel = std::move(attached->channel);
    connection = std::move(attached->conn);
    setup.initial_output = std::move(attached->initial_output);
    // A session made just now has no earlier output to restore; only one taken back brings its
    // history and whether its shell was at the prompt.
    if (adopted) {
      setup.at_shell = attached->at_shell;
      setup.history = std::move(attached->history);
    }
    // The adopted path below dereferences this name for its event, so it must be set before the
    // setup is moved away.
    setup.identity.tmux = tmux;
    setup.persist = std::move(rec);
  } else {
    VORN_CO_ASSIGN(auto opened, co_await connection->open_channel_and_conn());
    channel = std::move(opened.channel);
    connection = connection_after(std::move(connection), std::move(opened.conn));
    std::string term = params.term.value_or("xterm-256color");
    // The terminal has to be requested before the shell or command starts, or the program would
    // run without one.
    VORN_CO_TRY(co_await channel.request_pty(std::move(term), cols, rows));
    Result<void> started;
    if (replacement) {
      // The SSH server passes the command to the login shell, and `exec` makes the replacement
      // take that shell's place, so leaving it ends the session instead of dropping back.
      std::string exec = "exec " + *replacement;
      started = co_await channel.request_exec(std::move(exec));
    } else {
      started = co_await channel.request_shell();
    }
    if (!started.ok()) co_return std::move(started).error();
  }
  // The setup, the autofill parts and the channel are moved from here on; later code asks the
  // session itself for its identity.
  VORN_CO_ASSIGN(auto session,
                 co_await ShellSession::spawn(
                     std::move(setup), std::move(autofill.responders), std::move(autofill.secrets),
                     std::move(autofill.sudo_password), connection, std::move(channel)));
  if (adopted) {
    // Its shell has the prompt hook from its first open, and may be running a program
    // now that a typed line would reach: nothing is typed.
    {
      // The lock covers the direct use of the core and is released before the event is pushed.
      auto guard = session->lock();
      transcript_note(session->core(), "reattached");
    }
    session->push_event(fmt::format(
        "took back tmux session {} on '{}', which the damaged list of persistent sessions no "
        "longer named: the shell kept running; the screen shows its current state",
        *session->identity().tmux, params.host));
    co_return OpenedSession{std::move(session), true, std::nullopt};
  }
  // An empty std::function would throw when called, so it is tested first.
  if (context.before_first_line) co_await context.before_first_line(*session);
  std::string hook = install_prompt_hook();
  auto hooked = co_await session->send_text(std::move(hook));
  // A plain shell that refused the hook is still handed back as an opened session, with the error
  // in `unsent`, so its output can be read.
  if (!hooked.ok() && !session->identity().persistent()) {
    if (login_event) session->push_event(std::move(*login_event));
    co_return OpenedSession{std::move(session), false, std::move(hooked).error()};
  }
  // Only a persistent session gets this far with a failure. The caller receives the error and no
  // session.
  if (!hooked.ok()) {
    // A tmux session stays for a later reattach.
    co_await session->detach();
    co_return std::move(hooked).error();
  }
  if (login_event) session->push_event(std::move(*login_event));
  co_return OpenedSession{std::move(session), false, std::nullopt};
}

}  // namespace vorn
