/*
 * Reads passwords and user secrets from the store and turns them into what callers need: a sudo
 * plan, texts with their placeholders filled, and the autofill of a session. The reads go through
 * store_get, and the host lookups keep three results apart: an error, a value, and an empty
 * optional for nothing stored. lookup_host_password holds the fallback from sudo to login
 * password, which the plan, the placeholder and the autofill share. Values handed out are plain
 * strings that the receiver has to wipe. The last two functions work on text alone.
 */
#include "engine/remote/engine_secrets.hpp"

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/secure_memory.hpp"
#include "engine/ssh/local_context.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

// The store blocks (files, locks, D-Bus): read it on the blocking pool.
asio::awaitable<Result<std::optional<std::string>>> store_get(const LocalContext& context,
                                                              std::string name) {
  const SecretStore& store = context.secrets;
  // The name lives in this coroutine's frame while the read runs, but the store belongs to
  // `context`, which must outlive the call.
  auto read = [&store, &name] { return store.get(name); };
  co_return co_await run_blocking(read);
}

// Moves a looked-up value into a caller's copy and wipes the store's buffer.
std::string take_wiped(std::string& from) {
  std::string out(from);
  secure_wipe(from);
  return out;
}

}  // namespace

asio::awaitable<Result<std::string>> lookup_user_secret(const LocalContext& context,
                                                        std::string name) {
  auto got = co_await store_get(context, "user/" + name);
  if (!got.ok()) co_return std::move(got).error();
  if (!*got) {
    co_return Error(ErrorCode::kNotFound, fmt::format("secret '{}' is not stored", name),
                    fmt::format("ask the user to run `vorn secret set {}` (the value is never "
                                "shown to you)",
                                name));
  }
  co_return take_wiped(**got);
}

asio::awaitable<Result<std::optional<std::string>>> lookup_login_password(
    const LocalContext& context, std::string alias) {
  co_return co_await store_get(context, host_secret_name(alias, HostSecretKind::kPassword));
}

asio::awaitable<Result<std::optional<std::string>>> lookup_host_password(
    const LocalContext& context, std::string alias) {
  auto sudo = co_await store_get(context, host_secret_name(alias, HostSecretKind::kSudo));
  // An error returns at once and is not taken for a missing sudo password; only "nothing stored"
  // goes on to the login password.
  if (!sudo.ok() || *sudo) co_return sudo;
  co_return co_await lookup_login_password(context, std::move(alias));
}

asio::awaitable<Result<SudoPlan>> sudo_password_if_needed(const LocalContext& context,
                                                          const Host& host, bool sudo) {
  if (!sudo || host.user == "root") co_return SudoPlan{};
  auto pw = co_await lookup_host_password(context, host.alias);
  if (!pw.ok()) co_return std::move(pw).error();
  // The password may still be empty here: sudo applies, and frame_script then wraps the command
  // for sudo without a password.
  co_return SudoPlan{true, std::move(*pw)};
}

asio::awaitable<Result<std::string>> expand_secret_placeholders(const LocalContext& context,
                                                                std::string alias, std::string text,
                                                                std::vector<std::string>& used) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Scans `text` and never `out`, so braces inside a filled value are not expanded again.
    const std::size_t open = text.find('{', pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open - pos);
    const std::size_t close = text.find('}', open + 1);
    // An unclosed brace ends the scan and the tail stays literal: "x{pass" comes out unchanged.
    if (close == std::string::npos) {
      pos = open;
      break;
    }
    // The token runs to the first closing brace, so "{a{password}" gives "a{password", matches
    // nothing and is copied whole.
    const std::string_view token(text.data() + open + 1, close - open - 1);
    Result<std::string> value = std::string();
    if (token == "sudo_password") {
      auto pw = co_await lookup_host_password(context, alias);
      // Here a missing password is an error, unlike in a sudo plan, since the text cannot be
      // filled without it.
      if (pw.ok() && !*pw) {
        pw = Error(ErrorCode::kSecret, fmt::format("no sudo password stored for '{}'", alias),
                   fmt::format("ask the user to run `vorn host set-password {} --sudo`", alias));
      }
      value = pw.ok() ? Result<std::string>(take_wiped(**pw)) : std::move(pw).error();
    } else if (token == "password") {
      auto pw = co_await lookup_login_password(context, alias);
      if (pw.ok() && !*pw) {
        pw = Error(ErrorCode::kSecret, fmt::format("no password stored for '{}'", alias),
                   fmt::format("ask the user to run `vorn host set-password {}`", alias));
      }
      value = pw.ok() ? Result<std::string>(take_wiped(**pw)) : std::move(pw).error();
    } else if (token.starts_with("secret:")) {
      value = co_await lookup_user_secret(context, std::string(token.substr(7)));
    } else {
      out.append(text, open, close + 1 - open);
      pos = close + 1;
      continue;
    }
    if (!value.ok()) {
      // `out` may already hold the values of earlier placeholders.
      secure_wipe(out);
      co_return std::move(value).error();
    }
    used.push_back(*value);
    out += *value;
    secure_wipe(*value);
    pos = close + 1;
  }
  out.append(text, pos);
  co_return out;
}

asio::awaitable<Result<SessionAutofill>> session_sudo_autofill(const LocalContext& context,
                                                               const Host& host,
                                                               const OpenParams& params) {
  SessionAutofill fill;
  // no_autofill and root hold back only the automatic sudo password; the login password is still
  // looked up for masking, and the prompt rules are still filled.
  if (!params.no_autofill && host.user != "root") {
    auto pw = co_await lookup_host_password(context, host.alias);
    if (!pw.ok()) co_return std::move(pw).error();
    if (*pw) {
      fill.secrets.push_back(**pw);
      fill.sudo_password = std::move(*pw);
    }
  }
  auto login = co_await lookup_login_password(context, host.alias);
  if (!login.ok()) co_return std::move(login).error();
  if (*login) fill.secrets.push_back(take_wiped(**login));
  std::vector<ResponderRule> rules = context.config.responders;
  rules.insert(rules.end(), params.responders.begin(), params.responders.end());
  for (const ResponderRule& rule : rules) {
    // Passing fill.secrets as the list adds each filled-in value to what the session masks. One
    // rule that cannot be filled fails the whole call.
    auto filled =
        co_await expand_secret_placeholders(context, host.alias, rule.reply, fill.secrets);
    if (!filled.ok()) co_return std::move(filled).error();
    fill.responders.push_back({rule.pattern, rule.reply, rule.enter, std::move(*filled)});
  }
  co_return fill;
}

Error prefix_with_host(Error error, std::string_view host) {
  // Keeps a message from being prefixed twice: for host web, "timed out" becomes "[web] timed out"
  // and passes through unchanged the next time.
  if (error.message.find(host) != std::string::npos) return error;
  error.message = fmt::format("[{}] {}", host, error.message);
  return error;
}

std::string redact_listed_values(const std::vector<std::string>& values, std::string_view text) {
  std::string out(text);
  for (const std::string& v : values) {
    // An empty value would be found again and again without moving `pos`, and the loop below would
    // not end.
    if (v.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(v, pos)) != std::string::npos; pos = hit + v.size()) {
      next.append(out, pos, hit - pos);
      next += "***";
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

}  // namespace vorn
