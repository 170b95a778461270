#include "auth/test_session.hpp"

#include <unistd.h>

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::test {

std::unique_ptr<TestSession> TestSession::connect(const std::string& address, std::uint16_t port,
                                                  const std::string& user, std::string* why) {
  std::unique_ptr<TestSession> t(new TestSession());
  ssh_session s = ssh_new();
  t->auth_.session = s;
  const int verbosity = SSH_LOG_NOLOG;
  const long timeout = 20;
  const unsigned int p = port;
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) {
    *why = ssh_get_error(s);
    return nullptr;
  }
  ssh_set_blocking(s, 0);
  t->fd_ = ::dup(ssh_get_fd(s));
  t->auth_.wait = [raw = t.get()]() { return raw->wait(); };
  t->auth_.library_error = [s]() {
    return Error(ErrorCode::kConnect, std::string("ssh: ") + ssh_get_error(s));
  };
  return t;
}

TestSession::~TestSession() {
  if (auth_.session != nullptr) {
    ssh_disconnect(auth_.session);
    ssh_free(auth_.session);
  }
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<Result<void>> TestSession::wait() {
  using asio::experimental::as_tuple;
  asio::posix::stream_descriptor sd(io_, ::dup(fd_));
  const bool write = (ssh_get_poll_flags(auth_.session) & SSH_WRITE_PENDING) != 0;
  asio::steady_timer timer(io_, std::chrono::seconds(20));
  timer.async_wait([&sd](const asio::error_code& ec) {
    if (!ec) sd.cancel();
  });
  auto [ec] = co_await sd.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return Error(ErrorCode::kTimeout, "test session: no progress in 20 s");
  if (write) ssh_blocking_flush(auth_.session, 0);
  co_return ok_result();
}

}  // namespace vorn::test
