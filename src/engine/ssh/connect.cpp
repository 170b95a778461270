#include "engine/ssh/connect.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/race_impl.hpp"
#include "engine/auth/auth_session.hpp"
#include "engine/ssh/algorithms.hpp"
#include "engine/ssh/authenticate.hpp"
#include "engine/ssh/connection_actor_run_impl.hpp"
#include "engine/ssh/diagnosis.hpp"
#include "engine/ssh/forwarded.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/transport.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// How long a failed handshake through a ProxyCommand waits for the rest of
// what the command printed (its standard error closes when it exits).
constexpr std::chrono::milliseconds kProxyOutputWait{300};

// What the transport and handshake phase learns on its way, read by the
// diagnosis once the phase has ended (the phase has finished by then).
struct AttemptFacts {
  std::optional<std::string> first_bytes;  // present once direct TCP was accepted
  std::shared_ptr<ProxyOutput> proxy_output;
  std::shared_ptr<HostKeyVerifier> verifier;  // once the settings were read
};

struct Handshaken {
  std::shared_ptr<SshSession> session;
  std::string key_blob;
};

// The attempt's settings (read on the blocking pool: known_hosts files) and its
// transport. With `overlap` a direct TCP connection is made while the settings
// are read: both wait on other parties (the disk, the server's accept), and
// neither depends on the other. Otherwise the transport starts only once the
// settings are good: a jump channel or a ProxyCommand, and any connection for a
// host whose algorithm settings are refused, leave nothing behind. Settings that
// fail win over whatever the connection did meanwhile. The settings' verifier
// goes to `facts` as soon as they are read.
asio::awaitable<Result<std::pair<AttemptSettings, Transport>>> settings_and_transport(
    const Host& host, PooledConn jump, bool overlap,
    std::function<Result<AttemptSettings>()> settle, std::shared_ptr<AttemptFacts> facts,
    std::function<void()> before_connect_check) {
  if (!overlap) {
    VORN_CO_ASSIGN(AttemptSettings settings, co_await run_blocking(settle));
    facts->verifier = settings.verifier;
    VORN_CO_ASSIGN(Transport transport,
                   co_await connect_transport(host, jump, true, before_connect_check));
    co_return std::make_pair(std::move(settings), std::move(transport));
  }
  auto reading = run_blocking(settle);
  auto opening = connect_transport(host, nullptr, true, before_connect_check);
  auto both = join_all(std::move(reading), std::move(opening));
  auto [settings, transport] = co_await std::move(both);
  if (!settings.ok()) co_return std::move(settings).error();
  facts->verifier = settings->verifier;
  if (!transport.ok()) co_return std::move(transport).error();
  co_return std::make_pair(std::move(settings).value(), std::move(transport).value());
}

// Opens the transport (reading the settings meanwhile), runs the handshake and
// checks the host key.
asio::awaitable<Result<Handshaken>> transport_and_handshake(
    const Host& host, PooledConn jump, bool overlap,
    std::function<Result<AttemptSettings>()> settle, std::shared_ptr<AttemptFacts> facts,
    std::function<void()> before_step, std::function<void()> before_connect_check) {
  auto ex = co_await asio::this_coro::executor;
  VORN_CO_ASSIGN(auto ready, co_await settings_and_transport(host, jump, overlap, std::move(settle),
                                                             facts, std::move(before_connect_check)));
  std::shared_ptr<const SshClientConfig> config = ready.first.client_config;
  std::shared_ptr<HostKeyVerifier> verifier = ready.first.verifier;
  Transport transport = std::move(ready.second);
  const bool direct = transport.direct;
  if (direct) {
    facts->first_bytes = std::string();
  } else {
    facts->proxy_output = transport.output;
  }
  VORN_CO_ASSIGN(auto session,
                 SshSession::create(ex, std::move(transport.fd), *config, host.host, host.port,
                                    host.user, std::move(transport.keeper)));
  auto work = [session, verifier, facts, direct, &host, jump_given = jump != nullptr,
               &before_step]() -> asio::awaitable<Result<Handshaken>> {
    SshSession& s = *session;
    std::string* first = nullptr;
    std::function<void()> hook;
    if (direct) {
      first = &*facts->first_bytes;
      hook = before_step;
    }
    int rc = co_await s.handshake(first, std::move(hook));
    if (rc != SSH_OK) {
      if (s.close_reason()) co_return *s.close_reason();
      SshLibraryError e = s.library_error();
      if (direct) co_return handshake_diagnosis(e, facts->first_bytes);
      std::string printed;
      if (facts->proxy_output) {
        // A ProxyCommand that fails prints its reason and exits: its standard
        // output ends the handshake while that reason may still be in the pipe.
        co_await facts->proxy_output->wait_finished(kProxyOutputWait);
        printed = facts->proxy_output->last_output();
      }
      co_return proxy_handshake_error(e, host, jump_given, printed);
    }
    Handshaken done{session, s.server_key_blob()};
    co_return done;
  };
  VORN_CO_ASSIGN(Handshaken handshaken, co_await on_strand<Result<Handshaken>>(*session, work));
  // The check reads known_hosts files (and may append to the own one under its
  // lock): blocking work, kept off the strand and the workers.
  auto verify = [verifier, &handshaken] {
    auto key = public_key_from_blob(handshaken.key_blob);
    return key && verifier->verify_server_key(*key);
  };
  if (!co_await run_blocking(verify)) {
    auto refuse = [session]() -> asio::awaitable<int> {
      session->shut_down(std::nullopt);
      co_return 0;
    };
    co_await on_strand<int>(*session, refuse);
    co_return Error(ErrorCode::kConnect, "ssh: the server's host key was refused");
  }
  co_return handshaken;
}

AuthSession make_auth_session(SshSession& s) {
  AuthSession a;
  a.session = s.raw();
  a.wait = [&s]() -> asio::awaitable<Result<void>> {
    std::uint64_t seen = s.progress_generation();
    s.after_call();
    if (s.closed()) co_return s.failure();
    VORN_CO_TRY(co_await s.wait_progress(seen));
    if (s.closed()) co_return s.failure();
    co_return ok_result();
  };
  a.library_error = [&s]() { return s.failure(); };
  a.lend = [&s](bool lent) { s.set_lent(lent); };
  return a;
}

}  // namespace

Result<AttemptSettings> attempt_settings(const LocalContext& context, const Host& host, bool strict,
                                         bool probe_only) {
  const Config& config = context.config;
  const std::string key_name = host.host_key_alias.value_or(host.host);
  KnownHosts known_hosts(context.home.known_hosts_path(), host.known_hosts_files,
                         config.use_system_known_hosts);
  std::vector<std::string> recorded = known_hosts.recorded_key_algorithms(key_name, host.port);
  auto verifier = std::make_shared<HostKeyVerifier>(
      HostKeyVerifier{key_name, host.port, std::move(known_hosts), strict, probe_only});
  bool compression = host.compression.value_or(config.compression);
  VORN_ASSIGN(auto preferences, build_client_config(host, recorded, compression));
  return AttemptSettings{std::move(verifier), base_client_config(config, std::move(preferences)),
                         connect_limit_secs(config)};
}

std::uint64_t connect_limit_secs(const Config& config) {
  return std::clamp<std::uint64_t>(config.connect_timeout_secs, 1, kLongestConnectSecs);
}

std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

asio::awaitable<Result<std::shared_ptr<SshConn>>> connect_host(LocalContext& context,
                                                               const Host& host, PooledConn jump) {
  const Clock::time_point start = Clock::now();
  const Config& config = context.config;
  auto routes = std::make_shared<RemoteRoutes>();
  auto route_stats = std::make_shared<RouteStatsTable>();

  const bool strict = strict_policy(host.host_key_policy, config.host_key_policy);
  std::function<Result<AttemptSettings>()> settle = [&context, &host, strict] {
    return attempt_settings(context, host, strict, false);
  };
  // As attempt_settings gives it: the limit is known before the settings are read.
  const std::uint64_t limit_secs = connect_limit_secs(config);
  // The host's own algorithm settings are checked here (no file read): a host
  // whose settings are refused gets no connection at all.
  const bool compression = host.compression.value_or(config.compression);
  const bool overlap =
      !jump && !host.proxy_command && build_client_config(host, {}, compression).ok();
  auto facts = std::make_shared<AttemptFacts>();
  auto phase = transport_and_handshake(host, jump, overlap, std::move(settle), facts,
                                       context.before_handshake_step,
                                       context.before_connect_check);
  auto handshaken =
      co_await with_deadline(std::move(phase), start + std::chrono::seconds(limit_secs));

  if (handshaken && !handshaken->ok() && !facts->verifier) {
    co_return std::move(*handshaken).error();  // the settings were refused
  }
  std::shared_ptr<HostKeyVerifier> verifier = facts->verifier;
  if (!handshaken || !handshaken->ok()) {
    ConnectFacts f;
    f.host = &host;
    f.limit_secs = limit_secs;
    f.jump_given = jump != nullptr;
    f.first_bytes = facts->first_bytes;
    if (verifier) f.outcome = verifier->outcome->get();
    if (facts->proxy_output) f.proxy_output = facts->proxy_output->last_output();
    if (f.first_bytes && f.first_bytes->empty()) {
      f.proxy_seen = co_await local_proxy_seen(context.proxy_probe_address, host.port);
    }
    if (!handshaken) co_return timeout_diagnosis(f);
    co_return attempt_error(std::move(*handshaken).error(), f);
  }
  Handshaken hs = std::move(*handshaken).value();
  std::shared_ptr<SshSession> session = hs.session;

  const Clock::time_point auth_start = Clock::now();
  auto auth_work = [&context, &host, session]() -> asio::awaitable<Result<std::string>> {
    AuthSession a = make_auth_session(*session);
    auto label = co_await authenticate(context, host, a);
    co_return label;
  };
  auto auth_phase = on_strand<Result<std::string>>(*session, auth_work);
  auto label = co_await with_deadline(std::move(auth_phase),
                                      auth_start + std::chrono::seconds(2 * limit_secs));
  if (!label) {
    co_return make_error(ErrorCode::kTimeout, "authentication to {} timed out", target_text(host));
  }
  if (!label->ok()) co_return std::move(*label).error();

  auto conn = std::make_shared<SshConn>();
  conn->created = Clock::now();
  conn->connect_ms = whole_ms(start, Clock::now());
  conn->auth_ms = whole_ms(auth_start, Clock::now());
  conn->set_last_used(Clock::now());
  conn->alias = host.alias;
  conn->auth = std::move(*label).value();
  conn->host_key_outcome = verifier->outcome->get();
  conn->client = session;
  conn->remote_routes = routes;
  conn->route_stats = route_stats;
  conn->jump = jump;
  conn->stall_limit = std::chrono::seconds(limit_secs);
  auto serve = [session, &conn, &hs]() -> asio::awaitable<int> {
    if (char* b = ssh_get_issue_banner(session->raw())) {
      conn->banner = std::string(b);
      ssh_string_free_char(b);
    }
    install_forwarded_handler(*session, conn->remote_routes, conn->route_stats);
    session->start_serving(hs.key_blob);
    co_return 0;
  };
  co_await on_strand<int>(*session, serve);
  co_return conn;
}

}  // namespace vorn
