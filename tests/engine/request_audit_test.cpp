// The record of every request: the short summary by method, the 500-byte cut, quiet
// methods, and the event and audit line of a request.

#include "engine/request_audit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/audit_log.hpp"
#include "core/json/writer.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"

namespace vorn::test {
namespace {

struct Summary {
  std::optional<std::string> host, command, target;
};

Summary summary_of(Request r) {
  AuditRecord rec("x", std::chrono::system_clock::now());
  summarize_request_for_audit(rec, r);
  return {rec.host, rec.command, rec.target};
}

TEST(RequestAudit, SummaryByMethod) {
  using O = std::optional<std::string>;
  ExecParams sudo_exec;
  sudo_exec.host = "web1,web2";
  sudo_exec.command = "systemctl restart nginx";
  sudo_exec.sudo = true;
  ExecParams plain_exec = sudo_exec;
  plain_exec.sudo = false;
  req::SessionSend paste{.id = "s1", .text = "héllo wörld!", .enter = true, .paste = true};
  req::SessionSend typed{.id = "s1", .text = "hunter2"};
  req::SessionSend keys{.id = "s1", .keys = "C-c", .enter = true};
  req::SessionSend nothing{.id = "s1"};
  req::Copy copy{.srcs = {{std::nullopt, "a"}, {std::nullopt, "b"}}, .dst = {"h", "/tmp"}};
  req::Copy pull{.srcs = {{std::nullopt, "x"}, {"db", "/etc/y"}}, .dst = {std::nullopt, "."}};
  JobStartParams job{.host = "web1", .command = "make", .sudo = true};
  const std::pair<Request, Summary> cases[] = {
      {Request{req::HostTest{"web1"}}, {"web1", O{}, O{}}},
      {Request{req::ForwardAdd{.host = "db"}}, {"db", O{}, O{}}},
      {Request{sudo_exec}, {"web1,web2", "[sudo] systemctl restart nginx", O{}}},
      {Request{plain_exec}, {"web1,web2", "systemctl restart nginx", O{}}},
      {Request{req::ExecStart{"op-7", plain_exec}}, {"web1,web2", O{}, "op-7"}},
      {Request{req::OperationWait{"op-7", 5}}, {O{}, O{}, "op-7"}},
      {Request{req::SessionRun{.id = "s1", .command = "ls"}}, {O{}, "ls", "s1"}},
      {Request{paste}, {O{}, "[paste: 12 chars] [enter]", "s1"}},
      // Typed text may be a password: only its length is recorded.
      {Request{typed}, {O{}, "[7 chars]", "s1"}},
      {Request{keys}, {O{}, " [keys:C-c] [enter]", "s1"}},
      {Request{nothing}, {O{}, "", "s1"}},
      {Request{job}, {"web1", "make", O{}}},
      {Request{req::JobKill{"j1", "TERM"}}, {O{}, O{}, "j1"}},
      {Request{req::JobPrune{}}, {O{}, O{}, O{}}},
      {Request{req::JobPrune{"web1", 0}}, {"web1", O{}, O{}}},
      {Request{req::FileEdit{.host = "web1", .path = "/etc/x"}}, {"web1", O{}, "/etc/x"}},
      {Request{copy}, {"h", O{}, "a b -> h:/tmp"}},
      {Request{pull}, {"db", O{}, "x db:/etc/y -> ."}},
      {Request{req::Ping{}}, {O{}, O{}, O{}}},
      {Request{req::HostDisconnect{"web1"}}, {O{}, O{}, O{}}},
      {Request{req::SessionClose{"s1"}}, {O{}, O{}, O{}}},
      {Request{req::ForwardStop{"f1"}}, {O{}, O{}, O{}}},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(std::string(request.method_name()));
    const Summary got = summary_of(request);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.target, want.target);
  }
}

TEST(RequestAudit, CommandsAreCutAt500BytesOnACharacterBoundary) {
  EXPECT_EQ(truncate_with_ellipsis(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(std::string(600, 'a')), std::string(500, 'a') + "…");
  // "é" is two bytes; byte 500 falls inside the last one, so the cut moves back.
  const std::string accented = std::string(499, 'a') + "éé";
  EXPECT_EQ(truncate_with_ellipsis(accented), std::string(499, 'a') + "…");
  ExecParams p;
  p.command = std::string(600, 'x');
  EXPECT_EQ(summary_of(Request{p}).command, std::string(500, 'x') + "…");
}

TEST(RequestAudit, QuietMethodsGetTheEventOnly) {
  std::vector<std::string> quiet;
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (is_quiet_method(i)) quiet.emplace_back(kRequestMethodNames[i]);
  }
  EXPECT_EQ(quiet, (std::vector<std::string>{"ping", "daemon_status", "session_screen",
                                             "session_peek", "session_list", "forward_list"}));

  EventTail events;
  EngineEnv env;
  ASSERT_TRUE(env.call(Request{req::Ping{}}).ok());
  ASSERT_TRUE(env.call(Request{req::SessionList{}}).ok());
  EXPECT_TRUE(env.audit_lines().empty());
  EXPECT_TRUE(events.named("request_start").empty());
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].find("quiet")->as_bool());
  EXPECT_TRUE(requests[1].find("quiet")->as_bool());
}

TEST(RequestAudit, FailedRequestWithClientInformation) {
  EventTail events;
  EngineEnv env;
  Answer a = env.call(Request{req::OperationStatus{"nope"}}, ClientInfo{812, "/work/dir"});
  ASSERT_FALSE(a.ok());
  ASSERT_EQ(a.error().code, ErrorCode::kNotFound);
  const std::vector<std::string> lines = env.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_audit_line(lines[0]);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->action, "operation_status");
  EXPECT_EQ(rec->target, "nope");
  EXPECT_FALSE(rec->ok);
  EXPECT_EQ(rec->error, "NotFound: " + a.error().message);
  EXPECT_FALSE(rec->exit_code);
  EXPECT_TRUE(rec->duration_ms);
  EXPECT_EQ(rec->client_pid, 812u);
  EXPECT_EQ(rec->client_cwd, "/work/dir");

  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  // ts taken out: the last member, client_cwd, took its place.
  EXPECT_EQ(keys_of(requests[0]),
            (std::vector<std::string>{"ts", "pid", "event", "client_cwd", "action", "target",
                                      "duration_ms", "ok", "error", "client_pid", "quiet",
                                      "error_code"}));
  EXPECT_EQ(requests[0].find("error_code")->as_string(), "NOT_FOUND");
  EXPECT_FALSE(requests[0].find("quiet")->as_bool());

  // Written before the dispatch, the start names who asked for what, nothing of the end.
  const auto read = events.read();
  const auto starts = events.named("request_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::to_compact(starts[0]).substr(json::to_compact(starts[0]).find(",\"event\"")),
            R"(,"event":"request_start","action":"operation_status","target":"nope",)"
            R"("client_pid":812,"client_cwd":"/work/dir"})");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].find("event")->as_string(), "request_start");
}

TEST(RequestAudit, AFailedRequestIsRecordedWithItsHostAndError) {
  EventTail events;
  EngineEnv env;
  req::ForwardAdd forward;
  forward.host = "web1";
  Answer a = env.call(Request{forward});
  ASSERT_FALSE(a.ok());
  const std::vector<std::string> lines = env.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_audit_line(lines[0]);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->host, "web1");
  EXPECT_EQ(rec->error, "NotFound: unknown host alias 'web1'");
}

TEST(RequestAudit, IdleExitShutdownRecordsNoClient) {
  EventTail events;
  EngineEnv env;
  auto gate = env.engine().try_lock_gate_exclusive();
  ASSERT_TRUE(gate);
  auto run = [&]() -> asio::awaitable<Answer> {
    co_return co_await Engine::handle_audited(env.engine_ptr(), Request{req::Shutdown{}}, {});
  };
  std::promise<Answer> done;
  asio::co_spawn(
      env.io(), [&]() -> asio::awaitable<void> { done.set_value(co_await run()); }, asio::detached);
  Answer a = done.get_future().get();
  ASSERT_TRUE(a.ok());
  env.engine().set_stopping();
  gate.reset();
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(keys_of(requests[0]), (std::vector<std::string>{"ts", "pid", "event", "ok", "action",
                                                            "duration_ms", "quiet"}));
  EXPECT_FALSE(env.call(Request{req::Ping{}}).ok());
}

}  // namespace
}  // namespace vorn::test
