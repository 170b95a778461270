// Strands for long-lived work started from inside races, joins and strands: they
// sit directly on the executor the threads run, never on the strand of the race
// that happened to start them, while the race's own sides stay on its strand.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/lasting_strand_impl.hpp"
#include "core/async/race_impl.hpp"
#include "support/strand_layers.hpp"

namespace vorn {
namespace {

using asio::awaitable;
using test::strand_layers;
using namespace std::chrono_literals;

// "<layers where it runs> <layers of a lasting strand made there> <its base>".
awaitable<std::string> probe(asio::io_context& io) {
  auto ex = co_await asio::this_coro::executor;
  auto lasting = make_lasting_strand(ex);
  const bool on_io = &asio::query(lasting.get_inner_executor(), asio::execution::context) == &io;
  co_return std::to_string(strand_layers(ex)) + " " + std::to_string(strand_layers(lasting)) +
      (on_io ? " io" : " elsewhere");
}

awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<int> quick() { co_return 1; }

awaitable<std::string> probe_in_race(asio::io_context& io) {
  auto raced = race(probe(io), forever());
  auto won = co_await std::move(raced);
  co_return won.index() == 0 ? std::get<0>(won) : "the rival won";
}

awaitable<std::string> probe_in_join_in_race(asio::io_context& io) {
  auto raced = race(join_all(probe(io), quick()), forever());
  auto won = co_await std::move(raced);
  co_return won.index() == 0 ? std::get<0>(std::get<0>(won)) : "the rival won";
}

TEST(LastingStrand, SitsOnTheThreadsExecutorWhereverItIsMade) {
  struct Case {
    const char* where;
    enum { kPlain, kContextStrand, kAnyStrand } caller;
    std::function<awaitable<std::string>(asio::io_context&)> body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a plain caller", Case::kPlain, probe, "0 1 io"},
      {"a caller on the context's strand", Case::kContextStrand, probe, "1 1 io"},
      {"a caller on a strand of any executor", Case::kAnyStrand, probe, "1 1 io"},
      {"a side of a race", Case::kPlain, probe_in_race, "1 1 io"},
      {"a side of a join inside a race", Case::kPlain, probe_in_join_in_race, "2 1 io"},
      // A race started on a strand keeps its sides there (its strand sits on the caller's).
      {"a side of a race started on a strand", Case::kAnyStrand, probe_in_race, "2 1 io"},
      {"a side of a join in a race on the context's strand", Case::kContextStrand,
       probe_in_join_in_race, "3 1 io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    asio::io_context io;
    asio::any_io_executor caller = io.get_executor();
    if (c.caller == Case::kContextStrand) caller = asio::make_strand(io.get_executor());
    if (c.caller == Case::kAnyStrand) caller = asio::make_strand(caller);
    auto done = asio::co_spawn(caller, c.body(io), asio::use_future);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.get(), c.expected);
  }
}

}  // namespace
}  // namespace vorn
