#include "engine/auth/agent_relay.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/context_hold_impl.hpp"
#include "engine/auth/agent_client.hpp"
#include "engine/keys/ssh_wire.hpp"

namespace vorn {

struct AgentRelay::State {
  int relay_fd = -1;    // our end, served by the thread
  int library_fd = -1;  // the end the library gets
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> shown{0};

  std::mutex mutex;  // guards `agent` between the thread and the destructor
  std::optional<AgentConnection> agent;

  // Written by the thread before it serves; read only afterwards.
  std::vector<AgentIdentity> identities;
  std::vector<std::string> plain_blobs;  // what each identity is shown as

  ~State() {
    if (relay_fd >= 0) ::close(relay_fd);
    if (library_fd >= 0) ::close(library_fd);
  }

  // Ends an open or a request in progress (the caller gave up). Our end of
  // the socket pair is shut too: the library's blocking reads have no time
  // limit, so its end must see the relay go, never a relay gone silent.
  void cancel() {
    stop = true;
    if (relay_fd >= 0) ::shutdown(relay_fd, SHUT_RDWR);
    std::lock_guard lock(mutex);
    if (agent) agent->shutdown();
  }

  Result<std::vector<AgentIdentity>> open_and_list() {
    {
      AgentConnection conn = open_agent(&stop);
      std::lock_guard lock(mutex);
      agent.emplace(std::move(conn));
      if (stop) agent->shutdown();
    }
    VORN_ASSIGN(auto ids, agent->list_identities());
    for (const auto& id : ids) {
      // A certificate entry is offered as the key it certifies.
      plain_blobs.push_back(certified_key_blob(id.blob).value_or(id.blob));
    }
    identities = ids;
    return ids;
  }

  bool read_frame(std::string& out) {
    char head[4];
    if (!read_exact(head, sizeof head)) return false;
    const std::uint32_t size = *WireReader(std::string_view(head, sizeof head)).u32();
    if (size == 0 || size > kMaxAgentMessage) return false;
    out.assign(size, '\0');
    return read_exact(out.data(), size);
  }

  bool read_exact(char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(relay_fd, out + got, size - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  bool write_frame(std::string_view message) {
    const std::string frame = WireWriter().string(message).take();
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t n = ::send(relay_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  std::string answer(std::string_view request) {
    WireReader r(request);
    const auto type = r.u8();
    const std::size_t index = shown.load();
    if (!type || index >= identities.size()) return agent_failure();
    if (*type == agent_msg::kRequestIdentities) {
      return identities_answer({{plain_blobs[index], identities[index].comment}});
    }
    if (*type == agent_msg::kSignRequest) {
      auto blob = r.string();
      auto data = r.string();
      auto flags = r.u32();
      // Only the identity on show may be used, and the agent knows it by its
      // own blob (a certificate's, when it listed one).
      if (!flags || *blob != plain_blobs[index]) return agent_failure();
      auto reply = agent->request(agent_sign_request(identities[index].blob, *data, *flags));
      return reply.ok() ? std::move(*reply) : agent_failure();
    }
    return agent_failure();
  }

  void serve() {
    std::string request;
    while (!stop.load() && read_frame(request)) {
      if (!write_frame(answer(request))) break;
    }
    ::shutdown(relay_fd, SHUT_RDWR);  // the library reads end of file, never waits
  }
};

AgentRelay::AgentRelay() : state_(std::make_shared<State>()) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    state_->relay_fd = fds[0];
    state_->library_fd = fds[1];
  }
}

AgentRelay::~AgentRelay() {
  state_->cancel();
  if (caller_.joinable()) caller_.join();
  if (thread_.joinable()) thread_.join();
}

// Not a coroutine: the awaitable comes straight from async_initiate (g++ 12
// destroyed lambda temporaries twice inside a co_await full-expression).
//
// The answers come from threads of the relay's own, and the caller's io_context
// may be stopped and destroyed while one is still on its way (a daemon's stop in
// the middle of a login): each goes back in a HandBack made on the caller's side,
// which that destruction waits for.
asio::awaitable<Result<std::vector<AgentIdentity>>> AgentRelay::start() {
  using Listing = Result<std::vector<AgentIdentity>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Listing)>(
      [this, state = state_](auto handler) {
        // Cancelling the wait (the connection's time limit) ends the agent's
        // open or answer at once; the listing then fails.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([state](asio::cancellation_type) { state->cancel(); });
        auto finish = [](auto back, Listing listing) {
          std::move(back).complete([listing = std::move(listing)](auto&& handler) mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(listing));
          });
        };
        HandBack<decltype(handler)> back(std::move(handler));
        if (state->relay_fd < 0) {
          finish(std::move(back), Listing(Error::io("agent relay: socketpair failed")));
          return;
        }
        thread_ = std::thread([state, finish, back = std::move(back)]() mutable {
          Listing listing = state->open_and_list();
          const bool serve = listing.ok();
          finish(std::move(back), std::move(listing));
          if (serve) state->serve();
        });
      },
      asio::use_awaitable);
}

// Not a coroutine, for the same reason as `start`.
asio::awaitable<int> AgentRelay::call(std::function<int()> fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [this, state = state_, fn = std::move(fn)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([state](asio::cancellation_type) { state->cancel(); });
        // The previous call has handed its answer back already: this join is short.
        if (caller_.joinable()) caller_.join();
        HandBack<decltype(handler)> back(std::move(handler));
        caller_ = std::thread([fn = std::move(fn), back = std::move(back)]() mutable {
          const int rc = fn();
          std::move(back).complete([rc](auto&& handler) {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(rc);
          });
        });
      },
      asio::use_awaitable);
}

int AgentRelay::take_library_fd() {
  const int fd = state_->library_fd;
  state_->library_fd = -1;
  return fd;
}

void AgentRelay::show(std::size_t index) { state_->shown = index; }

}  // namespace vorn
