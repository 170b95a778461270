// Requests on a host whose pooled connection went silent after a warm pool: a relay
// stops forwarding without a reset or a close. Whatever opens a channel, awaits an
// SFTP reply or asks for a remote forward's listener on that connection gives it up
// once the server has said nothing for the connect limit, or sooner when a time limit
// of the step's own would run out first: the pool drops it (`conn_drop` "stalled") and
// hands it out no more. A request that had sent nothing yet, or a listener request the
// server never answered, runs on a fresh connection; one that had ends with the
// connection named as lost; and when the whole path is silent, the fresh connect
// fails without sending the user after a new address, nor back to `host test`.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/ipc/forward_records.hpp"
#include "core/ipc/record_codec.hpp"
#include "engine/forward/forward_tasks.hpp"
#include "engine/ssh/pool.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "env/exec_env.hpp"
#include "env/files_env.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"
#include "support/part_files.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
// The connect limit, and with it how long a silent server is waited for.
constexpr std::uint64_t kLimitSecs = 4;
constexpr std::uint64_t kMiB = 1024 * 1024;

// An engine whose host web1 is the test server through a relay, a folder of the login
// user's on the host and one here, and the events the engine logs.
struct RelayedHost {
  EventTail events;
  EngineEnv env;
  Relay relay;
  UserDir there{kUser};
  TempDir here;

  // The relay listens off the engine's local-proxy probe address (127.0.0.1), which
  // would otherwise take the relay for a proxy that accepts everything.
  explicit RelayedHost(const TestSshd& sshd, std::uint64_t limit_secs = kLimitSecs)
      : env([limit_secs](Config& c) { c.connect_timeout_secs = limit_secs; }),
        relay(sshd.address(), sshd.port(), "127.0.0.2") {
    Host h = host_of("web1", sshd, kUser);
    h.host = relay.address();
    h.port = relay.port();
    env.save_hosts({h});
    there.put("text", "one\ntwo\n");
  }

  // A pooled connection that has just served a request.
  void warm() {
    const Answer a = env.call(Request{req::FileStat{"web1", there / "text"}});
    ASSERT_TRUE(a.ok()) << a.error().message;
  }
};

// Bytes that do not compress: the copy moves them all.
std::string noise(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A request's answer, or a failure of the test when it does not come within a minute:
// a guard against a request that hangs, not a bound on its time.
Answer within_a_minute(std::future<Answer> pending, const std::string& what) {
  if (pending.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no answer within a minute";
    return Error::internal("no answer");
  }
  return pending.get();
}

// The first bytes a TCP server on loopback `port` sends, up to 7, waiting at most 30 s.
std::string first_bytes_from(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[7];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.assign(buf, got);
  }
  ::close(fd);
  return out;
}

// One request kind: the request run through the engine, and whether its answer is
// what it should be once it got through.
struct Kind {
  const char* name;
  std::function<Answer(RelayedHost&, int round)> run;
};

// A session opened on web1 must also run a command on its shell (it lives on the
// connection it was opened on); it is closed again. The open's answer, or what failed.
Answer open_a_working_session(RelayedHost& h, bool persist) {
  OpenParams p;
  p.host = "web1";
  p.persist = persist;
  Answer opened = within_a_minute(h.env.spawn(Request{p}), "session open");
  if (!opened.ok()) return opened;
  const std::string id = opened->find("id")->as_string();
  const Answer ran = within_a_minute(
      h.env.spawn(Request{req::SessionRun{id, "echo on-$((6 * 7))", 20'000, std::nullopt}}),
      "session run");
  const Answer closed = h.env.call(Request{req::SessionClose{id}});
  EXPECT_TRUE(closed.ok()) << closed.error().message;
  if (!ran.ok()) return ran;
  const std::string output = ran->find("output")->as_string();
  if (output.find("on-42") == std::string::npos) {
    return Error::internal("the session's command gave: " + output);
  }
  return opened;
}

// `kind` on web1's pooled connection, stalled just before, is served on a fresh
// connection: the silent one is given up and dropped once, and the pool makes one
// connection in its place.
void expect_served_afresh(RelayedHost& h, const Kind& kind, int round) {
  SCOPED_TRACE(kind.name);
  const int connections = h.relay.connections();
  h.events.skip();
  h.relay.stall_current();
  const Answer a = kind.run(h, round);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(h.relay.connections(), connections + 1);
  const auto drops = h.events.named("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
  const auto connects = h.events.named("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].find("ok")->as_bool());
  EXPECT_TRUE(connects[0].find("replaced")->as_bool());
}

std::vector<Kind> request_kinds(const TestSshd& sshd) {
  const std::uint16_t sshd_port = sshd.port();
  return {
      {"file read",
       [](RelayedHost& h, int) {
         return within_a_minute(h.env.spawn(Request{req::FileRead{"web1", h.there / "text"}}),
                                "file read");
       }},
      {"file write",
       [](RelayedHost& h, int round) {
         req::FileWrite w;
         w.host = "web1";
         w.path = h.there / fmt::format("written-{}", round);
         w.content_b64 = base64_encode("new\n");
         return within_a_minute(h.env.spawn(Request{w}), "file write");
       }},
      {"file ls",
       [](RelayedHost& h, int) {
         return within_a_minute(h.env.spawn(Request{req::FileLs{"web1", h.there.str()}}),
                                "file ls");
       }},
      {"file stat",
       [](RelayedHost& h, int) {
         return within_a_minute(h.env.spawn(Request{req::FileStat{"web1", h.there / "text"}}),
                                "file stat");
       }},
      {"download",
       [](RelayedHost& h, int round) {
         req::Copy c;
         c.srcs = {Endpoint{"web1", h.there / "text"}};
         c.dst = Endpoint{std::nullopt, (h.here.path() / fmt::format("got-{}", round)).string()};
         return within_a_minute(h.env.spawn(Request{c}), "download");
       }},
      {"upload",
       [](RelayedHost& h, int round) {
         const fs::path src = h.here.path() / fmt::format("up-{}", round);
         write_file(src, "up\n");
         req::Copy c;
         c.srcs = {Endpoint{std::nullopt, src.string()}};
         c.dst = Endpoint{"web1", h.there / fmt::format("up-{}", round)};
         return within_a_minute(h.env.spawn(Request{c}), "upload");
       }},
      {"job start",
       [](RelayedHost& h, int) {
         JobStartParams p;
         p.host = "web1";
         p.command = "true";
         return within_a_minute(h.env.spawn(Request{p}), "job start");
       }},
      {"session open", [](RelayedHost& h, int) { return open_a_working_session(h, false); }},
      {"status",
       [](RelayedHost& h, int) {
         req::Status s;
         s.host = "web1";
         return within_a_minute(h.env.spawn(Request{s}), "status");
       }},
      {"forward",
       [sshd_port](RelayedHost& h, int) -> Answer {
         req::ForwardAdd f;
         f.host = "web1";
         f.local = fmt::format("0:127.0.0.1:{}", sshd_port);
         const Answer added = h.env.call(Request{f});
         if (!added.ok()) return added;
         auto info = from_value<ForwardInfo>(json::Value(*added));
         if (!info.ok()) return Error::internal("the forward's answer does not read back");
         // The forward's own connection to the server, through the host's connection.
         const std::string banner = first_bytes_from(info->spec.bind_port);
         (void)h.env.call(Request{req::ForwardStop{info->id}});
         if (banner != "SSH-2.0") return Error::internal("no banner through the forward");
         return added;
       }},
      {"remote forward",
       [sshd_port](RelayedHost& h, int) -> Answer {
         // A port of its own, as a user names one: the listener the server opens for it
         // must be the fresh connection's.
         const std::uint16_t port = free_tcp_port("127.0.0.1");
         req::ForwardAdd f;
         f.host = "web1";
         f.remote = fmt::format("127.0.0.1:{}:127.0.0.1:{}", port, sshd_port);
         const Answer added = within_a_minute(h.env.spawn(Request{f}), "remote forward");
         if (!added.ok()) return added;
         auto info = from_value<ForwardInfo>(json::Value(*added));
         if (!info.ok()) return Error::internal("the forward's answer does not read back");
         // Through the server's listener, back over the host's connection to the server.
         const std::string banner = first_bytes_from(port);
         (void)h.env.call(Request{req::ForwardStop{info->id}});
         if (banner != "SSH-2.0") return Error::internal("no banner through the remote forward");
         return added;
       }},
  };
}

// Each kind of request, on a pooled connection that has just gone silent, is served
// on a fresh connection: the silent one is given up and dropped once, and the pool
// makes one connection in its place.
TEST(StalledPool, ARequestThatSentNothingGoesToAFreshConnection) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  h.warm();
  int round = 0;
  for (const Kind& kind : request_kinds(*sshd)) {
    expect_served_afresh(h, kind, ++round);
    if (HasFatalFailure()) return;
  }
}

// A remote forward's listener asked for again once its connection is gone, when the
// host's pooled connection has just gone silent: the silent one is given up and dropped
// once, the listener comes back over a fresh connection, and the forward holds that one.
TEST(StalledPool, ARemoteForwardsListenerIsRestoredOverAFreshConnection) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  h.warm();
  const int connections = h.relay.connections();
  h.events.skip();
  h.relay.stall_current();
  const std::uint16_t port = free_tcp_port("127.0.0.1");
  const Spec spec{ForwardKind::kRemote, "127.0.0.1", port, "127.0.0.1", sshd->port()};
  auto stats = std::make_shared<ForwardStats>();
  auto slot = std::make_shared<ForwardSlot>();  // empty: the forward's connection is gone
  std::shared_ptr<Pool> pool = h.env.engine().pool();
  ForwardTask task = spawn_forward_task(
      h.env.io().get_executor(), [pool, spec, stats, slot]() -> asio::awaitable<void> {
        // Arguments named first (g++ 12 and class temporaries under co_await).
        std::string host = "web1";
        RemoteForwardTiming timing;
        co_await supervise_remote_forward(pool, host, spec, stats, slot, timing);
      });
  const bool restored = eventually([&] { return stats->reconnects.load() > 0; });
  PooledConn held;
  {
    std::lock_guard lock(slot->mutex);
    held = slot->conn;
    slot->stopped = true;
  }
  task.abort();
  ASSERT_TRUE(restored) << stats->last_error_copy().value_or("no failure recorded");
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_EQ(stats->reconnects.load(), 1u);
  EXPECT_EQ(stats->failures.load(), 0u) << stats->last_error_copy().value_or("");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->is_closed());
  EXPECT_FALSE(held->given_up());
  EXPECT_EQ(first_bytes_from(port), "SSH-2.0");
  EXPECT_EQ(h.relay.connections(), connections + 1);
  const auto drops = h.events.named("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
}

// `forward stop` of a remote forward whose connection has just gone silent: the request
// to stop listening is watched as the listener request is, so the connection is given
// up once the server has said nothing for the connect limit (`conn_drop` "stalled"),
// and the answer says that the listener goes with it. Before, the stop waited for the
// keepalive to give the connection up, minutes later, and answered as if all was well.
TEST(StalledPool, StoppingARemoteForwardOnAStalledConnectionGivesItUp) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  const std::uint16_t port = free_tcp_port("127.0.0.1");
  req::ForwardAdd f;
  f.host = "web1";
  f.remote = fmt::format("127.0.0.1:{}:127.0.0.1:{}", port, sshd->port());
  const Answer added = within_a_minute(h.env.spawn(Request{f}), "remote forward");
  ASSERT_TRUE(added.ok()) << added.error().message;
  auto info = from_value<ForwardInfo>(json::Value(*added));
  ASSERT_TRUE(info.ok());
  h.events.skip();
  h.relay.stall_current();
  const Answer stopped =
      within_a_minute(h.env.spawn(Request{req::ForwardStop{info->id}}), "forward stop");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  auto answer = from_value<ForwardInfo>(json::Value(*stopped));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->id, info->id);
  EXPECT_EQ(answer->last_error,
            fmt::format("the connection to web1 stalled before the server stopped listening on "
                        "127.0.0.1:{} (ssh: the connection stalled: nothing came from the server "
                        "for {}s) and is given up: the listener goes with that connection once "
                        "the server sees it end",
                        port, kLimitSecs));
  const auto drops = h.events.named("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
  const Answer listed = h.env.call(Request{req::ForwardList{}});
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->as_array().empty());
}

// Steps that run under a time limit of their own (a session's shell probe, the OS
// probe of status, diag and logs) on a host whose connect limit is longer than any of
// those: the stall is found while the step's limit still leaves time, and the request
// is served on a fresh connection rather than ending when its own limit runs out.
TEST(StalledPool, AStepWithATimeLimitOfItsOwnStillGoesToAFreshConnection) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd, 60);
  h.warm();
  const std::vector<Kind> kinds = {
      {"session open", [](RelayedHost& h, int) { return open_a_working_session(h, false); }},
      {"persistent session open",
       [](RelayedHost& h, int) { return open_a_working_session(h, true); }},
      {"status",
       [](RelayedHost& h, int) {
         req::Status s;
         s.host = "web1";
         return within_a_minute(h.env.spawn(Request{s}), "status");
       }},
      {"diag",
       [](RelayedHost& h, int) {
         return within_a_minute(h.env.spawn(Request{req::Diag{"web1", false}}), "diag");
       }},
      {"logs",
       [](RelayedHost& h, int) {
         req::Logs l;
         l.host = "web1";
         l.file = h.there / "text";
         l.tail = 1;
         return within_a_minute(h.env.spawn(Request{l}), "logs");
       }},
  };
  int round = 0;
  for (const Kind& kind : kinds) {
    expect_served_afresh(h, kind, ++round);
    if (HasFatalFailure()) return;
  }
}

// When the whole path has gone silent, the fresh connect cannot get a banner either.
// The host answered moments before, so the hint does not send the user after another
// address or port; and the stalled connection is not handed out again once the path
// is back.
TEST(StalledPool, AWholePathGoneSilentEndsWithoutAskingForANewAddress) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  const std::string target = fmt::format("{}@{}:{}", kUser, h.relay.address(), h.relay.port());
  const std::vector<Kind> kinds = request_kinds(*sshd);
  int round = 0;
  for (const char* name : {"file read", "file ls", "job start", "remote forward"}) {
    SCOPED_TRACE(name);
    const Kind& kind = *std::find_if(kinds.begin(), kinds.end(),
                                     [&](const Kind& k) { return std::string(k.name) == name; });
    h.warm();
    h.events.skip();
    h.relay.pause();
    const Answer a = kind.run(h, ++round);
    h.relay.resume();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().code, ErrorCode::kTimeout) << a.error().message;
    EXPECT_EQ(a.error().message,
              fmt::format("connected to {} but no SSH banner within {}s", target, kLimitSecs));
    EXPECT_EQ(a.error().hint,
              "web1 answered at this address until its connection stalled just before: the host, "
              "its sshd or the network path to it is down or stalled now; retry in a while, or "
              "see what the connection does with `vorn host test web1`");
    const auto drops = h.events.named("conn_drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
  }
}

// A session open when the whole path is silent and the connect limit is longer than
// the open's own probe limit: the stalled connection is given up, the fresh connect
// cannot finish before that limit, and the answer says nothing was sent (never
// quoting the probe's script) and names a next step.
TEST(StalledPool, ASessionOpenOnASilentPathSaysNothingWasSent) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd, 60);
  h.warm();
  h.events.skip();
  h.relay.pause();
  OpenParams p;
  p.host = "web1";
  const Answer a = within_a_minute(h.env.spawn(Request{p}), "session open");
  h.relay.resume();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, ErrorCode::kTimeout) << a.error().message;
  EXPECT_EQ(a.error().message,
            "the connection to 'web1' did not open a channel before the time limit ran out; the "
            "command was not sent");
  EXPECT_EQ(a.error().hint,
            "the host or the network path to it is stalled or slow; retry, or see what the "
            "connection does with `vorn host test web1`");
  const auto drops = h.events.named("conn_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");
}

// `host test` while the whole path is silent, after a request has found the stall:
// its connect fails too, and its hint gives a next step other than `host test`.
TEST(StalledPool, HostTestOnASilentPathDoesNotSendTheUserBackToIt) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  const std::string target = fmt::format("{}@{}:{}", kUser, h.relay.address(), h.relay.port());
  h.warm();
  h.relay.pause();
  const Answer read =
      within_a_minute(h.env.spawn(Request{req::FileRead{"web1", h.there / "text"}}), "file read");
  ASSERT_FALSE(read.ok());
  const Answer tested = within_a_minute(h.env.spawn(Request{req::HostTest{"web1"}}), "host test");
  h.relay.resume();
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error().code, ErrorCode::kTimeout) << tested.error().message;
  EXPECT_EQ(tested.error().message,
            fmt::format("connected to {} but no SSH banner within {}s", target, kLimitSecs));
  EXPECT_EQ(tested.error().hint,
            "web1 answered at this address until its connection stalled just before: the host, "
            "its sshd or the network path to it is down or stalled now; retry in a while, or "
            "check the host from its console, or the path to it from another network");
}

// A copy whose connection goes silent while its file moves ends, once the server has
// said nothing for the connect limit, with the connection named as lost and the hint
// to run it again; the part file stays, the connection leaves the pool, and the rerun
// connects afresh and resumes.
TEST(StalledPool, ACopyStalledMidTransferEndsNamingTheLostConnection) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  RelayedHost h(*sshd);
  const std::string big = noise(24 * kMiB + 5);
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const std::string name = upload ? "uploaded" : "downloaded";
    const fs::path src = h.here.path() / "big";
    if (upload) {
      write_file(src, big);
    } else {
      h.there.put("big", big);
    }
    req::Copy c;
    c.srcs = {upload ? Endpoint{std::nullopt, src.string()} : Endpoint{"web1", h.there / "big"}};
    c.dst = upload ? Endpoint{"web1", h.there / name}
                   : Endpoint{std::nullopt, (h.here.path() / name).string()};
    const fs::path folder = upload ? fs::path(h.there.str()) : h.here.path();
    auto part_size = [&]() -> std::uintmax_t { return part_file_size(folder, name); };
    h.warm();
    h.events.skip();
    const int connections = h.relay.connections();
    std::future<Answer> copying = h.env.spawn(Request{c});
    // The file goes through a step at a time and is held once its part file has some of
    // it, so the stall comes while it is on its way, however fast the machine.
    ASSERT_TRUE(h.relay.advance_until(upload ? Relay::Way::kUp : Relay::Way::kDown, 256 * 1024,
                                      [&] { return part_size() >= 2 * kMiB; }))
        << "the copy never got going";
    h.relay.stall_current();
    h.relay.resume();  // ends the hold of advance_until: the stalled connection stays so
    const Answer failed = within_a_minute(std::move(copying), "the stalled copy");
    ASSERT_FALSE(failed.ok()) << "the copy was over before the stall";
    EXPECT_EQ(failed.error().code, ErrorCode::kConnect) << failed.error().message;
    EXPECT_NE(failed.error().message.find(fmt::format(
                  "the connection to web1 was lost (ssh: the connection stalled: nothing came "
                  "from the server for {}s)",
                  kLimitSecs)),
              std::string::npos)
        << failed.error().message;
    EXPECT_EQ(failed.error().hint,
              "check the host with `vorn host test web1`, then run the copy again (a file of 16 "
              "MiB or more resumes where it stopped)");
    EXPECT_GT(part_size(), 0u);
    const auto drops = h.events.named("conn_drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].find("reason")->as_string(), "stalled");

    const Answer again = within_a_minute(h.env.spawn(Request{c}), "the rerun");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->find("resumed")->as_u64(), 1u);
    EXPECT_EQ(h.relay.connections(), connections + 1);
  }
}

}  // namespace
}  // namespace vorn::test
