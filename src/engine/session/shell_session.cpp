// The session object: its set-up, its reader task, its bookkeeping and input, and its
// ends. The reader holds the core's lock for one channel message at a time, writes the
// automatic answers after releasing it, and only then wakes the waiting requests, so a
// woken request sees the message and its answer.

#include "engine/session/shell_session.hpp"
#include "engine/remote/remote_script.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/async/race_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/encoding.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/session/persist_records.hpp"
#include "engine/session/session_output.hpp"
#include "engine/session/session_side.hpp"
#include "engine/session/session_texts.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

namespace {

// tmux answers every control-mode command with a block; "%error" means the command (our
// send-keys, in practice) was refused and its input never reached the shell.
void note_command_reply(SessionCore& core, std::string_view line,
                        std::optional<std::string>& block) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("%begin ")) {
    block.emplace();
  } else if (line.starts_with("%end ")) {
    block.reset();
  } else if (line.starts_with("%error ")) {
    const std::string why = block ? trim_ws(*block) : std::string();
    block.reset();
    core.events.push_back(
        why.empty() ? std::string("tmux refused input for the session; it did not reach the shell")
                    : "tmux refused input for the session; it did not reach the shell: " + why);
    transcript_note(core, "tmux: " + why);
  } else if (block) {
    if (!block->empty()) *block += ' ';
    block->append(line);
  }
}

}  // namespace

struct SessionReader {
  // Output of a plain shell channel (stdout; a PTY has no separate stderr).
  static asio::awaitable<void> read_output(std::shared_ptr<ShellSession> s) {
    const bool persistent = s->identity_.persistent();
    std::string carry;  // a control-mode line still waiting for its LF
    // A reply block of one of our control-mode commands (%begin ... %end or %error).
    std::optional<std::string> block;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = co_await s->channel_->read(std::span<char>(buf), ChannelStream::kStdout);
      if (!n.ok() || *n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      std::vector<std::string> replies;
      {
        auto guard = s->lock();
        const auto now = SessionClock::now();
        if (!persistent) {
          if (auto r = process_output(*s->core_, chunk, now)) replies.push_back(std::move(*r));
        } else {
          for (const std::string& line : split_control_lines(carry, chunk)) {
            ControlLine c = tmux_control_line(line);
            if (c.kind == ControlLine::Kind::kOutput) {
              if (auto r = process_output(*s->core_, c.bytes, now))
                replies.push_back(std::move(*r));
            } else if (c.kind == ControlLine::Kind::kExit) {
              s->core_->tmux_exited = true;
            } else if (line.starts_with("%session-changed ")) {
              s->core_->tmux_attached = true;
            } else {
              note_command_reply(*s->core_, line, block);
            }
          }
        }
      }
      for (std::string& r : replies) {
        (void)co_await s->write_encoded(r);
        secure_wipe(r);
      }
      s->changed_.notify();
    }
  }

  static asio::awaitable<void> read_stderr(std::shared_ptr<ShellSession> s) {
    std::vector<char> buf(16 * 1024);
    while (true) {
      auto n = co_await s->channel_->read(std::span<char>(buf), ChannelStream::kStderr);
      if (!n.ok() || *n == 0) break;
      const std::string text = trim_ws(utf8_lossy(std::string_view(buf.data(), *n)));
      {
        auto guard = s->lock();
        transcript_note(*s->core_, "tmux: " + text);
      }
      s->changed_.notify();
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<ShellSession> s) {
    if (s->identity_.persistent()) {
      auto reading = join_all(read_output(s), read_stderr(s));
      co_await std::move(reading);
    } else {
      co_await read_output(s);
    }
    auto exit = co_await s->channel_->wait_exit();
    std::optional<std::uint32_t> status;
    if (exit.ok()) status = exit->exit_status;
    bool tmux_exited = false;
    {
      auto guard = s->lock();
      tmux_exited = s->core_->tmux_exited && !s->core_->detached;
    }
    // tmux's control client also says "%exit" when someone detaches it from outside:
    // the session is over only when tmux no longer has it.
    bool tmux_gone = false;
    if (tmux_exited) {
      const std::string has_command =
          sh_c_command(fmt::format("tmux has-session -t ={} 2>&1", *s->identity_.tmux));
      auto has = co_await run_side_command(s->connection_, has_command, std::chrono::seconds(10));
      tmux_gone = has.ok() && has->exit_status.value_or(1) != 0 && tmux_says_gone(has->output);
    }
    // `host rm` drops the host's connections: a session that lost its connection so says
    // that its host was removed, not that the connection failed.
    const bool host_removed = s->connection_->is_closed() && s->identity_.home &&
                              host_was_removed(*s->identity_.home, s->identity_.host);
    {
      auto guard = s->lock();
      SessionCore& c = *s->core_;
      const bool run_cut = c.run_in_flight();
      bool lost = false;
      if (!s->identity_.persistent()) {
        if (status) c.exit_status = static_cast<std::int32_t>(*status);
        if (!c.closed) {
          c.closed = true;
          c.connection_lost = !status && s->connection_->is_closed();
          lost = c.connection_lost;
        }
      } else if (tmux_gone) {
        // The channel's status is the control client's, never the shell's.
        c.closed = true;
      } else if (!c.closed) {
        c.detached = true;
        lost = s->connection_->is_closed();
      }
      // Whatever waits on the session (a run, a wait, an expect) ends now: its answer
      // names the lost connection and what became of a command cut off by it.
      if (lost && host_removed) {
        c.host_removed = true;
        c.events.push_back(host_removed_event(s->identity_, run_cut));
      } else if (lost) {
        c.events.push_back(connection_lost_event(
            s->connection_->alias, s->connection_->loss().value_or("the SSH connection closed"),
            s->identity_.persistent(), run_cut));
      }
      flush_transcript(c, true);
      finish_transcript(c);
    }
    // The tmux session is gone for good: its record would only fail a later reattach.
    if (tmux_gone && s->identity_.home)
      (void)remove_persist_rec(*s->identity_.home, s->identity_.id);
    s->changed_.notify();
    s->reader_done_.notify();
  }
};

ShellSession::ShellSession(SessionIdentity identity, std::optional<PersistRec> persist,
                           std::unique_ptr<SessionCore> core, std::shared_ptr<SshConn> connection,
                           std::shared_ptr<Channel> channel, std::uint16_t cols, std::uint16_t rows)
    : identity_(std::move(identity)),
      persist_(std::move(persist)),
      core_(std::move(core)),
      connection_(std::move(connection)),
      channel_(std::move(channel)),
      cols_(cols),
      rows_(rows) {}

ShellSession::~ShellSession() = default;

asio::awaitable<Result<std::shared_ptr<ShellSession>>> ShellSession::spawn(
    SessionSetup setup, std::vector<AutofillResponder> responders, std::vector<std::string> secrets,
    std::optional<std::string> sudo_password, std::shared_ptr<SshConn> connection,
    Channel channel) {
  auto shared_channel = std::make_shared<Channel>(std::move(channel));
  std::vector<CompiledResponder> compiled;
  for (AutofillResponder& r : responders) {
    VORN_CO_ASSIGN(auto re, Regex::compile(r.pattern, RegexOptions{.user_pattern = true}));
    compiled.emplace_back(r.pattern, std::move(re), std::move(r.filled_reply), r.enter);
  }
  std::vector<Regex> busy;
  for (const std::string& p : setup.busy_patterns) {
    VORN_CO_ASSIGN(auto re, Regex::compile(p, RegexOptions{.user_pattern = true}));
    busy.push_back(std::move(re));
  }
  auto core = std::make_unique<SessionCore>(setup.rows, setup.cols, setup.encoding);
  core->set_secrets(std::move(secrets));
  for (std::string& value : setup.withheld) {
    core->withhold(value, 0);
    secure_wipe(value);
  }
  core->responders = std::move(compiled);
  core->busy_patterns = std::move(busy);
  if (!setup.no_autofill) core->sudo_password = std::move(sudo_password);
  if (sudo_password) secure_wipe(*sudo_password);
  open_transcript(*core, setup.identity.transcript_path);
  if (setup.initial_output) core->screen.feed(*setup.initial_output);
  update_screen_hash(*core, SessionClock::now());
  if (setup.at_shell) {
    core->prompt_seen = true;
    core->line_typed = !*setup.at_shell;
  }
  if (setup.history) restore_pane_history(*core, std::move(*setup.history), setup.at_shell == true);
  auto session = std::make_shared<ShellSession>(std::move(setup.identity), std::move(setup.persist),
                                                std::move(core), std::move(connection),
                                                std::move(shared_channel), setup.cols, setup.rows);
  asio::co_spawn(co_await asio::this_coro::executor, SessionReader::run(session), asio::detached);
  if (session->identity_.tmux) {
    // Commands that reach the control client before it has attached are refused ("no
    // current client"), so input waits for the client to report its session.
    const auto deadline = SessionClock::now() + std::chrono::seconds(10);
    while (true) {
      const std::uint64_t seen = session->changed_.generation();
      bool attached = false, ended = false;
      {
        auto guard = session->lock();
        attached = session->core_->tmux_attached;
        ended = session->core_->closed || session->core_->detached;
      }
      const auto now = SessionClock::now();
      if (attached || ended || now >= deadline) break;
      co_await session->sleep_or_change(
          seen, std::min<SessionClock::duration>(std::chrono::milliseconds(100), deadline - now));
    }
    const std::string size =
        fmt::format("refresh-client -C {},{}\n", session->cols_, session->rows_);
    VORN_CO_ASSIGN(auto guard, co_await session->write_mutex_.lock());
    auto w = co_await session->channel_->write(size);
    if (!w.ok()) co_return Error(ErrorCode::kRemote, w.error().message);
  }
  co_return session;
}

std::optional<std::string> ShellSession::transcript_loss() const {
  auto guard = lock();
  return vorn::transcript_loss(*core_);
}

void ShellSession::write_waiting_transcript() {
  auto guard = lock();
  vorn::write_waiting_transcript(*core_);
}

SessionInfo ShellSession::info() const {
  std::uint16_t cols = 0, rows = 0;
  {
    std::lock_guard g(size_mutex_);
    cols = cols_;
    rows = rows_;
  }
  std::string last;
  {
    std::lock_guard g(last_mutex_);
    last = last_command_;
  }
  const bool conn_closed = connection_->is_closed();
  auto guard = lock();
  return session_info(identity_, *core_, cols, rows, std::move(last), conn_closed,
                      SessionClock::now());
}

bool ShellSession::is_closed() const {
  auto guard = lock();
  return core_->closed;
}

bool ShellSession::is_gone() const {
  const bool conn_closed = connection_->is_closed();
  auto guard = lock();
  return core_->detached || core_->connection_lost || (!core_->closed && conn_closed);
}

void ShellSession::touch() {
  auto guard = lock();
  core_->last_used_at = SessionClock::now();
}

SessionClock::duration ShellSession::idle_for() const {
  const auto now = SessionClock::now();
  auto guard = lock();
  auto since = [&](SessionClock::time_point t) {
    return now > t ? now - t : SessionClock::duration::zero();
  };
  return std::min(since(core_->last_used_at), since(core_->last_output_at));
}

void ShellSession::set_last_command(std::string_view text) {
  std::string label = word_label(text, 60, true);
  std::lock_guard g(last_mutex_);
  last_command_ = std::move(label);
}

void ShellSession::note_line_break(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return;
  auto guard = lock();
  core_->line_typed = true;
}

bool ShellSession::app_cursor_mode() const {
  auto guard = lock();
  return core_->screen.app_cursor();
}

std::string ShellSession::encode_input(std::string_view text) const {
  Encoding enc;
  {
    auto guard = lock();
    enc = core_->decoder.encoding();
  }
  return encode_text(enc, text);
}

std::string ShellSession::encode_paste(std::string_view text) const {
  bool bracketed = false;
  {
    auto guard = lock();
    bracketed = core_->screen.bracketed_paste();
  }
  std::string bytes = encode_input(text);
  if (!bracketed) return bytes;
  return "\x1b[200~" + bytes + "\x1b[201~";
}

bool ShellSession::run_in_flight() const {
  auto guard = lock();
  return core_->run_in_flight();
}

bool ShellSession::stopped_by_daemon() const {
  auto guard = lock();
  return core_->ended_by_stop;
}

Result<void> ShellSession::check_usable() const {
  const bool conn_closed = connection_->is_closed();
  // Before the reader has seen the end: the host may be gone with its connection.
  const bool removed =
      conn_closed && identity_.home && host_was_removed(*identity_.home, identity_.host);
  auto guard = lock();
  if (core_->detached || core_->connection_lost) return session_lost_error(identity_, *core_);
  if (core_->closed) {
    return Error(ErrorCode::kSessionClosed, fmt::format("session {} has exited", identity_.id),
                 "open a new one with `vorn session open <host>`");
  }
  if (conn_closed) {
    return removed ? host_removed_error(identity_) : session_lost_error(identity_, *core_);
  }
  return {};
}

ScreenSnapshot ShellSession::snapshot() const {
  auto guard = lock();
  return take_snapshot(identity_, *core_, SessionClock::now());
}

void ShellSession::push_event(std::string text) {
  auto guard = lock();
  core_->events.push_back(std::move(text));
}

asio::awaitable<Result<void>> ShellSession::write_encoded(std::string bytes, std::string control) {
  if (identity_.tmux) bytes = control + tmux_send_keys_hex(tmux_target(*identity_.tmux), bytes);
  VORN_CO_ASSIGN(auto guard, co_await write_mutex_.lock());
  auto w = co_await channel_->write(bytes);
  if (identity_.tmux) secure_wipe(bytes);
  if (!w.ok()) co_return Error(ErrorCode::kRemote, "write to session: " + w.error().message);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ShellSession::send_text(std::string text) {
  note_line_break(text);
  co_return co_await write_encoded(std::move(text));
}

asio::awaitable<Result<void>> ShellSession::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = std::clamp<std::uint16_t>(cols, 20, 1000);
  rows = std::clamp<std::uint16_t>(rows, 5, 500);
  if (identity_.tmux) {
    VORN_CO_ASSIGN(auto guard, co_await write_mutex_.lock());
    const std::string line = fmt::format("refresh-client -C {},{}\n", cols, rows);
    auto w = co_await channel_->write(line);
    if (!w.ok()) co_return Error(ErrorCode::kRemote, w.error().message);
  } else {
    VORN_CO_TRY(co_await channel_->change_window(cols, rows));
  }
  {
    auto guard = lock();
    scrub_own_lines(*core_, true);
    core_->screen.resize(rows, cols);
  }
  std::lock_guard g(size_mutex_);
  cols_ = cols;
  rows_ = rows;
  co_return Result<void>{};
}

asio::awaitable<void> ShellSession::close() {
  if (identity_.tmux) {
    const std::string kill = sh_c_command(tmux_kill_session_command(*identity_.tmux));
    (void)co_await run_side_command(connection_, kill, std::chrono::seconds(10));
    if (identity_.home) (void)remove_persist_rec(*identity_.home, identity_.id);
  }
  (void)co_await channel_->send_eof();
  (void)co_await channel_->close();
  co_await wait_reader_done();
  {
    auto guard = lock();
    core_->closed = true;
    core_->detached = false;
    flush_transcript(*core_, true);
    finish_transcript(*core_);
  }
  changed_.notify();
}

asio::awaitable<void> ShellSession::detach() {
  if (!identity_.tmux) {
    co_await close();
    co_return;
  }
  std::string lines = "detach-client\n";
  {
    auto guard = lock();
    core_->detached = true;
    transcript_note(*core_, "detached");
    flush_transcript(*core_, true);
    // A later daemon takes a noted run for one whose end is still to be reported.
    if (!core_->pending_run) lines = tmux_forget_run(*identity_.tmux) + lines;
  }
  {
    auto guard = co_await write_mutex_.lock();
    if (guard.ok()) (void)co_await channel_->write(lines);
  }
  (void)co_await channel_->send_eof();
  if (detach_sent_hook_) detach_sent_hook_();
  // tmux ends the control client only once it has written the client the pane output it
  // holds for it. A channel closed now would have sshd close the client's pipe unread,
  // and tmux would keep the client for good; so the reader takes what comes until the
  // client has gone and the server closes the channel, and only then is it closed here
  // (or when that does not come in time: a connection gone silent).
  co_await wait_reader_done();
  (void)co_await channel_->close();
  changed_.notify();
}

asio::awaitable<void> ShellSession::end_with_daemon() {
  {
    auto guard = lock();
    core_->ended_by_stop = true;
  }
  co_await detach();
}

asio::awaitable<void> ShellSession::wait_reader_done() {
  // The server answers the close at once; a connection that is gone ends the read too.
  auto reading = reader_done_.wait();
  auto waiting = sleep_for(std::chrono::seconds(5));
  auto raced = race(std::move(reading), std::move(waiting));
  (void)co_await std::move(raced);
}

}  // namespace vorn
