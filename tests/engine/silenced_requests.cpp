/*
 * Brings a session to a known state, so that a test can then silence the path under it. The two
 * waiting helpers confirm that the blocker has started before they spawn the wait, and return a
 * future, so the caller can act while the request is pending. Failed expectations are non-fatal,
 * so the helpers still return to the caller.
 */
#include "engine/silenced_requests.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "harness/process_run.hpp"

namespace vorn::test {

std::string open_session_at_prompt(EngineEnv& env, const std::string& host, bool persist) {
  OpenParams p;
  p.host = host;
  p.persist = persist;
  const Answer a = env.call(Request{p});
  EXPECT_TRUE(a.ok()) << a.error().message;
  if (!a.ok()) return "";
  const std::string id = a->find("id")->as_string();
  const Answer ran = env.call(Request{req::SessionRun{id, "true", 20'000, {}}});
  const json::Value* done = ran.ok() ? ran->find("completed") : nullptr;
  EXPECT_TRUE(done && done->as_bool()) << (ran.ok() ? json::to_compact(*ran) : ran.error().message);
  return id;
}

std::future<Answer> wait_for_run_end(EngineEnv& env, const std::string& id, const Blocker& blocker,
                                     std::uint64_t timeout_ms) {
  // The 1 s limit is meant to run out: the answer has `unfinished` true while the blocker goes on,
  // which leaves a run whose end can be waited for.
  const Answer running = env.call(Request{req::SessionRun{id, blocker.command(), 1'000, {}}});
  const json::Value* unfinished = running.ok() ? running->find("unfinished") : nullptr;
  EXPECT_TRUE(unfinished && unfinished->as_bool())
      << (running.ok() ? json::to_compact(*running) : running.error().message);
  EXPECT_TRUE(eventually([&] { return blocker.started(); }));
  WaitSpec until_end;
  until_end.run_end = true;
  return env.spawn(Request{req::SessionRead{id, 0, timeout_ms, until_end, {}}});
}

std::future<Answer> expect_never_shown(EngineEnv& env, const std::string& id,
                                       const Blocker& blocker, std::uint64_t timeout_ms) {
  const Answer sent = env.call(Request{
      req::SessionSend{.id = id, .text = blocker.command(), .enter = true, .timeout_ms = 5'000}});
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(eventually([&] { return blocker.started(); }));
  return env.spawn(Request{req::SessionExpect{id, "never-shown", timeout_ms, {}}});
}

std::string temporary_holding(const UserDir& dir, const std::string& name, std::uint64_t bytes) {
  for (const auto& n : names_with(dir.str(), name + ".vorn-tmp-")) {
    // On error file_size returns the largest uintmax_t, which would pass the size test, so `ec`
    // must be clear too.
    std::error_code ec;
    if (std::filesystem::file_size(dir / n, ec) >= bytes && !ec) return n;
  }
  return "";
}

std::string events_of(const json::Value& observation) {
  const json::Value* events = observation.find("events");
  return events ? json::to_compact(*events) : "[]";
}

// tmux finds its server through the socket folder, so TMUX_TMPDIR must name the one the sessions
// used.
TmuxServerEnd::~TmuxServerEnd() {
  (void)run_program({"runuser", "-u", user, "--", "env",
                     "TMUX_TMPDIR=" + tmux.dir.path().string(), "tmux", "kill-server"});
}

}  // namespace vorn::test
