// Exec admission on one io_context thread: what is refused at once, what waits, and
// that every way out of a wait gives its places back.

#include "engine/exec/limits.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Admission {
  std::optional<Result<ExecPermit>> result;
  asio::cancellation_signal cancel;
  bool done() const { return result.has_value(); }
  bool admitted() const { return result && result->ok(); }
  bool refused() const { return result && !result->ok(); }
};

class LimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Admission> start(ExecLimiter& limiter, std::string key) {
    auto a = std::make_shared<Admission>();
    asio::co_spawn(
        io_,
        [&limiter, key, a]() -> asio::awaitable<void> {
          a->result.emplace(co_await limiter.acquire(key));
        },
        asio::bind_cancellation_slot(a->cancel.slot(), asio::detached));
    poll();
    return a;
  }
  void run_for(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }
  void poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
};

TEST_F(LimiterTest, FullAdmissionRefusesAtOnceWithoutDisturbingOthers) {
  ExecLimiter limiter(2, 1, 8, 60s);
  auto a = start(limiter, "t1"), b = start(limiter, "t2"), waiting = start(limiter, "t3");
  EXPECT_TRUE(a->admitted() && b->admitted());
  EXPECT_FALSE(waiting->done());
  EXPECT_EQ(limiter.admission_free(), 0u);

  auto refused = start(limiter, "t4");
  ASSERT_TRUE(refused->refused());
  EXPECT_EQ(refused->result->error(), exec_capacity_error());
  EXPECT_EQ(refused->result->error().hint,
            "retry later or lower --parallel; inspect "
            "exec_concurrency/exec_queue_limit/exec_per_host");

  a->result->value().release();
  poll();
  EXPECT_TRUE(waiting->admitted());
  EXPECT_EQ(limiter.slots_free(), 0u);
}

TEST_F(LimiterTest, OneTargetRunsOneAtATimeAndAnExpiredWaitGivesItsPlaceBack) {
  // The queue limit must outlast the polls before its check on a loaded machine;
  // run_for returns as soon as the expiry has been handled.
  ExecLimiter limiter(4, 4, 1, 1s);
  auto first = start(limiter, "user@web:22");
  auto second = start(limiter, "user@web:22");
  auto other_target = start(limiter, "user@db:22");
  EXPECT_TRUE(first->admitted());
  EXPECT_TRUE(other_target->admitted());
  EXPECT_FALSE(second->done());
  EXPECT_EQ(limiter.admission_free(), 5u);

  run_for(30s);
  ASSERT_TRUE(second->refused());
  EXPECT_EQ(second->result->error(), exec_capacity_error());
  EXPECT_EQ(limiter.admission_free(), 6u);

  auto third = start(limiter, "user@web:22");
  first->result->value().release();
  poll();
  EXPECT_TRUE(third->admitted());
}

TEST_F(LimiterTest, WaitersForOneTargetStillHoldAdmissionPlaces) {
  // No queue: a waiter for a busy target takes the last admission place, so another
  // target is refused although a global slot is free.
  ExecLimiter limiter(2, 0, 1, 60s);
  auto running = start(limiter, "a"), waiting = start(limiter, "a");
  EXPECT_TRUE(running->admitted());
  EXPECT_FALSE(waiting->done());
  EXPECT_EQ(limiter.slots_free(), 1u);
  auto elsewhere = start(limiter, "b");
  EXPECT_TRUE(elsewhere->refused());
}

TEST_F(LimiterTest, ZeroQueueTimeoutAdmitsOnlyWhatIsFreeNow) {
  ExecLimiter limiter(1, 4, 4, 0s);
  auto now = start(limiter, "a");
  EXPECT_TRUE(now->admitted());
  auto later = start(limiter, "b");
  run_for(100ms);
  EXPECT_TRUE(later->refused());
  EXPECT_EQ(limiter.admission_free(), 4u);
}

TEST_F(LimiterTest, AbandonedWaitGivesEverythingBack) {
  ExecLimiter limiter(1, 4, 1, 60s);
  auto running = start(limiter, "a");
  auto for_slot = start(limiter, "b");  // holds b's place, waits for the slot
  auto for_host = start(limiter, "a");  // waits for a's place
  EXPECT_EQ(limiter.admission_free(), 2u);
  for_slot->cancel.emit(asio::cancellation_type::terminal);
  for_host->cancel.emit(asio::cancellation_type::terminal);
  poll();
  EXPECT_EQ(limiter.admission_free(), 4u);

  // The places are really free again: b runs as soon as the slot is.
  auto b = start(limiter, "b");
  running->result->value().release();
  poll();
  EXPECT_TRUE(b->admitted());
}

TEST_F(LimiterTest, TargetEntriesLiveOnlyWhileUsed) {
  ExecLimiter limiter(8, 8, 2, 60s);
  {
    auto a1 = start(limiter, "a"), a2 = start(limiter, "a");
    EXPECT_TRUE(a1->admitted() && a2->admitted());
    EXPECT_EQ(limiter.host_entries(), 1u);
  }
  // Both permits are gone; the next admission, for any key, sweeps a's entry, and a
  // later one for a starts over with its full two places.
  auto b = start(limiter, "b");
  EXPECT_EQ(limiter.host_entries(), 1u);
  auto a3 = start(limiter, "a"), a4 = start(limiter, "a"), a5 = start(limiter, "a");
  EXPECT_TRUE(a3->admitted() && a4->admitted());
  EXPECT_FALSE(a5->done());
}

}  // namespace
}  // namespace vorn
