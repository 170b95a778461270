// The local side of a large file's copy: chunks read ahead of the copy and written
// behind it on the blocking pool, in order, hashed where they are read or written, with
// failures reported to the copy and nothing left for a job to touch once the copy is
// gone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "copy/copy_env.hpp"
#include "engine/copy/transfer_file_ahead.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

int open_or_die(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

// Takes every chunk; with `full`, checks each is full but the last.
asio::awaitable<std::string> take_all(LocalReadAhead& ahead, std::string& error, bool full = true) {
  std::string all;
  std::string chunk;
  bool short_seen = false;
  for (;;) {
    auto taking = ahead.next(chunk);
    auto t = co_await std::move(taking);
    if (!t.ok()) {
      error = t.error();
      break;
    }
    if (chunk.empty()) break;
    EXPECT_FALSE(full && short_seen) << "a short chunk before the end";
    short_seen = chunk.size() < kChunk;
    all += chunk;
    if (ahead.at_end()) {
      auto after = ahead.next(chunk);
      EXPECT_TRUE((co_await std::move(after)).ok() && chunk.empty());
      break;
    }
  }
  co_return all;
}

TEST(CopyLocalFile, ReadAheadAndWriteBehindInOrderWithDigests) {
  TempDir dir;
  // Empty, one byte, around a chunk, and several times what is read ahead at once.
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          kChunk - 1,
                                          kChunk,
                                          kChunk + 1,
                                          3 * LocalReadAhead::kAheadBytes + 7,
                                          6 * LocalWriteBehind::kBatchBytes};
  for (const std::size_t size : sizes) {
    const std::string content = random_bytes(size, static_cast<unsigned>(size));
    const std::string src = dir.str() + "/src";
    const std::string dst = dir.str() + "/dst";
    spit(src, content);
    // From the start and from an offset (a resumed copy hashes nothing).
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{size / 3}}) {
      auto read_sha = offset == 0 ? std::make_shared<Sha256State>() : nullptr;
      LocalReadAhead ahead(open_or_die(src, O_RDONLY), offset, size, kChunk, read_sha);
      std::string error;
      const std::string got = run_async(take_all(ahead, error));
      EXPECT_EQ(error, "") << size;
      EXPECT_TRUE(got == content.substr(offset)) << size << " from " << offset;
      if (read_sha) {
        EXPECT_EQ(read_sha->hex(), hex_sha(content)) << size;
      }
    }
    // A hint below the real size (the file grew) still reads to the end; a limit there
    // (the size a copy planned) reads that much and no more, hashed as it goes.
    {
      LocalReadAhead ahead(open_or_die(src, O_RDONLY), 0, size / 2, kChunk, nullptr);
      std::string error;
      EXPECT_TRUE(run_async(take_all(ahead, error, false)) == content) << size;
      auto limit_sha = std::make_shared<Sha256State>();
      LocalReadAhead limited(open_or_die(src, O_RDONLY), 0, size / 2, kChunk, limit_sha, size / 2);
      EXPECT_TRUE(run_async(take_all(limited, error)) == content.substr(0, size / 2)) << size;
      EXPECT_EQ(limit_sha->hex(), hex_sha(content.substr(0, size / 2))) << size;
    }

    // Written behind in pieces of odd sizes, the last one handed over before the finish.
    auto write_sha = std::make_shared<Sha256State>();
    LocalWriteBehind behind(open_or_die(dst, O_WRONLY | O_CREAT | O_TRUNC), write_sha, dst);
    auto writing = [&]() -> asio::awaitable<Result<int>> {
      for (std::size_t at = 0; at < content.size();) {
        std::string piece =
            content.substr(at, std::min<std::size_t>(content.size() - at, 100 * 1000));
        at += piece.size();
        auto handing = behind.write(piece);
        if (auto w = co_await std::move(handing); !w.ok()) co_return std::move(w).error();
        EXPECT_TRUE(piece.empty());
      }
      auto finishing = behind.finish();
      co_return co_await std::move(finishing);
    };
    auto fd = run_async(writing());
    EXPECT_TRUE(fd.ok()) << size;
    if (fd.ok()) {
      EXPECT_GE(*fd, 0);
      ::close(*fd);
    }
    EXPECT_TRUE(read_file(dst) == content) << size;
    EXPECT_EQ(write_sha->hex(), hex_sha(content)) << size;
  }
}

TEST(CopyLocalFile, FailuresReachTheCopy) {
  TempDir dir;
  // A read that fails: every later call fails too.
  {
    LocalReadAhead ahead(open_or_die(dir.str(), O_RDONLY | O_DIRECTORY), 0, 1 << 20, kChunk,
                         nullptr);
    std::string error;
    EXPECT_EQ(run_async(take_all(ahead, error)), "");
    EXPECT_EQ(error, "Is a directory");
    std::string again;
    EXPECT_EQ(run_async(take_all(ahead, again)), "");
    EXPECT_EQ(again, "Is a directory");
  }
  // Writes that fail (no room on /dev/full) reach a later write or the finish, and
  // name the destination; the writer then takes nothing more.
  for (const std::size_t total : {std::size_t{1000}, 12 * LocalWriteBehind::kBatchBytes}) {
    LocalWriteBehind behind(open_or_die("/dev/full", O_WRONLY), nullptr, "/there/file");
    auto writing = [&]() -> asio::awaitable<Result<int>> {
      for (std::size_t at = 0; at < total; at += kChunk) {
        std::string piece(std::min(kChunk, total - at), 'x');
        auto handing = behind.write(piece);
        if (auto w = co_await std::move(handing); !w.ok()) co_return std::move(w).error();
      }
      auto finishing = behind.finish();
      co_return co_await std::move(finishing);
    };
    auto done = run_async(writing());
    EXPECT_FALSE(done.ok()) << total;
    if (!done.ok()) {
      EXPECT_EQ(done.error().message, "write /there/file: No space left on device") << total;
    }
    std::string more = "more";
    auto handing = [&]() -> asio::awaitable<bool> {
      auto h = behind.write(more);
      co_return (co_await std::move(h)).ok();
    };
    EXPECT_FALSE(run_async(handing()));
  }
}

TEST(CopyLocalFile, DroppedMidwayLeavesTheJobsNothingFreed) {
  // A copy that ends (cancelled, failed) while a job of the blocking pool still reads or
  // writes for it: the job finishes on state of its own (the sanitizers watch).
  TempDir dir;
  const std::string content = random_bytes(8 * LocalReadAhead::kAheadBytes, 9);
  spit(dir.str() + "/src", content);
  for (int round = 0; round < 20; ++round) {
    auto sha = std::make_shared<Sha256State>();
    {
      LocalReadAhead ahead(open_or_die(dir.str() + "/src", O_RDONLY), 0, content.size(), kChunk,
                           sha);
      auto one = [&]() -> asio::awaitable<bool> {
        std::string chunk;
        auto taking = ahead.next(chunk);
        co_return (co_await std::move(taking)).ok() && chunk.size() == kChunk;
      };
      EXPECT_TRUE(run_async(one()));
    }
    sha.reset();
    {
      LocalWriteBehind behind(open_or_die(dir.str() + "/dst", O_WRONLY | O_CREAT | O_TRUNC),
                              std::make_shared<Sha256State>(), dir.str() + "/dst");
      auto several = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 12; ++i) {
          std::string piece = content.substr(0, 4 * kChunk);
          auto handing = behind.write(piece);
          if (!(co_await std::move(handing)).ok()) co_return false;
        }
        co_return true;
      };
      EXPECT_TRUE(run_async(several()));
    }
  }
}

// From a process that tests its own exit: says why and ends it there.
[[noreturn]] void fail(const char* why) {
  std::fputs(why, stderr);
  std::_Exit(1);
}

// A copy's job of the blocking pool may still write when the process exits (the pool is
// never joined), and libcrypto tears itself down from its own exit handler meanwhile. The
// job's digest state must hold nothing that teardown frees with it: else the job, the last
// holder, frees libcrypto's digest and provider under that teardown (ThreadSanitizer
// reports the unordered lock). The order is held: the job is stuck writing to a full pipe
// that only an exit handler registered before libcrypto's, and so run after its teardown,
// drains. Its own process, since the exit is what is tested.
TEST(CopyLocalFile, AJobStillWritingAtExitFreesNoDigestUnderLibcryptosTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto job_outlives_exit = [] {
    static int pipe_fds[2];
    static std::promise<void> state_freed;
    static std::future<void> freed = state_freed.get_future();
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("no pipe");
    // Before this process's first call into libcrypto, which registers its teardown.
    std::atexit([] {
      // libcrypto refuses to start again once torn down.
      if (OPENSSL_init_crypto(0, nullptr) != 0) fail("libcrypto not torn down yet");
      if (freed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        fail("the job ended before the exit");
      }
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      }
      freed.wait();
    });
    std::shared_ptr<Sha256State> sha(new Sha256State, [](Sha256State* s) {
      delete s;
      state_freed.set_value();
    });
    {
      LocalWriteBehind behind(pipe_fds[1], std::move(sha), "pipe");
      // A batch starts the job, which fills the pipe and waits there.
      auto handing = [&]() -> asio::awaitable<bool> {
        std::string piece(LocalWriteBehind::kBatchBytes, 'x');
        auto h = behind.write(piece);
        co_return (co_await std::move(h)).ok();
      };
      if (!run_async(handing())) fail("the write failed");
    }
    std::exit(0);
  };
  EXPECT_EXIT(job_outlives_exit(), ::testing::ExitedWithCode(0), "");
}

// The copy's io_context may go the moment the copy has resumed with its chunk, or
// with the end of its writes: the job of the blocking pool that woke it must by then
// have let go of everything of that context, the copy's strand above all (a use
// after free otherwise). Each context is torn down at once; the race is narrow, so
// several owners at a time, round after round, reading and writing in turn.
TEST(CopyLocalFile, TheCopysContextMayGoAsSoonAsTheCopyHasResumed) {
  TempDir dir;
  const std::string content = random_bytes(3 * kChunk, 5);
  const std::string src = dir.str() + "/src";
  spit(src, content);
  auto owner = [&](int index, int rounds) {
    const std::string dst = dir.str() + "/dst" + std::to_string(index);
    for (int round = 0; round < rounds; ++round) {
      const bool reading = round % 2 == 0;
      auto io = std::make_unique<asio::io_context>();
      std::promise<bool> done;
      auto copy = [&]() -> asio::awaitable<void> {
        bool ok = false;
        if (reading) {
          LocalReadAhead ahead(open_or_die(src, O_RDONLY), 0, content.size(), kChunk, nullptr);
          std::string chunk;
          auto taking = ahead.next(chunk);
          ok = (co_await std::move(taking)).ok() && chunk == content.substr(0, kChunk);
        } else {
          LocalWriteBehind behind(open_or_die(dst, O_WRONLY | O_CREAT | O_TRUNC), nullptr, dst);
          std::string piece = content;
          auto handing = behind.write(piece);
          ok = (co_await std::move(handing)).ok();
          auto finishing = behind.finish();
          auto fd = co_await std::move(finishing);
          ok = ok && fd.ok();
          if (fd.ok()) ::close(*fd);
        }
        done.set_value(ok);
      };
      asio::co_spawn(asio::make_strand(*io), copy, asio::detached);
      std::thread worker([&io] { io->run(); });
      const bool ok = done.get_future().get();
      io->stop();
      worker.join();
      io.reset();
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::future<bool>> owners;
  for (int i = 0; i < 6; ++i) owners.push_back(std::async(std::launch::async, owner, i, 200));
  for (auto& o : owners) EXPECT_TRUE(o.get());
}

}  // namespace
}  // namespace vorn::test
