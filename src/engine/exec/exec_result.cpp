#include "engine/exec/exec_result.hpp"

#include <fmt/format.h>

#include "core/clean_decoder.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/truncate_output.hpp"
#include "engine/ssh/silence_watch.hpp"

namespace vorn {
namespace {

struct StreamText {
  std::string text;
  std::optional<std::string> fallback;
};

StreamText clean_stream(std::string_view bytes, const std::optional<std::string>& encoding,
                        std::span<const std::string> secrets) {
  DecodedText decoded = decode_with_encoding(
      encoding ? std::optional<std::string_view>(*encoding) : std::nullopt, bytes);
  return {mask_secret_values(clean_terminal_text(decoded.text), secrets),
          std::move(decoded.detected)};
}

std::string kill_note(bool killed) {
  return killed ? "the remote process group was killed (verified)"
                : "killing the remote processes could not be verified, they may still run "
                  "(check with `pgrep -af ...`)";
}

// "stdout", "stderr" or "stdout and stderr" when they held NUL bytes.
std::optional<std::string> binary_streams(bool out, bool err) {
  if (out && err) return "stdout and stderr are";
  if (out) return "stdout is";
  if (err) return "stderr is";
  return std::nullopt;
}

long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ExecResult finish_exec_result(std::string_view host, RunOutcome run,
                              std::span<const std::string> secrets,
                              const std::optional<std::string>& encoding, std::uint64_t limit,
                              const DataHome& home, std::chrono::nanoseconds timeout) {
  StreamText out = clean_stream(run.stdout, encoding, secrets);
  StreamText err = clean_stream(run.stderr, encoding, secrets);
  std::optional<std::string> fallback =
      run.captured ? run.captured_encoding : (out.fallback ? out.fallback : err.fallback);
  // On the capture path the bytes are gone from memory: the stderr preview holds the
  // sudo check's line and sudo's own message (they come first).
  const std::string& stderr_text = run.captured ? run.captured->second.text : err.text;
  const std::optional<std::string> binary =
      run.captured ? binary_streams(run.captured_binary.first, run.captured_binary.second)
                   : binary_streams(run.stdout.find('\0') != std::string::npos,
                                    run.stderr.find('\0') != std::string::npos);

  std::optional<std::string> hint;
  if (run.cancelled) {
    hint =
        fmt::format("cancelled after {}s; {}", whole_seconds(run.duration), kill_note(run.killed));
  } else if (run.timed_out && run.stalled) {
    // The next step is a look at the host: a longer limit would have stalled as well.
    hint = fmt::format(
        "stopped after {}s; {}. Check the host with `vorn host test {}` before running it again",
        whole_seconds(timeout), kill_note(run.killed), host);
  } else if (run.timed_out) {
    hint = fmt::format(
        "stopped after {}s; {}. For long work use `vorn job start {} -- <cmd>` then `vorn job "
        "wait`",
        whole_seconds(timeout), kill_note(run.killed), host);
  } else if (run.lost && run.error) {
    // Sent, then cut off: only the host can tell what the command did.
    hint = fmt::format(
        "check on {0} what the command did before running it again (vorn does not retry "
        "commands that were already sent); `vorn host test {0}` checks the connection",
        host);
    run.error->hint = hint;
  } else if (run.exit_status == 126u &&
             stderr_text.find("vorn: sudo: wrong sudo password") != std::string::npos) {
    hint = fmt::format(
        "ask the user to store the right sudo password: `vorn host set-password {} --sudo` (the "
        "login password is used when none is stored)",
        host);
  } else if (binary) {
    // Decoded, with U+FFFD for what is no UTF-8 and control bytes dropped, the text
    // shown neither is the output nor counts as many bytes.
    hint = fmt::format(
        "{} not text (NUL bytes): what is shown is not the bytes the command wrote; pipe them "
        "through `base64`, or write them to a file on the host and copy it with `vorn cp "
        "{}:PATH ./local`",
        *binary, host);
  } else if (fallback) {
    hint = fmt::format(
        "output was not UTF-8 and was decoded as {0}; `vorn host edit {1} --encoding {0}` makes "
        "this explicit",
        *fallback, host);
  } else if (stderr_text.find("sudo: a password is required") != std::string::npos ||
             stderr_text.find("sudo: a terminal is required") != std::string::npos) {
    hint = fmt::format(
        "sudo needs a password: ask the user and store it with `vorn host set-password {} "
        "--sudo` (or the login password is used by default)",
        host);
  }

  ExecResult r;
  r.host = std::string(host);
  if (run.exit_status) r.exit_code = *run.exit_status;
  r.signal = run.signal;
  if (run.captured) {
    r.stdout = std::move(run.captured->first);
    r.stderr = std::move(run.captured->second);
  } else {
    r.stdout = truncate_output(out.text, limit, &home, fmt::format("{}-stdout", host), {});
    r.stderr = truncate_output(err.text, limit, &home, fmt::format("{}-stderr", host), {});
    r.stdout.total_bytes = run.stdout.size();
    r.stderr.total_bytes = run.stderr.size();
  }
  if (output_lost(r.stdout) || output_lost(r.stderr)) {
    hint = fmt::format("output is incomplete: stdout={} stderr={}",
                       r.stdout.capture_error.value_or("complete"),
                       r.stderr.capture_error.value_or("complete"));
  } else if (!hint && (r.stdout.capture_error || r.stderr.capture_error)) {
    // The output shown is whole: only its file failed (a full disk, the quota). The
    // command's own exit code stands, so this is no more than a warning.
    hint = fmt::format("the output shown is complete; its file is not: stdout={} stderr={}",
                       r.stdout.capture_error.value_or("saved"),
                       r.stderr.capture_error.value_or("saved"));
  }
  r.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(run.duration).count());
  r.timed_out = run.timed_out;
  r.killed = run.killed;
  r.error = std::move(run.error);
  r.hint = std::move(hint);
  r.cancelled = run.cancelled;
  r.execution_state =
      !r.error && (run.exit_status || run.signal || run.killed) ? "completed" : "unknown";
  if (run.timed_out && run.stalled && !r.error) {
    r.error =
        make_error(ErrorCode::kTimeout, "remote command timed out after {}s: {}",
                   whole_seconds(timeout), stalled_connection_text(host, run.stalled->silence));
  }
  return r;
}

}  // namespace vorn
