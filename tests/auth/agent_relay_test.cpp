#include "engine/auth/agent_relay.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "auth/test_agent.hpp"
#include "auth/tool.hpp"
#include "core/async/deadline_impl.hpp"
#include "engine/auth/agent_client.hpp"
#include "engine/keys/ssh_key.hpp"
#include "engine/keys/ssh_wire.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

std::string blob_of_pub(const std::filesystem::path& pub) {
  auto line = parse_public_key_line(test::read_file(pub));
  return line.ok() ? line->blob : std::string();
}

Result<std::vector<AgentIdentity>> start_relay(AgentRelay& relay) {
  asio::io_context io;
  std::optional<Result<std::vector<AgentIdentity>>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await relay.start()); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(AgentRelay, ShowsOneIdentityAtATimeAndSignsOnlyThatOne) {
  test::TempDir dir;
  test::TestAgent agent(dir.path());
  ASSERT_EQ(test::run_in(dir.path(),
                         "ssh-keygen -q -t ed25519 -N '' -C one -f one"
                         " && ssh-keygen -q -t ecdsa -N '' -C two -f two"
                         " && ssh-keygen -q -t ed25519 -N '' -f ca"
                         " && ssh-keygen -q -s ca -I id two.pub")
                .exit_code,
            0);
  ASSERT_TRUE(agent.add(dir / "one"));
  ASSERT_TRUE(agent.add(dir / "two"));  // adds the key and its certificate
  test::ScopedEnv env("SSH_AUTH_SOCK", agent.socket().c_str());

  AgentRelay relay;
  auto listed = start_relay(relay);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  AgentConnection library = AgentConnection::adopt(relay.take_library_fd());
  EXPECT_EQ(relay.take_library_fd(), -1);

  const std::string one = blob_of_pub(dir / "one.pub");
  const std::string two = blob_of_pub(dir / "two.pub");
  for (std::size_t i = 0; i < listed->size(); ++i) {
    relay.show(i);
    auto answer = library.request(agent_request_identities());
    ASSERT_TRUE(answer.ok());
    auto shown = parse_identities_answer(*answer);
    ASSERT_TRUE(shown.has_value());
    ASSERT_EQ(shown->size(), 1u);
    // The certificate entry shows as the plain key it certifies.
    const std::string& want = (*listed)[i].blob == one ? one : two;
    EXPECT_EQ((*shown)[0].blob, want);

    auto sig = library.request(agent_sign_request(want, "session data", 0));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(static_cast<std::uint8_t>((*sig)[0]), agent_msg::kSignResponse) << i;
    const std::string& other = want == one ? two : one;
    auto refused = library.request(agent_sign_request(other, "session data", 0));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(*refused, agent_failure());
  }
}

// The connection's time limit cancels the wait for the agent: a socket that
// stays busy must not hold the authentication past it, whichever agent it is.
// The relay lives on until the wait has ended, so only the deadline's
// cancellation can have ended the open; were it lost, the wait would go on
// for as long as the socket stays busy, here until the generous guard below.
TEST(AgentRelay, CancelledWhileTheAgentIsBusy) {
  for (const char* env_name : {"SSH_AUTH_SOCK", kPageantSocketEnv}) {
    test::TempDir dir;
    test::BusySocket busy((dir / "busy.sock").string());
    test::ScopedEnv a("SSH_AUTH_SOCK", nullptr);
    test::ScopedEnv b(kPageantSocketEnv, nullptr);
    test::ScopedEnv env(env_name, busy.path().c_str());
    std::optional<bool> finished_in_time;
    std::string thrown;
    {
      asio::io_context io;
      AgentRelay relay;  // ended first: its thread may still post into `io`
      auto task = [&]() -> asio::awaitable<void> {
        auto op = relay.start();
        auto r = co_await with_deadline(
            std::move(op), std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        finished_in_time = r.has_value();
      };
      asio::co_spawn(io, task, [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          thrown = x.what();
        }
      });
      io.run_for(std::chrono::seconds(60));
      ASSERT_TRUE(io.stopped()) << env_name << ": the wait outlived its deadline by a minute";
    }  // the relay's thread has ended
    EXPECT_EQ(thrown, "") << env_name;
    EXPECT_EQ(finished_in_time, false) << env_name;
  }
}

// A cancellation that arrives after the agent answered the listing, before
// the waiting coroutine resumed: the coroutine still gets the listing and
// hands the library its end, whose blocking reads have no time limit. The
// relay must then close its end rather than stop answering while it stays
// open, or the library would wait for an answer for ever.
TEST(AgentRelay, CancelledAfterTheListingLeavesNoSilentSocket) {
  test::TempDir dir;
  test::TestAgent agent(dir.path());
  ASSERT_EQ(test::run_in(dir.path(), "ssh-keygen -q -t ed25519 -N '' -f k").exit_code, 0);
  ASSERT_TRUE(agent.add(dir / "k"));
  test::ScopedEnv env("SSH_AUTH_SOCK", agent.socket().c_str());
  const std::string blob = blob_of_pub(dir / "k.pub");

  AgentRelay relay;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::vector<std::string> failures;
  auto task = [&]() -> asio::awaitable<void> {
    auto listed = co_await relay.start();
    if (!listed.ok()) co_return;  // cancelled before the listing: nothing handed out
    AgentConnection library = AgentConnection::adopt(relay.take_library_fd());
    for (const auto& request :
         {agent_request_identities(), agent_sign_request(blob, "session data", 0)}) {
      auto answer = library.request(request);
      if (!answer.ok()) failures.push_back(answer.error().message);
    }
  };
  asio::co_spawn(io, task, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();  // the coroutine now waits for the relay's thread
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // which has listed by now
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  for (const auto& f : failures) EXPECT_NE(f, "agent did not answer in time");
}

TEST(AgentRelay, NoAgent) {
  test::TempDir dir;
  test::ScopedEnv a("SSH_AUTH_SOCK", nullptr);
  test::ScopedEnv b(kPageantSocketEnv, nullptr);
  AgentRelay relay;
  EXPECT_FALSE(start_relay(relay).ok());
}

// An agent that takes one connection and answers nothing until it hangs up (one
// that is slow, or waits for its user to confirm).
class SilentAgent {
 public:
  explicit SilentAgent(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
  }
  ~SilentAgent() {
    hang_up();
    if (listener_ >= 0) ::close(listener_);
  }
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

  const std::string& path() const { return path_; }
  /// Waits for the relay to connect.
  void take() { conn_ = ::accept(listener_, nullptr, nullptr); }
  void hang_up() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

// The owner stops its io_context and destroys it while an answer of the relay's
// threads is still on its way (a daemon stopped during a login): the answer must
// not be posted into the freed context, so the destruction waits for it, and the
// caller, never resumed, goes with the context. Both threads: the one that lists
// the agent's identities (the agent hangs up late) and the one that runs the
// library's calls (the call ends late).
TEST(AgentRelay, AContextStoppedDuringTheWaitGoesOnceTheAnswerIsHandedBack) {
  for (const bool listing : {true, false}) {
    test::TempDir dir;
    SilentAgent agent((dir / "agent.sock").string());
    test::ScopedEnv a("SSH_AUTH_SOCK", agent.path().c_str());
    test::ScopedEnv b(kPageantSocketEnv, nullptr);
    std::promise<void> called;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> resumed{false};
    AgentRelay relay;  // ended after the context: it joins its threads
    auto io = std::make_unique<asio::io_context>();
    auto task = [&]() -> asio::awaitable<void> {
      if (listing) {
        auto starting = relay.start();
        (void)co_await std::move(starting);
      } else {
        auto calling = relay.call([&called, released] {
          called.set_value();
          released.wait();
          return 0;
        });
        (void)co_await std::move(calling);
      }
      resumed = true;
    };
    asio::co_spawn(asio::make_strand(*io), task, asio::detached);
    std::thread worker([&io] { io->run(); });
    if (listing) {
      agent.take();  // the relay's thread now waits for the listing
    } else {
      called.get_future().wait();
    }
    io->stop();
    worker.join();
    // The answer comes once the destruction has begun.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      agent.hang_up();
      release.set_value();
    });
    io.reset();
    late.join();
    EXPECT_FALSE(resumed) << (listing ? "listing" : "call");
  }
}

}  // namespace
}  // namespace vorn
