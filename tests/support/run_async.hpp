#pragma once
// Runs a coroutine to its end on a small io_context of its own.

#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace vorn::test {

template <class T>
T run_async(asio::awaitable<T> task, int threads = 2) {
  std::optional<T> out;
  asio::io_context io;
  auto wrapper = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, wrapper, asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return std::move(*out);
}

}  // namespace vorn::test
