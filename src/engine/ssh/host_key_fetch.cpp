#include "engine/ssh/host_key_fetch.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/deadline_impl.hpp"
#include "engine/ssh/algorithms.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/connection_actor_run_impl.hpp"
#include "engine/ssh/diagnosis.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/transport.hpp"

namespace vorn {
namespace {

asio::awaitable<Result<int>> probe(const Host& host, PooledConn jump,
                                   std::shared_ptr<const SshClientConfig> config,
                                   std::shared_ptr<HostKeyVerifier> verifier) {
  auto ex = co_await asio::this_coro::executor;
  VORN_CO_ASSIGN(Transport transport, co_await connect_transport(host, jump, false));
  VORN_CO_ASSIGN(auto session,
                 SshSession::create(ex, std::move(transport.fd), *config, host.host, host.port,
                                    host.user, std::move(transport.keeper)));
  auto work = [session, verifier]() -> asio::awaitable<Result<int>> {
    SshSession& s = *session;
    int rc = co_await s.handshake(nullptr);
    if (rc != SSH_OK) co_return ssh_error_to_error(s.library_error());
    // libssh shows the key once the key exchange is complete; the probe
    // handler captures it and refuses, which ends the attempt.
    if (auto key = public_key_from_blob(s.server_key_blob())) verifier->verify_server_key(*key);
    s.shut_down(std::nullopt);
    co_return 0;
  };
  co_return co_await on_strand<Result<int>>(*session, work);
}

}  // namespace

asio::awaitable<Result<PublicKey>> fetch_host_key(PooledConn jump, LocalContext& context,
                                                  const Host& host) {
  // Reads the host's known_hosts files: blocking work.
  auto settle = [&] { return attempt_settings(context, host, true, true); };
  VORN_CO_ASSIGN(AttemptSettings settings, co_await run_blocking(settle));
  auto attempt = probe(host, jump, settings.client_config, settings.verifier);
  auto ended =
      co_await with_deadline(std::move(attempt), std::chrono::steady_clock::now() +
                                                     std::chrono::seconds(settings.limit_secs));
  if (auto key = settings.verifier->presented_key->get()) co_return *key;
  if (ended && !ended->ok()) co_return std::move(*ended).error();
  co_return make_error(ErrorCode::kConnect, "{}:{} did not present a host key", host.host,
                       host.port);
}

}  // namespace vorn
