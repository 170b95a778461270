/*
 * Installs a managed key on a saved host and moves the host over to it once a login has proven the
 * key. The order carries the guarantee: local checks first, then the install over the pooled
 * connection, then a separate login with the key, and the hosts file last. A failure on the way
 * therefore leaves the saved host logging in as before.
 */
#include "engine/hosts/key_deploy.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/shell_quote.hpp"
#include "engine/exec/exec.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/keys/key_store.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/ssh/connect.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/file_lock.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

constexpr std::chrono::seconds kInstallLimit{30};
// The label of a login with a key configured on the host itself (not the agent's).
constexpr std::string_view kKeyLoginLabel = "publickey";

// The saved host of that alias switches to the managed key; other hosts and
// other fields stay. A missing alias changes nothing (the file is rewritten sorted).
Result<void> switch_saved_host_to_key(const HostStore& store, std::string_view alias,
                                      std::string_view key_name) {
  // Held from the load to the write, so that an edit made by another holder of this lock cannot be
  // overwritten with the older list read here.
  VORN_ASSIGN(FileLock lock, FileLock::acquire(store.lock_path()));
  VORN_ASSIGN(HostsFile doc, HostStore::load(store.path()));
  for (Host& h : doc.hosts) {
    if (h.alias == alias) {
      h.key_name = std::string(key_name);
      // A host names its key by path or by managed name, not both, so setting one clears the
      // other.
      h.key.reset();
      break;
    }
  }
  return HostStore::write(store.path(), std::move(doc.hosts));
}

}  // namespace

// The key is matched as a whole line and as plain text (-x, -F), so deploying it twice leaves one
// line. The parentheses bind the `||` to grep alone: without them a failed mkdir or chmod would
// also lead to the echo. The modes matter because sshd by default ignores an authorized_keys that
// others can write to.
std::string key_install_script(std::string_view public_key_line) {
  const std::string line = shell_quote(public_key_line);
  return fmt::format(
      "umask 077; mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && chmod 700 ~/.ssh && chmod "
      "600 ~/.ssh/authorized_keys && (grep -qxF {} ~/.ssh/authorized_keys || echo {} >> "
      "~/.ssh/authorized_keys)",
      line, line);
}

asio::awaitable<Result<json::Value>> key_deploy(LocalContext& context, Pool& pool,
                                                std::string host_arg, std::string key_name) {
  const DataHome home = context.home;
  auto load = [&home, &key_name]() { return KeyStore::load(home, key_name); };
  VORN_CO_ASSIGN(const KeyInfo key, co_await run_blocking(load));

  auto resolve = [&home, &host_arg]() { return HostStore(home).resolve(host_arg); };
  VORN_CO_ASSIGN(auto resolved, co_await run_blocking(resolve));
  if (resolved.unsaved) {
    co_return Error(ErrorCode::kUsage, fmt::format("'{}' is not a saved host", host_arg),
                    "save it with `vorn host add` first, then deploy the key");
  }

  VORN_CO_ASSIGN(auto connected, co_await connect_host(context, pool, host_arg));
  VORN_CO_TRY(co_await run_remote_script_checked(connected.conn, key_install_script(key.public_key),
                                                 kInstallLimit));

  // The proof: a connection of its own that logs in with the managed key.
  Host check = std::move(connected.host);
  connected.conn.reset();
  check.key.reset();
  check.key_name = key_name;
  PooledConn jump;
  if (check.jump) {
    VORN_CO_ASSIGN(jump, co_await pool.connect_via_jump(check));
  }
  // The overload that takes a Host connects directly instead of asking the pool, whose connection
  // may have logged in another way and would prove nothing.
  VORN_CO_ASSIGN(auto verified, co_await vorn::connect_host(context, check, jump));
  const std::string used = verified->auth;
  co_await verified->disconnect();
  // A login alone is not enough: the server may have let it in by another method, such as a
  // password, while ignoring the new key.
  if (used != kKeyLoginLabel) {
    co_return make_error(ErrorCode::kAuth,
                         "key '{}' was installed but the server did not accept it (auth used: {})",
                         key_name, used);
  }

  const HostStore store(home);
  auto save = [&store, &host_arg, &key_name]() {
    return switch_saved_host_to_key(store, host_arg, key_name);
  };
  VORN_CO_TRY(co_await run_blocking(save));
  // The pooled connection still logs in the old way.
  co_await pool.disconnect(host_arg);

  json::Object answer;
  answer.insert("host", json::Value(host_arg));
  answer.insert("key", json::Value(key_name));
  answer.insert("fingerprint", json::Value(key.fingerprint));
  answer.insert("verified", json::Value(true));
  answer.insert(
      "hint",
      json::Value(fmt::format(
          "host now uses key '{}'. The stored password is still used for sudo; only remove it "
          "(`vorn host set-password {} --clear`) if sudo needs none or a separate one is stored "
          "with --sudo",
          key_name, host_arg)));
  co_return json::Value(std::move(answer));
}

}  // namespace vorn
