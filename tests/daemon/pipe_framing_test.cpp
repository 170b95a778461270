// One line of the pipe as the reader sees it, over a real socket pair with the
// sender's bytes arriving in chunks.

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/ipc/line_framing.hpp"
#include "support/run_async.hpp"
#include "engine/daemon/pipe.hpp"
#include "os/unique_fd.hpp"

namespace vorn {
namespace {

using test::run_async;

const std::string kPrefix = "{\"token\":\"secret\"";

struct Pair {
  os::UniqueFd reader, writer;
};

Pair socket_pair() {
  std::error_code ec;
  os::FdPair p = os::make_socketpair(ec);
  EXPECT_FALSE(ec);
  os::set_nonblocking(p.first.get(), true, ec);
  return {std::move(p.first), std::move(p.second)};
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one line on a thread of its own while the test sends.
std::future<Result<std::string>> read_line_async(os::UniqueFd fd, std::string prefix,
                                                 std::size_t limit = kIpcLineLimit) {
  return std::async(std::launch::async, [fd = std::move(fd), prefix, limit]() mutable {
    auto task = [](os::UniqueFd f, std::string p, std::size_t l) -> asio::awaitable<Result<std::string>> {
      PipeConnection conn(co_await asio::this_coro::executor, std::move(f));
      co_return co_await read_ipc_line(conn, p, l);
    };
    return run_async(task(std::move(fd), prefix, limit), 1);
  });
}

TEST(PipeFraming, ChunkedLinesAreJoined) {
  struct Case {
    std::vector<std::string> chunks;
    std::string prefix;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      // A character split across two chunks is whole once joined.
      {{kPrefix + ",\"x\":\"\xC3", "\xA9\"}\n"}, kPrefix, kPrefix + ",\"x\":\"" + e_acute + "\"}"},
      // A prefix that arrives byte by byte.
      {{"{", "\"tok", "en\":\"sec", "ret\"", "}\n"}, kPrefix, kPrefix + "}"},
      // Bytes after the line feed are dropped.
      {{"abc\ndef\n"}, "", "abc"},
      // A lone line feed is the empty line, with or without a prefix.
      {{"\n"}, kPrefix, ""},
      {{"\n"}, "", ""},
  };
  for (const auto& c : cases) {
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), c.prefix);
    for (const auto& chunk : c.chunks) {
      send_all(p.writer.get(), chunk);
      std::this_thread::yield();
    }
    auto r = line.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(PipeFraming, WrongPrefixFailsBeforeTheRestIsSent) {
  Pair p = socket_pair();
  auto line = read_line_async(std::move(p.reader), kPrefix);
  send_all(p.writer.get(), "{\"token\":\"sXcret");
  // The writer keeps its end open and sends nothing more: the reader must decide now.
  auto r = line.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kDaemon, "invalid daemon token"));
}

TEST(PipeFraming, EndOfStreamCases) {
  {
    // Part of the prefix, then close.
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), kPrefix);
    send_all(p.writer.get(), "{\"tok");
    p.writer.reset();
    auto r = line.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid daemon token");
  }
  {
    // Nothing at all: the empty text.
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), kPrefix);
    p.writer.reset();
    auto r = line.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
  }
  {
    // Not UTF-8.
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), "");
    send_all(p.writer.get(), "a\xFF\n");
    auto r = line.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::internal("IPC message is not UTF-8"));
  }
}

TEST(PipeFraming, SizeLimitAtAReducedLimit) {
  constexpr std::size_t kLimit = 20000;
  {
    // Exactly the limit without a line feed keeps reading; the line feed then ends it.
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), "", kLimit);
    send_all(p.writer.get(), std::string(kLimit, 'a'));
    send_all(p.writer.get(), "\n");
    auto r = line.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), kLimit);
  }
  {
    Pair p = socket_pair();
    auto line = read_line_async(std::move(p.reader), "", kLimit);
    send_all(p.writer.get(), std::string(kLimit + 1, 'a'));
    auto r = line.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::internal("IPC message too large"));
  }
  // A chunk that crosses the limit but holds the line feed is accepted.
  LineAssembler a("", 10);
  ASSERT_EQ(a.feed("123456789").value(), false);
  ASSERT_EQ(a.feed("abcdef\nzz").value(), true);
  auto r = std::move(a).finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "123456789abcdef");
}

}  // namespace
}  // namespace vorn
