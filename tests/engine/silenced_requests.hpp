#pragma once
// What the tests of requests on a path gone silent share: a session at its prompt, the
// waits a session request is left in when the path goes silent, the temporary file of
// a write whose content streams, and a session answer's events.

#include <cstdint>
#include <future>
#include <string>

#include "core/json/value.hpp"
#include "env/engine_env.hpp"
#include "env/files_env.hpp"
#include "env/tmux_dir.hpp"

namespace vorn::test {

/// A session on `host` at its prompt, with a first command run to its end: the shell has
/// drawn every prompt it owed, none of which can come later and pass for the end of a
/// command. Its id; "" (and a test failure) when it did not open.
std::string open_session_at_prompt(EngineEnv& env, const std::string& host, bool persist);

/// `blocker` run in session `id` and left unfinished, then waited for with `session
/// wait` under `timeout_ms`, once it runs: the wait's answer to come.
std::future<Answer> wait_for_run_end(EngineEnv& env, const std::string& id, const Blocker& blocker,
                                     std::uint64_t timeout_ms);

/// `blocker` typed into session `id` (no `session run` is cut off), then, once it runs,
/// a text that never shows expected under `timeout_ms`: the expect's answer to come.
std::future<Answer> expect_never_shown(EngineEnv& env, const std::string& id,
                                       const Blocker& blocker, std::uint64_t timeout_ms);

/// The temporary file of a write of `name` in `dir` once it holds `bytes`, or "".
std::string temporary_holding(const UserDir& dir, const std::string& name, std::uint64_t bytes);

/// The events of a session's answer as compact JSON, "[]" when it has none.
std::string events_of(const json::Value& observation);

/// Ends, when it goes, the tmux server that the persistent sessions of `user` start on
/// the test host in `tmux`'s folder: the test's own, which nothing else ends.
struct TmuxServerEnd {
  const TmuxDir& tmux;
  std::string user;
  ~TmuxServerEnd();
};

}  // namespace vorn::test
