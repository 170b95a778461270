// Until the full authentication sequence lands (it replaces this file): the
// host's own key file, offered once.

#include <fmt/format.h>

#include "engine/ssh/auth_session.hpp"
#include "engine/ssh/auth_steps.hpp"
#include "engine/ssh/authenticate.hpp"
#include "engine/ssh/key_files.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {

asio::awaitable<Result<std::string>> authenticate(LocalContext&, const Host& host,
                                                  AuthSession& session) {
  std::optional<std::string> path = host.key;
  if (!path && !host.identity_files.empty()) path = host.identity_files.front();
  Error failed = make_error(ErrorCode::kAuth, "authentication failed for {}@{}:{} (tried: {})",
                            host.user, host.host, host.port, path.value_or("nothing"));
  if (!path) co_return failed;
  auto key = load_private_key_file(*path, std::nullopt);
  if (!key.ok()) co_return failed;
  AuthProgress progress;
  OfferBudget budget([] { return false; });
  auto r = co_await publickey_auth_one(session, host.user, std::move(key).value(), std::nullopt,
                                       "configured", progress, budget);
  if (!r.ok()) co_return std::move(r).error();
  if (!*r) co_return failed;
  co_return **r;
}

}  // namespace vorn
