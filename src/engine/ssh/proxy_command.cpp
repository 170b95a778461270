#include "engine/ssh/proxy_command.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/deadline_impl.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "os/child_process.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {
namespace {

struct ProxyChild {
  os::ChildProcess child;  // ended (SIGTERM, then SIGKILL) when dropped
};

asio::awaitable<void> collect_stderr(asio::posix::stream_descriptor pipe,
                                     std::shared_ptr<ProxyOutput> output) {
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    output->append(std::string_view(buf, n));
  }
  output->finish();
}

}  // namespace

void ProxyOutput::append(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::lock_guard lock(mutex_);
  text_ += text;
  if (text_.size() > kMaxBytes) {
    std::size_t cut = text_.size() - kMaxBytes;
    while (cut < text_.size() && !utf8_is_boundary(text_, cut)) ++cut;
    text_.erase(0, cut);
  }
}

std::string ProxyOutput::last_output() const {
  std::lock_guard lock(mutex_);
  return std::string(trim_white_space(text_));
}

void ProxyOutput::finish() { finished_.notify(); }

asio::awaitable<void> ProxyOutput::wait_finished(std::chrono::milliseconds limit) {
  auto wait = finished_.wait();
  co_await with_deadline(std::move(wait), std::chrono::steady_clock::now() + limit);
}

std::vector<std::string> split_proxy_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_quotes = false, started = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t ws = white_space_len(text, pos);
    if (text[pos] == '"') {
      in_quotes = !in_quotes;
      started = true;
      ++pos;
    } else if (ws > 0 && !in_quotes) {
      if (started || !word.empty()) words.push_back(std::move(word));
      word.clear();
      started = in_quotes = false;
      pos += ws;
    } else {
      std::size_t len = ws > 0 ? ws : 1;
      word.append(text.substr(pos, len));
      pos += len;
    }
  }
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

Result<ProxyTransport> spawn_proxy_command(std::string_view command, const Host& host,
                                           asio::any_io_executor ex) {
  TokenValues values{host.host, host.port, host.user, host.alias};
  std::string expanded = expand_ssh_tokens(command, values);
  // Split first, then expand inside each word: a value with spaces stays one word.
  std::vector<std::string> words = split_proxy_command(command);
  if (words.empty()) return Error::usage("empty ProxyCommand");
  for (auto& w : words) w = expand_ssh_tokens(w, values);

  std::error_code ec;
  os::FdPair sp = os::make_socketpair(ec);
  if (ec) return Error::from_io(ec.value());
  os::SpawnOptions options{words, os::ChildStdio::from_fd(sp.second.get()),
                           os::ChildStdio::from_fd(sp.second.get()), os::ChildStdio::pipe(), false};
  auto child = std::make_shared<ProxyChild>();
  child->child = os::ChildProcess::spawn(options, ec);
  if (ec) {
    std::string why = ec.value() == ENOENT ? "program not found" : os_error_text(ec.value());
    return make_error(ErrorCode::kConnect, "cannot start ProxyCommand `{}`: {}", expanded, why)
        .with_hint("fix the ProxyCommand (program on PATH?)");
  }
  sp.second.reset();
  auto output = std::make_shared<ProxyOutput>();
  os::UniqueFd err = child->child.take_stderr();
  asio::posix::stream_descriptor pipe(ex, err.release());
  asio::co_spawn(ex, collect_stderr(std::move(pipe), output), asio::detached);
  return ProxyTransport{std::move(sp.first), std::move(child), std::move(output)};
}

}  // namespace vorn
