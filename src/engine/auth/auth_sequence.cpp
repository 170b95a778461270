#include "engine/auth/auth_sequence.hpp"

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/auth/auth_identities.hpp"
#include "engine/auth/auth_session.hpp"
#include "engine/auth/auth_steps.hpp"
#include "store/secret_store.hpp"
#include "store/user_env.hpp"

namespace vorn {
namespace {

// The host's stored login password, looked up once per run on the blocking
// pool (the secret store blocks) before any key is offered: the offer budget
// needs to know whether a password may follow. A store failure is kept and
// reported when the password's turn comes, as if it had been met only then.
class StoredPassword {
 public:
  StoredPassword() = default;
  ~StoredPassword() {
    if (value_) secure_wipe(*value_);
  }
  StoredPassword(const StoredPassword&) = delete;
  StoredPassword& operator=(const StoredPassword&) = delete;

  /// Not for hosts that are not saved: they have no password.
  void lookup(const SecretStore& secrets, const Host& host) {
    auto stored = secrets.get(host_secret_name(host.alias, HostSecretKind::kPassword));
    if (!stored.ok()) {
      error_ = std::move(stored).error();
    } else {
      value_ = take_secret(*stored);
    }
  }
  /// The password, none when none is stored, or the store's error.
  Result<const std::string*> get() const {
    if (error_) return *error_;
    return value_ ? &*value_ : nullptr;
  }
  /// Whether the password methods may run later; a failing store counts as yes.
  bool may_exist() const { return error_.has_value() || value_.has_value(); }

 private:
  std::optional<Error> error_;
  std::optional<std::string> value_;
};

// What the run reads of the secret store and the configured key files, read
// together on the blocking pool.
struct Prepared {
  std::optional<Result<std::vector<LoadedIdentity>>> identities;
  StoredPassword password;
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

Error unanswered_prompt_error(const Host& host, const std::string& prompt) {
  // The prompt is the server's bytes: the message must stay UTF-8 text.
  return Error(ErrorCode::kAuth,
               fmt::format("{}@{}:{} asks for \"{}\" (a second factor / one-time code); vorn "
                           "answers only password prompts",
                           host.user, host.host, host.port, utf8_lossy(prompt)),
               fmt::format("use key auth instead (`vorn key gen k && vorn key deploy {} k` from a "
                           "working login, or add the user's key with `vorn host edit {} --key "
                           "PATH`); do not guess codes",
                           host.alias, host.alias));
}

Error failure_report(const AuthEnvironment& env, const Host& host, const AuthProgress& progress,
                     bool password_found, bool key_configured) {
  std::string methods = "unknown";
  if (progress.remaining_methods) {
    std::vector<std::string> names;
    for (MethodKind k : *progress.remaining_methods) {
      names.emplace_back(method_display_name(k));
    }
    methods = join(names, ",");
  }
  std::string hint;
  if (host.unsaved) {
    hint = fmt::format(
        "'{}' is not a saved host, so only keys/agent are tried; save it to store a password: "
        "`vorn host add NAME --host {} --port {} --user {} --ask-password`",
        host.alias, host.host, host.port, host.user);
  } else if (password_found || key_configured) {
    hint = fmt::format(
        "credentials were rejected; ask the user to confirm them and update with `vorn host "
        "set-password {}`",
        host.alias);
  } else {
    hint = fmt::format(
        "no credentials configured: store a password with `vorn host set-password {}` (ask the "
        "user for it), or configure a key with `vorn host edit {} --key <path>`",
        host.alias, host.alias);
  }
  const auto untried = list_untried_local_keys(home_folder(), env.home, progress.tried);
  if (!untried.empty()) {
    hint += fmt::format(
        "; untried private keys here: {} (pass one to `host add`/`host edit` as --key PATH, "
        "key:K as --key-name K)",
        join(untried, ", "));
  }
  const std::string tried = progress.tried.empty() ? "nothing" : join(progress.tried, ", ");
  const std::string notes = progress.notes.empty() ? "" : "; " + join(progress.notes, "; ");
  return Error(ErrorCode::kAuth,
               fmt::format("authentication failed for {}@{}:{} (tried: {}; server allows: {}{})",
                           host.user, host.host, host.port, tried, methods, notes),
               std::move(hint));
}

// Once, when the budget keeps a loaded key from being offered.
void note_budget_stop(AuthProgress& progress, const OfferBudget& budget, bool& noted) {
  if (noted || !budget.ran_out() || !progress.allows(MethodKind::kPublicKey)) return;
  noted = true;
  progress.notes.push_back(fmt::format(
      "public-key offers stopped after {} (servers disconnect after {} failed tries); configure "
      "the right key with `--key`",
      budget.offered(), kServerAuthTries));
}

}  // namespace

asio::awaitable<Result<std::string>> authenticate_host(const AuthEnvironment& env, const Host& host,
                                                       AuthSession& session) {
  using Out = Result<std::string>;
  const std::string user = host.user;
  AuthProgress progress;
  Prepared prepared;
  auto prepare = [&env, &host, &prepared]() {
    prepared.identities.emplace(load_configured_identities(env.home, env.secrets, host));
    if (prepared.identities->ok() && !host.unsaved) prepared.password.lookup(env.secrets, host);
    return true;
  };
  co_await run_blocking(prepare);
  StoredPassword& password = prepared.password;
  OfferBudget budget([&password] { return password.may_exist(); });
  bool budget_noted = false;

  // Configured identities.
  auto& configured = *prepared.identities;
  if (!configured.ok()) co_return Out(std::move(configured).error());
  const bool key_configured = !configured->empty() || host.key_name || host.key;
  for (auto& id : *configured) {
    if (!budget.may_offer(progress)) {
      note_budget_stop(progress, budget, budget_noted);
      break;
    }
    VORN_CO_ASSIGN(auto r, co_await publickey_auth_one(session, user, id.key, id.certificate,
                                                       id.label, progress, budget));
    if (r) co_return Out(std::move(*r));
  }
  configured->clear();

  // The agent and the default identities: with no key configured, or when
  // the host explicitly allows other identities.
  const bool others = !key_configured || host.identities_only == false;
  if (others && env.config.use_agent && budget.may_offer(progress)) {
    if (co_await agent_auth(session, user, progress, budget))
      co_return Out(std::string("publickey(agent)"));
  }
  const auto user_home = home_folder();
  if (others && env.config.use_default_keys && budget.may_offer(progress) && user_home) {
    const std::filesystem::path ssh_dir = std::filesystem::path(*user_home) / ".ssh";
    for (std::string_view name : kDefaultIdentityNames) {
      auto id = default_identity(ssh_dir, name, progress);
      if (!id) continue;
      if (!budget.may_offer(progress)) {
        note_budget_stop(progress, budget, budget_noted);
        break;
      }
      VORN_CO_ASSIGN(auto r, co_await publickey_auth_one(session, user, id->key, id->certificate,
                                                         id->label, progress, budget));
      if (r) co_return Out(std::move(*r));
      if (!progress.allows(MethodKind::kPublicKey)) break;
    }
  }

  // The stored password, then keyboard-interactive answered with it.
  bool password_found = false;
  if (!host.unsaved) {
    VORN_CO_ASSIGN(auto stored, password.get());
    if (const std::string* pw = stored) {
      password_found = true;
      if (progress.allows(MethodKind::kPassword)) {
        VORN_CO_ASSIGN(auto r, co_await password_attempt(session, user, *pw, progress));
        if (r) co_return Out(std::string("password"));
      }
      if (progress.allows(MethodKind::kKeyboardInteractive)) {
        progress.tried.push_back("keyboard-interactive");
        VORN_CO_ASSIGN(auto r, co_await keyboard_interactive_attempt(session, user, *pw));
        if (r.kind == KbdIntOutcome::kSuccess) co_return Out(std::string("keyboard-interactive"));
        if (r.kind == KbdIntOutcome::kUnanswered)
          co_return Out(unanswered_prompt_error(host, r.prompt));
      }
    }
  }
  co_return Out(failure_report(env, host, progress, password_found, key_configured));
}

}  // namespace vorn
