#include "engine/ssh/authenticate.hpp"

#include "engine/auth/auth_sequence.hpp"
#include "engine/auth/auth_session.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {

asio::awaitable<Result<std::string>> authenticate(LocalContext& context, const Host& host,
                                                  AuthSession& session) {
  const AuthEnvironment env{context.home, context.config, context.secrets};
  auto label = co_await authenticate_host(env, host, session);
  co_return label;
}

}  // namespace vorn
