#include "engine/exec/exec.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/lasting_strand_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/async/race_impl.hpp"
#include "core/async/run_on_impl.hpp"
#include "core/async/sleep.hpp"
#include "core/random_id.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"
#include "engine/exec/capture.hpp"
#include "engine/exec/operation_live.hpp"
#include "engine/ssh/connection.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// As much as the connection reads in one wake-up: each read is a trip to the
// connection's strand, and each captured chunk one write to the capture file.
constexpr std::size_t kReadChunk = 256 * 1024;

constexpr std::array<std::string_view, 12> kKnownSignals = {
    "ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};

Error cancelled_before_sent() { return Error::usage("cancelled before the command was sent"); }

// Whose time limit a run has: the user's (exec's --timeout), or one of vorn's own
// steps, which no option of the request changes.
enum class LimitOwner { kUser, kEngine };

Error not_sent_in_time(std::string_view alias, LimitOwner owner) {
  Error e = make_error(ErrorCode::kTimeout,
                       "the connection to '{}' did not open a channel before the time limit ran "
                       "out; the command was not sent",
                       alias);
  if (owner == LimitOwner::kUser) {
    return std::move(e).with_hint(
        "the host or the network path to it is stalled or slow; retry, or raise the time "
        "limit");
  }
  return std::move(e).with_hint(
      fmt::format("the host or the network path to it is stalled or slow; retry, or see what "
                  "the connection does with `vorn host test {}`",
                  alias));
}

Error connection_lost(std::string_view reason) {
  return Error(ErrorCode::kRemote,
               fmt::format("connection lost after the command was sent ({}); it may have run, "
                           "fully or partly",
                           reason),
               std::string(kSentHint));
}

// Why the run's connection ended, as the connection tells it.
std::string loss_cause(const Channel& ch) {
  return ch.connection_loss().value_or("the SSH connection closed");
}

Error overflow_error() {
  return Error(ErrorCode::kRemote,
               "command output exceeded the internal 64 MiB buffer; output is incomplete",
               "use `exec` with captured output, or transfer large files with `cp`");
}

// A wait that only ends when it is cancelled.
asio::awaitable<void> hang() {
  Notifier never;
  (void)co_await never.wait();
}

asio::awaitable<bool> own_cancellation_requested() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// What ended a wait before the awaited step finished.
enum class Stop { kDeadline, kCancel };

// With `watch`, its deadline, the server asked for an answer on the way.
asio::awaitable<void> until(std::optional<Clock::time_point> deadline,
                            LimitWatch* watch = nullptr) {
  if (watch) {
    co_await watch->until_deadline();
    co_return;
  }
  if (!deadline) {
    co_await hang();
    co_return;
  }
  (void)co_await sleep_until(*deadline);
}

// `step`, unless the deadline (when given) passes or the operation is cancelled
// first: the step is then abandoned and has ended when this returns.
// Only the stops that can happen take part in the race: each one is a coroutine
// of its own, and a run without an operation or deadline (a probe, a kill) need
// not pay for them.
template <class T>
asio::awaitable<std::variant<T, Stop>> unless_stopped(asio::awaitable<T> step,
                                                      std::optional<Clock::time_point> deadline,
                                                      std::shared_ptr<OperationLive> live,
                                                      LimitWatch* watch = nullptr) {
  if (!live) {
    if (!deadline) co_return co_await std::move(step);
    auto limit = until(deadline, watch);
    auto raced = race(std::move(step), std::move(limit));
    auto won = co_await std::move(raced);
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return Stop::kDeadline;
  }
  auto limit = until(deadline, watch);
  auto cancel = wait_exec_cancel(std::move(live));
  auto raced = race(std::move(step), std::move(limit), std::move(cancel));
  auto won = co_await std::move(raced);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return won.index() == 1 ? Stop::kDeadline : Stop::kCancel;
}

// Reads one stream of a channel to its end; with `needle`, tells whether it came,
// however much came before it (start-up files may print any amount first).
asio::awaitable<bool> drain(Channel& ch, ChannelStream stream, std::string_view needle = {}) {
  std::array<char, 4096> buf;
  std::string tail;  // the last bytes, which a needle split across two reads began in
  bool seen = false;
  for (;;) {
    auto n = co_await ch.read(std::span<char>(buf), stream);
    if (!n.ok() || *n == 0) co_return seen;
    if (seen || needle.empty()) continue;
    tail.append(buf.data(), *n);
    seen = tail.find(needle) != std::string::npos;
    if (tail.size() >= needle.size()) tail.erase(0, tail.size() - (needle.size() - 1));
  }
}

// One run's read loop. The stdout reader, the stderr reader, the exit waiter and the
// input writer run as concurrent coroutines of one task, possibly on different
// threads: each owns its own fields; they meet only through the pid-line notifier.
class ChannelLoop {
 public:
  ChannelLoop(Channel& ch, std::string_view input, const InputGate* gate, std::string_view token,
              bool pty, LimitWatch& limit, std::shared_ptr<OperationLive> live,
              std::optional<OutputCapture>& out_capture, std::optional<OutputCapture>& err_capture)
      : pid_cut_(token),
        ch_(ch),
        input_(input),
        gate_(gate),
        pty_(pty),
        limit_(limit),
        live_(std::move(live)),
        out_capture_(out_capture),
        err_capture_(err_capture) {}

  enum class End { kChannelGone, kDeadline, kCancel };

  asio::awaitable<End> run() {
    // One group for the whole loop: the three readers, the input writer beside
    // them, the deadline and (for an operation) the cancel. Nested races (the
    // deadline's around the input's around a join of the readers) cost a strand, a
    // hop onto it and back and often a thread woken each.
    auto out = tagged<ReaderEnded>(read_stdout());
    auto err = tagged<ReaderEnded>(read_stderr());
    auto exit = tagged<ReaderEnded>(wait_exit());
    auto writer = tagged<WriterEnded>(write_input());
    auto deadline = tagged<DeadlinePassed>(limit_.until_deadline());
    if (!live_) {  // nothing can cancel the run: no cancel waiter
      auto running =
          async_detail::run_group(LoopCondition{}, std::move(out), std::move(err), std::move(exit),
                                  std::move(writer), std::move(deadline));
      auto results = co_await std::move(running);
      co_return loop_end(results, std::make_index_sequence<5>());
    }
    auto cancel = tagged<CancelArrived>(wait_exec_cancel(live_));
    auto running =
        async_detail::run_group(LoopCondition{}, std::move(out), std::move(err), std::move(exit),
                                std::move(writer), std::move(deadline), std::move(cancel));
    auto results = co_await std::move(running);
    co_return loop_end(results, std::make_index_sequence<6>());
  }

  /// After a deadline or cancel that came before the pid line: reads on until the
  /// line has been judged, standard output ends or `limit` passes. Standard error is
  /// read meanwhile, so that it cannot fill the channel's window.
  asio::awaitable<void> read_pid_line(Clock::time_point limit) {
    if (pid_judged) co_return;
    auto out = read_until_pid_judged();
    auto err = read_stderr_then_wait();
    auto timer = until(limit);
    auto raced = race(std::move(out), std::move(err), std::move(timer));
    (void)co_await std::move(raced);
  }

  /// Standard output's bytes still held back in case they began the pid line.
  void finish_stdout() {
    std::string rest;
    pid_cut_.finish(rest);
    if (!rest.empty()) deliver_stdout(rest);
  }

  std::string stdout_memory, stderr_memory;
  bool pid_judged = false;
  std::optional<std::uint32_t> pid;
  bool overflow_out = false, overflow_err = false;
  bool input_sent = false;  // the whole input and its end went to the connection
  ChannelExit exit;

 private:
  // What each side of the loop's group gives when it ends.
  struct ReaderEnded {
    static constexpr int kKind = 0;
  };
  struct WriterEnded {
    static constexpr int kKind = 1;
  };
  struct DeadlinePassed {
    static constexpr int kKind = 2;
  };
  struct CancelArrived {
    static constexpr int kKind = 3;
  };

  template <class Tag>
  static asio::awaitable<Tag> tagged(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return Tag{};
  }

  // Ends the group once all three readers have ended (a reader that throws ends
  // the others), or the deadline or the cancel came; the writer's end alone ends
  // nothing (it waits to be cancelled once it has sent everything).
  struct LoopCondition {
    int readers_left = 3;
    template <class Tag>
    asio::cancellation_type_t operator()(const std::exception_ptr& e, const std::optional<Tag>&) {
      if constexpr (Tag::kKind == ReaderEnded::kKind) {
        return --readers_left == 0 || e ? asio::cancellation_type::all
                                        : asio::cancellation_type::none;
      } else if constexpr (Tag::kKind == WriterEnded::kKind) {
        return asio::cancellation_type::none;
      } else {
        return e ? asio::cancellation_type::none : asio::cancellation_type::all;
      }
    }
  };

  // What ended the loop first, by the group's completion order: the last of the
  // readers, the deadline or the cancel (one that threw counts for nothing).
  template <class Results, std::size_t... I>
  static End loop_end(Results& results, std::index_sequence<I...>) {
    constexpr std::size_t kSides = sizeof...(I);
    const auto& order = std::get<0>(results);
    const std::array<std::exception_ptr, kSides> errors{std::get<1 + 2 * I>(results)...};
    const std::array<int, kSides> kinds{
        std::remove_reference_t<decltype(*std::get<2 + 2 * I>(results))>::kKind...};
    int readers_left = 3;
    for (std::size_t k = 0; k < kSides; ++k) {
      const std::size_t i = order[k];
      if (kinds[i] == ReaderEnded::kKind) {
        if (--readers_left == 0) return End::kChannelGone;
      } else if (errors[i]) {
        continue;
      } else if (kinds[i] == DeadlinePassed::kKind) {
        return End::kDeadline;
      } else if (kinds[i] == CancelArrived::kKind) {
        return End::kCancel;
      }
    }
    for (std::size_t k = 0; k < kSides; ++k) {
      if (errors[order[k]]) std::rethrow_exception(errors[order[k]]);
    }
    return End::kChannelGone;
  }

  // The output readers take their chunks on the connection's strand (read_to_end):
  // decoding, masking and the capture file's writes run there, next to the reads.
  asio::awaitable<void> read_stdout() {
    // Not zero-filled: a short command touches only the first page of it.
    auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const std::function<void(std::string_view)> sink = [this](std::string_view chunk) {
      take_stdout(chunk);
    };
    (void)co_await ch_.read_to_end(std::span<char>(buf.get(), kReadChunk), ChannelStream::kStdout,
                                   sink);
    pid_line_seen_.notify();  // no line will come: the writer may go on
    stream_ended();
  }

  asio::awaitable<void> read_until_pid_judged() {
    std::vector<char> buf(kReadChunk);
    while (!pid_judged) {
      auto n = co_await ch_.read(std::span<char>(buf), ChannelStream::kStdout);
      if (!n.ok() || *n == 0) co_return;
      take_stdout(std::string_view(buf.data(), *n));
    }
  }

  asio::awaitable<void> read_stderr_then_wait() {
    co_await read_stderr();
    co_await hang();
  }

  // The pid line is looked for wherever it is, however much start-up text comes
  // first, and cut from the output; those bytes stay output, and go on at once.
  void take_stdout(std::string_view chunk) {
    if (pid_judged) {
      deliver_stdout(chunk);
      return;
    }
    std::string passed;
    pid_cut_.take(chunk, passed);
    if (pid_cut_.judged()) {
      pid = pid_cut_.pid();
      judge_pid_line();
    }
    if (!passed.empty()) deliver_stdout(passed);
  }

  void deliver_stdout(std::string_view bytes) {
    if (out_capture_) {
      out_capture_->push(bytes);
      return;
    }
    if (stdout_memory.size() + bytes.size() > kInMemoryOutputCap) {
      overflow_out = true;
      return;
    }
    stdout_memory.append(bytes);
    look_for_gate_mark(stdout_memory, bytes.size());
  }

  // The gate opens once its mark came on either stream (a start-up file may have
  // joined them), looked for in the bytes just appended and the mark's length before.
  void look_for_gate_mark(const std::string& text, std::size_t added) {
    if (!gate_ || gate_open_.load()) return;
    const std::size_t back = added + gate_->mark.size() - 1;
    const std::size_t from = text.size() > back ? text.size() - back : 0;
    if (text.find(gate_->mark, from) == std::string::npos) return;
    gate_open_.store(true);
    gate_seen_.notify();
  }

  // Both streams ended: the gate's mark can no longer come.
  void stream_ended() {
    if (streams_ended_.fetch_add(1) + 1 == 2) gate_seen_.notify();
  }

  void judge_pid_line() {
    pid_judged = true;
    pid_line_seen_.notify();
  }

  asio::awaitable<void> read_stderr() {
    auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const std::function<void(std::string_view)> sink = [this](std::string_view chunk) {
      if (err_capture_) {
        err_capture_->push(chunk);
      } else if (stderr_memory.size() + chunk.size() > kInMemoryOutputCap) {
        overflow_err = true;
      } else {
        stderr_memory.append(chunk);
        look_for_gate_mark(stderr_memory, chunk.size());
      }
    };
    (void)co_await ch_.read_to_end(std::span<char>(buf.get(), kReadChunk), ChannelStream::kStderr,
                                   sink);
    stream_ended();
  }

  asio::awaitable<void> wait_exit() {
    auto e = co_await ch_.wait_exit();
    if (e.ok()) exit = std::move(*e);
  }

  // Under a pty the terminal echoes what arrives before `stty -echo` ran: a password
  // or secret line would show in the output and push the pid line from first place.
  // The pid line is printed after stty, so input waits for it.
  // With a gate, only its first bytes go at once, the rest once its mark came: what
  // the login shell's start-up files read of the input before the command started
  // is then never the command's. A mark that never came sends nothing more.
  asio::awaitable<void> write_input() {
    bool go = true;
    if (pty_) go = (co_await pid_line_seen_.wait()).ok();
    std::string_view rest = input_;
    bool whole = true;
    if (go && gate_) {
      const std::string_view first = rest.substr(0, std::min(gate_->at_once, rest.size()));
      rest.remove_prefix(first.size());
      if (!first.empty()) go = (co_await ch_.write(first)).ok();
      if (go && !rest.empty()) go = (co_await gate_seen_.wait()).ok();
      if (go && !gate_open_.load()) {
        rest = {};
        whole = input_.size() <= gate_->at_once;
      }
    }
    if (go && !rest.empty()) go = (co_await ch_.write(rest)).ok();
    if (go) input_sent = (co_await ch_.send_eof()).ok() && whole;
    co_await hang();  // finished: the loop goes on without the writer
  }

  PidLineCutter pid_cut_;
  Channel& ch_;
  std::string_view input_;
  const InputGate* gate_;
  std::atomic<bool> gate_open_{false};
  std::atomic<int> streams_ended_{0};
  Notifier gate_seen_;
  bool pty_;
  LimitWatch& limit_;
  std::shared_ptr<OperationLive> live_;
  std::optional<OutputCapture>& out_capture_;
  std::optional<OutputCapture>& err_capture_;
  Notifier pid_line_seen_;
};

// kill_remote_group with the time limit ending at `limit`, and the kill's channel open
// limited to `answer_limit` when given.
asio::awaitable<bool> kill_group_until(std::shared_ptr<SshConn> conn, std::uint32_t pid,
                                       SudoMode sudo, Clock::time_point limit,
                                       std::optional<std::chrono::nanoseconds> answer_limit);

asio::awaitable<bool> kill_attempt(std::shared_ptr<SshConn> conn, WrappedCommand kill,
                                   std::string confirmation,
                                   std::optional<std::chrono::nanoseconds> answer_limit) {
  // A connection that stalled under the run would hold the kill, and with it the
  // answer, for the kill's whole limit: one that leaves the open unanswered is given
  // up instead.
  auto opened = co_await conn->open_channel(answer_limit);
  if (!opened.ok()) co_return false;
  Channel ch = std::move(opened).value();
  if (!(co_await ch.request_exec(wrap_remote_command(kill.command, false, random_id(12)))).ok()) {
    co_return false;
  }
  if (!kill.stdin.empty() && !(co_await ch.write(kill.stdin)).ok()) co_return false;
  if (!(co_await ch.send_eof()).ok()) co_return false;
  const bool confirmed = co_await drain(ch, ChannelStream::kStdout, confirmation);
  co_await drain(ch, ChannelStream::kStderr);
  auto exit = co_await ch.wait_exit();
  co_return exit.ok() && exit->exit_status == 0u && confirmed;
}

}  // namespace

Error step_not_sent_in_time(std::string_view alias) {
  return not_sent_in_time(alias, LimitOwner::kEngine);
}

std::string signal_display_name(std::string_view name) {
  for (std::string_view known : kKnownSignals) {
    if (name == known) return std::string(name);
  }
  return fmt::format("Custom(\"{}\")", name);
}

namespace {

asio::awaitable<bool> kill_group_until(std::shared_ptr<SshConn> conn, std::uint32_t pid,
                                       SudoMode sudo, Clock::time_point limit,
                                       std::optional<std::chrono::nanoseconds> answer_limit) {
  // In sh, not in the login shell: rbash refuses the script's redirections, and a
  // check refused that way would read as "no process left".
  const std::string token = random_id(12);
  auto wrapped = wrap_shell_command("sh -c " + shell_quote(kill_script(pid, token)), std::nullopt,
                                    {}, {}, sudo, "", {});
  if (!wrapped.ok()) co_return false;
  auto attempt = kill_attempt(std::move(conn), std::move(wrapped).value(), kill_confirmation(token),
                              answer_limit);
  auto timer = until(limit);
  auto raced = race(std::move(attempt), std::move(timer));
  auto won = co_await std::move(raced);
  co_return won.index() == 0 && std::get<0>(won);
}

}  // namespace

asio::awaitable<bool> kill_remote_group(std::shared_ptr<SshConn> conn, std::uint32_t pid,
                                        SudoMode sudo) {
  co_return co_await kill_group_until(std::move(conn), pid, sudo, Clock::now() + kKillTimeout,
                                      std::nullopt);
}

namespace {

asio::awaitable<Result<RunOutcome>> run_here(std::shared_ptr<SshConn> conn, std::string command,
                                             std::string stdin, std::chrono::nanoseconds timeout,
                                             std::optional<CaptureSpec> capture, SudoMode sudo,
                                             bool pty,
                                             std::optional<std::chrono::nanoseconds> answer_limit,
                                             LimitOwner owner, LossAnswer loss, SentMark sent,
                                             const CommandForm* form) {
  const Clock::time_point start = Clock::now();
  std::shared_ptr<OperationLive> live = capture ? capture->operation : nullptr;
  if (live && live->cancelled()) co_return cancelled_before_sent();

  // The time limit bounds the whole run, the channel open included: a connection
  // that stalls before the command goes out must not hold the caller past it. Until
  // the exec request goes out the operation's cancel ends every wait as well.
  const Clock::time_point deadline = start + std::min(timeout, kLongestTimeout);
  // A step of vorn's own has no retry around it: a stalled pooled connection is
  // given up while the step's limit still leaves time to go on over a fresh one.
  auto open = owner == LimitOwner::kEngine && !answer_limit
                  ? conn->open_channel_within(std::min(timeout, kLongestTimeout))
                  : conn->open_channel_and_conn(answer_limit);
  auto opened = co_await unless_stopped(std::move(open), deadline, live);
  if (co_await own_cancellation_requested()) co_return cancelled_error();
  if (const Stop* stop = std::get_if<Stop>(&opened)) {
    if (*stop == Stop::kDeadline) co_return not_sent_in_time(conn->alias, owner);
    co_return cancelled_before_sent();
  }
  if (!std::get<0>(opened).ok()) co_return std::move(std::get<0>(opened)).error();
  OpenedChannel on = std::move(std::get<0>(opened)).value();
  Channel ch = std::move(on.channel);
  // Whether the connection the channel is on stalls under the run, for a run that
  // its time limit ends.
  LimitWatch limit(on.conn, deadline);

  if (pty) {
    auto request = ch.request_pty("xterm", 200, 50);
    auto p = co_await unless_stopped(std::move(request), deadline, live);
    if (co_await own_cancellation_requested()) co_return cancelled_error();
    if (const Stop* stop = std::get_if<Stop>(&p)) {
      (void)co_await ch.close();
      if (*stop == Stop::kDeadline) co_return not_sent_in_time(conn->alias, owner);
      co_return cancelled_before_sent();
    }
    if (!std::get<0>(p).ok()) {
      co_return Error(ErrorCode::kConnect, "request pty: " + std::get<0>(p).error().message);
    }
  }
  if (live && live->cancelled()) {
    (void)co_await ch.close();
    co_return cancelled_before_sent();
  }

  // From here on the command counts as sent, and its reply is awaited under the
  // run's deadline and cancel like everything after it.
  if (live && !live->begin_send()) {
    (void)co_await ch.close();
    co_return cancelled_before_sent();
  }
  if (sent) sent->store(true);
  const std::string pid_token = random_id(12);
  auto request =
      ch.request_exec(wrap_remote_command(command, pty, pid_token, form && form->posix_sh));
  auto exec = co_await unless_stopped(std::move(request), deadline, live, &limit);
  if (co_await own_cancellation_requested()) co_return cancelled_error();
  std::optional<ChannelLoop::End> stopped;
  if (std::holds_alternative<Stop>(exec)) {
    stopped = std::get<1>(exec) == Stop::kDeadline ? ChannelLoop::End::kDeadline
                                                   : ChannelLoop::End::kCancel;
  } else if (!std::get<0>(exec).ok()) {
    // The server answered with a failure while the connection lives on: refused.
    if (!ch.connection_closed()) co_return exec_refused_error();
    Error lost = connection_lost(std::get<0>(exec).error().message);
    if (loss == LossAnswer::kError) co_return lost;
    RunOutcome outcome;
    outcome.error = std::move(lost);
    outcome.lost = RunLoss{loss_cause(ch), false};
    outcome.duration = std::max(Clock::now() - start, Clock::duration::zero());
    co_return outcome;
  }

  std::optional<OutputCapture> out_capture, err_capture;
  if (capture) {
    out_capture.emplace(OutputCapture::open_file(capture->home, capture->label + "-stdout",
                                                 capture->encoding, capture->redact,
                                                 capture->inline_limit, capture->file_limit));
    err_capture.emplace(OutputCapture::open_file(capture->home, capture->label + "-stderr",
                                                 capture->encoding, capture->redact,
                                                 capture->inline_limit, capture->file_limit));
    if (live) {
      live->set_progress(capture->label,
                         Progress{"sent", out_capture->path_text(), err_capture->path_text()});
    }
  }

  const InputGate* gate = form && form->gate ? &*form->gate : nullptr;
  ChannelLoop loop(ch, stdin, gate, pid_token, pty, limit, live, out_capture, err_capture);
  const ChannelLoop::End end = stopped ? *stopped : co_await loop.run();
  if (co_await own_cancellation_requested()) co_return cancelled_error();

  RunOutcome outcome;
  outcome.timed_out = end == ChannelLoop::End::kDeadline;
  outcome.cancelled = end == ChannelLoop::End::kCancel;
  outcome.exit_status = loop.exit.exit_status;
  if (loop.exit.exit_signal) outcome.signal = signal_display_name(*loop.exit.exit_signal);
  const bool stopped_early = end != ChannelLoop::End::kChannelGone;
  // A connection that said nothing through the end of the run's time would hold the
  // pid line and the kill's channel open until they too ran out of time, and every
  // later request on it: it is given up now.
  if (end == ChannelLoop::End::kDeadline) {
    if (auto silence = co_await limit.give_up_if_stalled()) {
      outcome.stalled = RunStall{*silence, loop.input_sent};
    }
  }
  // One time limit for what a stop still needs: the pid line and the kill. The kill
  // after a stall goes over a fresh connection: a host that still takes new ones
  // gives one well within half the connect limit, and a path silent as a whole
  // then holds the answer no longer than that.
  const Clock::time_point kill_limit =
      Clock::now() +
      (outcome.stalled ? std::min<std::chrono::nanoseconds>(kKillTimeout, on.conn->stall_limit / 2)
                       : std::chrono::nanoseconds(kKillTimeout));
  if (stopped_early) {
    // The end came before the pid line (a login shell slow to start, a busy host):
    // without the line nothing can be killed and the command would run on, so it
    // is awaited first. A line that never comes leaves `killed` false.
    if (!loop.pid_judged) co_await loop.read_pid_line(kill_limit);
    if (co_await own_cancellation_requested()) co_return cancelled_error();
    (void)co_await ch.close();
  } else if (!outcome.exit_status && !outcome.signal) {
    // A channel that ends silently on a live connection is no error; one whose
    // connection is gone may have lost the command's end.
    if (!ch.connection_closed()) co_await sleep_for(kSilentEndWait);
    if (ch.connection_closed()) {
      std::string cause = loss_cause(ch);
      Error lost = connection_lost(cause);
      if (!capture && loss == LossAnswer::kError) co_return lost;
      outcome.error = std::move(lost);
      outcome.lost = RunLoss{std::move(cause), loop.input_sent};
    }
  }

  loop.finish_stdout();
  const std::optional<std::uint32_t> pid = loop.pid;
  if (stopped_early) {
    outcome.killed = pid && co_await kill_group_until(conn, *pid, sudo, kill_limit, answer_limit);
  }

  if (capture) {
    outcome.captured_encoding = out_capture->detected_encoding();
    if (!outcome.captured_encoding) outcome.captured_encoding = err_capture->detected_encoding();
    outcome.captured_binary = {out_capture->binary(), err_capture->binary()};
    Truncated out = out_capture->finish();
    Truncated err = err_capture->finish();
    outcome.captured = std::make_pair(std::move(out), std::move(err));
  } else {
    outcome.stdout = std::move(loop.stdout_memory);
    outcome.stderr = std::move(loop.stderr_memory);
  }
  if (loop.overflow_out || loop.overflow_err) co_return overflow_error();
  outcome.duration = std::max(Clock::now() - start, Clock::duration::zero());
  co_return outcome;
}

// run_here on a strand of its own.
asio::awaitable<Result<RunOutcome>> run_apart(
    std::shared_ptr<SshConn> conn, std::string command, std::string stdin,
    std::chrono::nanoseconds timeout, std::optional<CaptureSpec> capture, SudoMode sudo, bool pty,
    std::optional<std::chrono::nanoseconds> answer_limit, LimitOwner owner, LossAnswer loss,
    SentMark sent = nullptr, const CommandForm* form = nullptr) {
  // A run's steps race each other (the streams, the exit, the input, the deadline,
  // the cancel) and the winner cancels the rest: on a strand of its own those
  // cancellations never cross threads. A writer that missed its cancellation
  // kept a finished run, and its channel on the server, open for good.
  // The strand sits beside the caller's, not on it: a run started inside a race
  // would otherwise queue every step behind that race's strand as well.
  auto strand = make_lasting_strand(co_await asio::this_coro::executor);
  auto body = [&] {
    return run_here(std::move(conn), std::move(command), std::move(stdin), timeout,
                    std::move(capture), std::move(sudo), pty, answer_limit, owner, loss,
                    std::move(sent), form);
  };
  co_return co_await run_on<Result<RunOutcome>>(strand, body);
}

}  // namespace

asio::awaitable<Result<RunOutcome>> run_on_channel(
    std::shared_ptr<SshConn> conn, std::string command, std::string stdin,
    std::chrono::nanoseconds timeout, std::optional<CaptureSpec> capture, SudoMode sudo, bool pty,
    std::optional<std::chrono::nanoseconds> answer_limit) {
  SentMark sent = capture ? capture->sent : nullptr;
  co_return co_await run_apart(std::move(conn), std::move(command), std::move(stdin), timeout,
                               std::move(capture), std::move(sudo), pty, answer_limit,
                               LimitOwner::kUser, LossAnswer::kError, std::move(sent));
}

asio::awaitable<Result<RunOutcome>> run_remote_command(std::shared_ptr<SshConn> conn,
                                                       std::string command, std::string stdin,
                                                       std::chrono::nanoseconds timeout,
                                                       LossAnswer loss, SentMark sent,
                                                       CommandForm form) {
  co_return co_await run_apart(std::move(conn), std::move(command), std::move(stdin), timeout,
                               std::nullopt, SudoMode::none(), false, std::nullopt,
                               LimitOwner::kEngine, loss, std::move(sent), &form);
}

asio::awaitable<Result<std::string>> run_remote_command_checked(std::shared_ptr<SshConn> conn,
                                                                std::string command,
                                                                std::chrono::nanoseconds timeout) {
  VORN_CO_ASSIGN(auto run,
                 co_await run_remote_command(std::move(conn), std::move(command), "", timeout));
  co_return checked_output(run, timeout);
}

Result<std::string> checked_output(const RunOutcome& run, std::chrono::nanoseconds timeout) {
  if (run.timed_out) {
    return make_error(ErrorCode::kTimeout, "remote command timed out after {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  if (run.exit_status == 0u) return utf8_lossy(run.stdout);
  const std::string err = utf8_lossy(run.stderr);
  return make_error(
      ErrorCode::kRemote, "remote command failed (exit {}): {}",
      run.exit_status ? fmt::format("Some({})", *run.exit_status) : std::string("None"),
      trim_unicode_whitespace(err).value_or(std::string_view()));
}

}  // namespace vorn
