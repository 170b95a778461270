/*
 * Runs single commands next to a session's shell and turns what they print into answers.
 * run_side_command races side_run against a timer, and side_run opens the channel, sends the
 * wrapped command, reads it to the end and hands back the output, the status and the connection it
 * ran on. probe_tmux_session builds on that: one script gathers all it needs from tmux, the output
 * is cut apart from the back, and a second channel then attaches a control client. Between such
 * steps connection_after picks the connection to go on with.
 */
#include "engine/session/session_side.hpp"
#include "engine/remote/remote_script.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/random_id.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/session/session_texts.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {
namespace {

// Reads one stream until it ends. A failed read counts as the end, so what came before it stays in
// `into`; with a null `into` the bytes are read and dropped.
asio::awaitable<void> drain(Channel& ch, ChannelStream stream, std::string* into) {
  std::vector<char> buf(16 * 1024);
  while (true) {
    auto n = co_await ch.read(std::span<char>(buf), stream);
    if (!n.ok() || *n == 0) co_return;
    if (into) into->append(buf.data(), *n);
  }
}

asio::awaitable<Result<SideResult>> side_run(std::shared_ptr<SshConn> connection,
                                             std::string command, std::chrono::milliseconds limit,
                                             bool& sent) {
  VORN_CO_ASSIGN(OpenedChannel opened, co_await connection->open_channel_within(limit));
  Channel ch = std::move(opened.channel);
  // Set as soon as the channel is open, before the request goes out: from here on a timeout is
  // reported as the command's own and no longer as a step that was not sent.
  sent = true;
  // Through the exec wrapper, which every login shell reads alike: tcsh would expand
  // the "!" of a script's `[!0-9]` as history and run nothing.
  const std::string pid_token = random_id(12);
  VORN_CO_TRY(co_await ch.request_exec(wrap_remote_command(command, false, pid_token)));
  std::string raw;
  // Both streams are read side by side because they share the channel's flow-control window: a
  // command that writes much to standard error would otherwise use it up and stall its standard
  // output.
  auto draining =
      join_all(drain(ch, ChannelStream::kStdout, &raw), drain(ch, ChannelStream::kStderr, nullptr));
  co_await std::move(draining);
  (void)parse_pty_pid_line(raw, pid_token);
  auto exit = co_await ch.wait_exit();
  SideResult r;
  r.output = utf8_lossy(raw);
  // A command whose status never came is still a result, with `exit_status` left empty; callers
  // decide what that means.
  if (exit.ok()) r.exit_status = exit->exit_status;
  r.conn = std::move(opened.conn);
  (void)co_await ch.close();
  co_return r;
}

// Compares the whole name: "bash" is a shell here, "-bash" and "/bin/sh" are not.
bool is_shell_name(std::string_view cmd) {
  for (std::string_view s : {"sh", "ash", "ksh", "zsh", "bash", "dash", "mksh", "busybox"}) {
    if (cmd == s) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Result<SideResult>> run_side_command(std::shared_ptr<SshConn> connection,
                                                     std::string command,
                                                     std::chrono::milliseconds limit) {
  // Copied first, since `connection` is moved into the running side and the timeout error still
  // needs the name.
  const std::string alias = connection->alias;
  bool sent = false;  // written by the running side only; the race has ended it when read
  auto running = side_run(std::move(connection), command, limit, sent);
  auto waiting = sleep_for(limit);
  auto raced = race(std::move(running), std::move(waiting));
  auto won = co_await std::move(raced);
  // Index 1 is the timer. `sent` then tells whether the time went into opening the channel or into
  // the command itself.
  if (won.index() == 1) {
    if (!sent) co_return step_not_sent_in_time(alias);
    co_return Error(ErrorCode::kTimeout, "remote command timed out: " + command);
  }
  co_return std::move(std::get<0>(won));
}

std::shared_ptr<SshConn> connection_after(std::shared_ptr<SshConn> current,
                                          std::shared_ptr<SshConn> ran_on) {
  // `current` is looked at only when there is an alternative, so a null `ran_on` keeps `current`
  // even when it is closed.
  if (ran_on && current->is_closed()) return ran_on;
  return current;
}

// "error connecting to" is not enough by itself: with "No such file or directory" the server's
// socket is missing, but with "Permission denied" the server may well be running.
bool tmux_says_gone(std::string_view output) {
  return output.find("can't find session") != std::string_view::npos ||
         output.find("no server running") != std::string_view::npos ||
         output.find("session not found") != std::string_view::npos ||
         (output.find("error connecting to") != std::string_view::npos &&
          output.find("No such file or directory") != std::string_view::npos);
}

// With output "A=1\nB= 2 \n" and key "B=" the second line matches and "2" comes back. A key that
// is missing and a key with a blank value both give an empty string.
std::string probe_value(std::string_view output, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    const std::size_t lf = output.find('\n', pos);
    const std::string_view line =
        output.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.starts_with(key)) return trim_ws(line.substr(key.size()));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return {};
}

// "tmux 3.3a" gives {3, 3}, as the number ends at the "a"; "tmux next-3.4" gives {3, 4}; "tmux 3"
// gives {3, 0}; "tmux master" has no leading number and gives none.
std::optional<std::pair<int, int>> tmux_version(std::string_view text) {
  const std::size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view v = text.substr(sp + 1);
  if (v.starts_with("next-")) v.remove_prefix(5);
  int major = 0, minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc()) return std::nullopt;
  if (p < v.data() + v.size() && *p == '.') {
    (void)std::from_chars(p + 1, v.data() + v.size(), minor);
  }
  return std::pair{major, minor};
}

asio::awaitable<Result<TmuxProbe>> probe_tmux_session(std::shared_ptr<SshConn> connection,
                                                      PersistRec record) {
  const std::string& n = record.tmux;
  const std::string target = tmux_target(n);
  // The detach script is the kill command's first part; its status does not count.
  std::string detach = tmux_kill_session_command(n);
  // Relies on the kill command containing this exact text: with no match, rfind gives npos and
  // erase throws.
  detach.erase(detach.rfind("; tmux kill-session"));
  // What the pane printed since the last input comes last, after a line no pane shows.
  const std::string nonce = random_id(8);
  // The parts after the detach are joined by &&, so the script's status is zero only when all of
  // them worked. The capture's standard error goes into standard output because side_run drops the
  // former, and tmux's words about a missing session are needed below.
  const std::string script = fmt::format(
      "{}; {{ {}; }} 2>&1 && tmux display -p -t {} 'VORN_CMD #{{pane_current_command}}' && "
      "{{ {}; }}",
      detach, tmux_pane_probe_command(n), target, tmux_history_command(n, nonce));
  const std::string command = sh_c_command(script);
  VORN_CO_ASSIGN(auto ran,
                 co_await run_side_command(connection, command, std::chrono::seconds(15)));
  // A status that never arrived counts as a failure.
  if (ran.exit_status.value_or(1) != 0) {
    if (tmux_says_gone(ran.output)) {
      co_return Error(ErrorCode::kNotFound,
                      fmt::format("tmux session {} no longer exists on {}", n, record.host),
                      "its shell exited (or the host rebooted); open a new session");
    }
    co_return Error(ErrorCode::kRemote, fmt::format("could not probe tmux session {} on {}: {}", n,
                                                    record.host, trim_ws(ran.output)));
  }
  TmuxProbe probe;
  std::string_view out = ran.output;
  // The history is cut off first, as it comes last and may hold any text, even a line that looks
  // like the command marker. The newline before the marker stays with `out`.
  if (const std::size_t at = out.find("\nVORN_HISTORY_" + nonce + " ");
      at != std::string_view::npos) {
    probe.history = read_pane_history(out.substr(at + 1), nonce);
    out = out.substr(0, at + 1);
  }
  std::string_view capture = out;
  std::string current;
  // Searched from the end, because the captured pane may itself show "VORN_CMD". "$ ls\nVORN_CMD
  // bash\n" splits into the capture "$ ls\n" and the command "bash"; 10 is the length of the
  // marker with its newline and blank.
  if (const std::size_t at = out.rfind("\nVORN_CMD "); at != std::string_view::npos) {
    capture = out.substr(0, at + 1);
    current = trim_ws(out.substr(at + 10));
  }
  probe.at_shell = is_shell_name(current);
  probe.initial_output = pane_replay_text(capture);
  // When the script had to run on another connection because this one closed, the attach channel
  // is opened there too.
  connection = connection_after(std::move(connection), std::move(ran.conn));
  VORN_CO_ASSIGN(auto opened, co_await connection->open_channel_and_conn());
  probe.channel = std::move(opened.channel);
  probe.conn = connection_after(std::move(connection), std::move(opened.conn));
  // The "=" makes tmux match the whole name; without it a session whose name merely begins with
  // `n` could be attached.
  std::string attach = sh_c_command(fmt::format("exec tmux -C attach -t ={}", n));
  VORN_CO_TRY(co_await probe.channel.request_exec(std::move(attach)));
  co_return probe;
}

}  // namespace vorn
