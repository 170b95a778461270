// Agent authentication: the agent's identities offered one at a time through
// the relay socket, within the authentication's budget of public-key offers.

#include <unistd.h>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "engine/auth/agent_relay.hpp"
#include "engine/auth/auth_session.hpp"
#include "engine/auth/auth_steps.hpp"

namespace vorn {
namespace {

/// Identities offered at most, whatever the agent holds.
constexpr std::size_t kMaxAgentKeys = 6;

// drive_auth_call for calls that may sign: each try runs on the relay's own
// thread, since the library waits for the agent's answer inside it.
asio::awaitable<Result<int>> drive_agent_call(AuthSession& s, AgentRelay& relay,
                                              const std::function<int()>& call) {
  for (;;) {
    // The relay hears only of a cancellation that comes while a call runs.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return cancelled_error();
    }
    if (s.lend) s.lend(true);
    const int rc = co_await relay.call(call);
    if (s.lend) s.lend(false);
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    if (ssh_get_status(s.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) co_return s.library_error();
    VORN_CO_TRY(co_await s.wait());
  }
}

}  // namespace

asio::awaitable<bool> agent_auth(AuthSession& s, const std::string& user, AuthProgress& progress,
                                 OfferBudget& budget) {
  AgentRelay relay;
  auto listed = co_await relay.start();
  if (!listed.ok() || listed->empty()) co_return false;
  const int fd = relay.take_library_fd();
  if (ssh_set_agent_socket(s.session, fd) != SSH_OK) {
    ::close(fd);
    co_return false;
  }

  const std::size_t count = listed->size();
  std::size_t offered = 0;
  bool accepted = false;
  bool capped = false;
  for (; offered < count; ++offered) {
    if (offered == kMaxAgentKeys || !budget.may_offer(progress)) {
      capped = progress.allows(MethodKind::kPublicKey);
      break;
    }
    relay.show(offered);
    progress.tried.push_back("publickey(agent)");
    budget.count();
    const std::function<int()> call = [&] { return ssh_userauth_agent(s.session, user.c_str()); };
    auto rc = co_await drive_agent_call(s, relay, call);
    if (!rc.ok() || *rc == SSH_AUTH_ERROR) break;
    if (*rc == SSH_AUTH_SUCCESS) {
      accepted = true;
      break;
    }
    note_refusal(progress, s.session, *rc);
    if (!progress.allows(MethodKind::kPublicKey)) break;
  }
  if (capped) {
    progress.notes.push_back(fmt::format(
        "ssh-agent holds {} keys, only the first {} were offered (servers disconnect after too "
        "many); configure the right one with `--key`",
        count, offered));
  }
  co_return accepted;
}

}  // namespace vorn
