#include "engine/ssh/pool.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/event_log.hpp"
#include "core/unicode.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/connect_event.hpp"
#include "engine/ssh/local_context.hpp"
#include "store/host_rules.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// How long after a stall a failed connect is told that the host answered until then.
constexpr std::chrono::minutes kStallRecent{10};

std::uint64_t whole_secs(Clock::duration d) {
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The jump hosts of a `jump` text: pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> jump_list(const std::optional<std::string>& jump) {
  std::vector<std::string> out;
  if (!jump) return out;
  std::string_view rest = *jump;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Host connection_settings(const Host& host) {
  Host h = host;
  h.tags.clear();
  h.note.reset();
  h.encoding.reset();
  h.facts.reset();
  h.expires.reset();
  return h;
}

json::Value pool_conn_drop_fields(const SshConn& conn, std::string_view reason) {
  json::Object o;
  o.insert("host", json::Value(conn.alias));
  o.insert("reason", json::Value(reason));
  o.insert("age_secs", json::Value(whole_secs(Clock::now() - conn.created)));
  o.insert("idle_secs", json::Value(whole_secs(conn.idle_duration())));
  return json::Value(std::move(o));
}

std::string_view ended_reason(const SshConn& conn) {
  if (conn.given_up()) return "stalled";
  if (conn.keepalive_lost()) return "keepalive";
  return "closed";
}

void record_conn_drop(SshConn& conn, std::string_view reason) {
  if (conn.drop_recorded.exchange(true)) return;
  append_event("conn_drop", pool_conn_drop_fields(conn, reason));
}

void note_chain_drop(SshConn& dropped) { record_conn_drop(dropped, ended_reason(dropped)); }

void PoolSlot::set_entry(Entry e) {
  std::weak_ptr<SshConn> conn = e.conn;
  entry_ = std::move(e);
  std::lock_guard lock(listed_mutex_);
  listed_ = std::move(conn);
}

std::optional<PoolSlot::Entry> PoolSlot::take_entry() {
  std::optional<Entry> out = std::move(entry_);
  entry_.reset();
  std::lock_guard lock(listed_mutex_);
  listed_.reset();
  return out;
}

PooledConn PoolSlot::listed() const {
  std::lock_guard lock(listed_mutex_);
  return listed_.lock();
}

PooledConn drop_pool_entry(PoolSlot& slot, std::string_view reason) {
  std::optional<PoolSlot::Entry> taken = slot.take_entry();
  if (!taken) return nullptr;
  PooledConn conn = std::move(taken->conn);
  if (reason == "stalled") slot.stalled_at = Clock::now();
  record_conn_drop(*conn, reason);
  return conn;
}

Pool::Pool(std::shared_ptr<LocalContext> context) : context_(std::move(context)) {}

std::shared_ptr<PoolSlot> Pool::slot(const std::string& key) {
  std::lock_guard lock(slots_mutex_);
  auto& s = slots_[key];
  if (!s) s = std::make_shared<PoolSlot>();
  return s;
}

std::vector<std::shared_ptr<PoolSlot>> Pool::snapshot() {
  std::lock_guard lock(slots_mutex_);
  std::vector<std::shared_ptr<PoolSlot>> out;
  for (const auto& [key, s] : slots_) out.push_back(s);
  return out;
}

asio::awaitable<Result<PooledConn>> Pool::get(std::string alias, ConnectHints hints) {
  const Clock::time_point since = Clock::now();
  std::vector<std::string> visited;
  std::optional<Host> resolved;
  VORN_CO_ASSIGN(PooledConn conn, co_await pooled_connect(alias, std::move(visited), std::nullopt,
                                                          std::move(resolved), hints, since));
  co_await run_deferred(alias, conn);
  co_return conn;
}

asio::awaitable<Result<PooledConn>> Pool::get(const Host& host,
                                              std::optional<Clock::time_point> asked_at) {
  const Clock::time_point since = asked_at.value_or(Clock::now());
  std::vector<std::string> visited;
  std::optional<Host> resolved(host);
  std::string alias = host.alias;
  VORN_CO_ASSIGN(PooledConn conn,
                 co_await pooled_connect(alias, std::move(visited), std::nullopt,
                                         std::move(resolved), ConnectHints::kRequest, since));
  co_await run_deferred(alias, conn);
  co_return conn;
}

asio::awaitable<void> Pool::run_deferred(const std::string& alias, const PooledConn& conn) {
  std::vector<ConnTask> tasks;
  {
    std::lock_guard lock(deferred_mutex_);
    auto it = deferred_.find(alias);
    if (it == deferred_.end()) co_return;
    tasks = std::move(it->second);
    deferred_.erase(it);
  }
  for (ConnTask& task : tasks) co_await task(conn);
}

asio::awaitable<Result<PooledConn>> Pool::connect_via_jump(const Host& host) {
  std::vector<std::string> visited{host.alias};
  co_return co_await jump_step(host, visited, Clock::now());
}

asio::awaitable<Result<PooledConn>> Pool::jump_step(const Host& host,
                                                    const std::vector<std::string>& visited,
                                                    Clock::time_point since) {
  std::vector<std::string> hops = jump_list(host.jump);
  if (hops.empty()) co_return PooledConn();
  std::string hop = hops.back();
  std::optional<std::string> via;
  if (hops.size() > 1) {
    std::string joined;
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
      if (i) joined += ',';
      joined += hops[i];
    }
    via = std::move(joined);
  }
  std::optional<Host> unresolved;
  auto r = co_await pooled_connect(hop, visited, via, std::move(unresolved), ConnectHints::kRequest,
                                   since);
  if (r.ok()) co_return r;
  Error e = std::move(r).error();
  if (e.message.rfind("jump host", 0) != 0) {
    e.message = fmt::format("jump host '{}': {}", hop, e.message);
  }
  co_return e;
}

asio::awaitable<Result<PooledConn>> Pool::pooled_connect(
    std::string alias, std::vector<std::string> visited, std::optional<std::string> via,
    std::optional<Host> resolved, ConnectHints hints, Clock::time_point since) {
  if (std::find(visited.begin(), visited.end(), alias) != visited.end()) {
    std::string path;
    for (const auto& v : visited) path += v + " -> ";
    path += alias;
    co_return make_error(ErrorCode::kUsage, "jump host cycle: {}", path)
        .with_hint(fmt::format(
            "fix the jump settings: `vorn host edit {} --no-jump` or point it at another host",
            visited.front()));
  }
  DataHome home = context_->home;
  if (!resolved) {
    auto resolve = [&home, &alias]() { return HostStore(home).resolve(alias); };
    VORN_CO_ASSIGN(auto found, co_await run_blocking(resolve));
    resolved = std::move(found);
  }
  Host host = std::move(*resolved);
  VORN_CO_TRY(ensure_supported_config(host));
  if (via) host.jump = *via;
  visited.push_back(alias);
  VORN_CO_ASSIGN(PooledConn jump, co_await jump_step(host, visited, since));

  std::string key = via ? alias + std::string(1, '\0') + "via " + *via : alias;
  std::shared_ptr<PoolSlot> s = slot(key);
  VORN_CO_ASSIGN(auto guard, co_await s->lock.lock());
  Host settings = connection_settings(host);
  if (const auto& entry = s->entry(); entry && !entry->conn->is_closed() &&
                                      !entry->conn->given_up() && entry->settings == settings &&
                                      entry->conn->jump == jump) {
    entry->conn->touch();
    co_return entry->conn;
  }
  // The notes are this get's own: its caller reads the hints.
  auto noted = [&](Error e) {
    if (s->stalled_at && Clock::now() - *s->stalled_at < kStallRecent) {
      return add_stalled_note(std::move(e), host, hints);
    }
    return add_last_success_note(std::move(e), host, now_instant());
  };
  // A get whose request was already waiting while a connect of its slot failed (for
  // the slot's lock, or for its turn on the host) takes that failure as its own:
  // requests to a host that does not answer cost one connect limit together, not one
  // each after another. A request that comes after the failure tries again.
  if (const auto& failed = s->last_failure;
      failed && failed->ended_at > since && failed->settings == settings && failed->jump == jump) {
    co_return noted(failed->error);
  }
  // A connection given up as stalled is replaced too, when its drop has not come yet.
  const bool replaced =
      s->entry().has_value() || s->stalled_at.has_value() || std::exchange(s->lost_entry, false);
  if (s->entry() && s->entry()->conn->given_up()) {
    PooledConn dropped = drop_pool_entry(*s, "stalled");
    co_await dropped->disconnect();
  } else if (s->entry() && s->entry()->conn->is_closed()) {
    // Ended on its own (the server closed it, the keepalive gave it up): whichever of
    // this get and the housekeeping finds it first takes it out, with its one event.
    // Further connections still in use behind it live on with their holders.
    (void)drop_pool_entry(*s, ended_reason(*s->entry()->conn));
  } else {
    (void)s->take_entry();
  }

  Clock::time_point start = Clock::now();
  auto result = co_await connect_host(*context_, host, jump);
  append_event(
      "connect",
      connect_event_fields(alias, via, host, replaced, result.ok() ? result->get() : nullptr,
                           result.ok() ? nullptr : &result.error(), whole_ms(start, Clock::now())));
  if (!result.ok()) {
    // An attempt its caller gave up on (its time limit, its client gone) says
    // nothing of the host: whoever waits behind it tries for itself.
    if (!co_await cancellation_requested()) {
      s->last_failure = PoolSlot::Failure{Clock::now(), settings, jump, result.error()};
    }
    co_return noted(std::move(result).error());
  }
  s->last_failure.reset();
  s->stalled_at.reset();

  PooledConn conn = std::move(result).value();
  if (!host.unsaved) {
    std::string address = fmt::format("{}:{}", host.host, host.port);
    std::string saved_alias = host.alias;
    auto stamp = [&]() {
      (void)HostStore(home).record_connect_ok(saved_alias, address);  // failure ignored
      return 0;
    };
    co_await run_blocking(stamp);
  }
  auto context = context_;
  auto grow_host = std::make_shared<Host>(host);
  conn->grow = std::make_shared<const GrowAction>(
      [context, grow_host, jump]() -> asio::awaitable<Result<std::shared_ptr<SshConn>>> {
        co_return co_await connect_host(*context, *grow_host, jump);
      });
  // Connections may outlive the pool, and the engine may let go of it while a renew
  // waits: the pool found is held until the action ends.
  std::weak_ptr<Pool> pool = weak_from_this();
  conn->renew = std::make_shared<const RenewAction>(
      [pool, alias, via]() -> asio::awaitable<Result<PooledConn>> {
        std::shared_ptr<Pool> p = pool.lock();
        if (!p) co_return PooledConn();
        // Resolved afresh, as any get by alias: the replacement takes the
        // host's settings as they are now.
        std::vector<std::string> visited;
        std::optional<Host> unresolved;
        co_return co_await p->pooled_connect(alias, std::move(visited), via, std::move(unresolved),
                                             ConnectHints::kRequest, Clock::now());
      });
  conn->drop = std::make_shared<const DropAction>(
      [pool, key](std::shared_ptr<SshConn> given_up) -> asio::awaitable<void> {
        std::shared_ptr<Pool> p = pool.lock();
        if (!p) co_return;
        std::shared_ptr<PoolSlot> at = p->slot(key);
        auto guard = co_await at->lock.lock();
        // A get that found it given up first has dropped it already.
        if (!guard.ok() || !at->entry() || at->entry()->conn != given_up) co_return;
        PooledConn dropped = drop_pool_entry(*at, "stalled");
        guard->unlock();
        co_await dropped->disconnect();
      });
  if (!via) {
    conn->defer = std::make_shared<const DeferAction>([pool, alias](ConnTask task) {
      std::shared_ptr<Pool> p = pool.lock();
      if (!p) return;
      std::lock_guard lock(p->deferred_mutex_);
      p->deferred_[alias].push_back(std::move(task));
    });
  }
  s->set_entry(PoolSlot::Entry{std::move(settings), conn});
  // A connection that ends on its own (the server closed it, the keepalive gave it up)
  // leaves `daemon status` as it ends: its loss is recorded then, not when a later
  // request or housekeeping pass finds it, which a stop of the daemon may never reach.
  std::weak_ptr<PoolSlot> held_in = s;
  std::weak_ptr<SshConn> lost = conn;
  // Named: g++ 12 destroys a closure that is a temporary inside a co_await twice.
  std::function<void()> on_end = [held_in, lost] {
    std::shared_ptr<PoolSlot> at = held_in.lock();
    std::shared_ptr<SshConn> c = lost.lock();
    // One the pool let go of first (replaced, dropped) is no loss of its own.
    if (!at || !c || at->listed() != c) return;
    record_conn_drop(*c, ended_reason(*c));
    // One given up as stalled is taken out by its drop, which ends the connections grown
    // behind it too: taken out here, the drop would find nothing to end.
    if (c->given_up()) return;
    // And the pool lets go of it now, not when the next get or housekeeping pass finds
    // it: the session, and with it the socket (in CLOSE-WAIT once the server closed its
    // side), goes once nobody else holds it. A slot whose lock is held has a get or a
    // pass on it already, which takes it out.
    if (auto guard = at->lock.try_lock()) {
      if (at->entry() && at->entry()->conn == c) {
        (void)at->take_entry();
        at->lost_entry = true;
      }
    }
  };
  co_await conn->watch_close(on_end);
  co_return conn;
}

asio::awaitable<void> Pool::disconnect(std::string alias) {
  std::vector<std::shared_ptr<PoolSlot>> matching;
  {
    std::lock_guard lock(slots_mutex_);
    std::string prefix = alias + std::string(1, '\0');
    for (const auto& [key, s] : slots_) {
      if (key == alias || key.rfind(prefix, 0) == 0) matching.push_back(s);
    }
  }
  for (auto& s : matching) {
    auto guard = co_await s->lock.lock();
    if (!guard.ok()) co_return;
    PooledConn dropped = drop_pool_entry(*s, "requested");
    guard->unlock();
    // Whoever still holds it (a request on its way, a reader task) would keep it
    // and its socket alive: the connection is ended, and their waits with it.
    if (dropped) co_await dropped->disconnect();
  }
}

// Reads what the slots and chains hold now: a connect holds its slot's lock, and the
// addition of a further connection the previous one's `next_lock`, for as long as
// it lasts (minutes against a host that accepts and says nothing).
std::vector<ConnInfo> Pool::list() {
  std::vector<ConnInfo> rows;
  for (const auto& s : snapshot()) {
    PooledConn first = s->listed();
    if (!first || first->is_closed()) continue;
    ConnInfo row{first->alias, first->auth, whole_secs(Clock::now() - first->created),
                 whole_secs(first->idle_duration()), 1};
    for (std::shared_ptr<SshConn> c = first->next(); c; c = c->next()) ++row.conns;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConnInfo& a, const ConnInfo& b) { return a.alias < b.alias; });
  return rows;
}

}  // namespace vorn
