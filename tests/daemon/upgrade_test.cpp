// Daemons of other builds: the version rules and the automatic upgrade.

#include <string>
#include <thread>
#include <vector>

#include "client/client_round_trip.hpp"
#include "core/version.hpp"
#include "daemon/daemon_fixture.hpp"
#include "engine/daemon/connection_handler.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

TEST(VersionRule, ObserverBusyProtocolTable) {
  struct Case {
    bool observer, busy, same;
    VersionRule rule;
  };
  const Case cases[] = {
      {true, false, true, VersionRule::kServe},
      {true, true, true, VersionRule::kServe},
      {true, false, false, VersionRule::kMismatch},
      {true, true, false, VersionRule::kMismatch},
      {false, false, true, VersionRule::kMismatch},
      {false, false, false, VersionRule::kMismatch},
      {false, true, true, VersionRule::kServeMarked},
      {false, true, false, VersionRule::kBusyOtherProtocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_rule(c.observer, c.busy, c.same), c.rule)
        << c.observer << c.busy << c.same;
  }
}

std::string version_of(const json::Value& v) {
  const json::Value* p = v.find("version");
  return p && p->is_string() ? p->as_string() : "";
}

TEST_F(DaemonTest, IdleDaemonOfAnotherBuildIsReplacedWithinOneCall) {
  for (const std::string& exe : {kOtherStampExe, kOtherProtocolExe}) {
    DataHome home = make_home(std::filesystem::path(exe).filename().string());
    pid_t old = start_daemon_from(exe, home);
    ASSERT_GT(old, 0);
    // ping and shutdown are served whatever the build.
    auto pong = run_async(ipc_round_trip(home, unit_request("ping"), false));
    ASSERT_TRUE(pong.ok());
    std::string theirs = version_of(*pong);
    EXPECT_NE(theirs, build_version());
    // An observer is served within one protocol only, and never marked.
    auto observed = run_async(ipc_round_trip(home, unit_request("daemon_status"), true));
    if (same_protocol_version(theirs, build_version())) {
      ASSERT_TRUE(observed.ok());
      EXPECT_EQ(version_of(*observed), theirs);
    } else {
      ASSERT_FALSE(observed.ok());
      EXPECT_EQ(observed.error().kind, RoundTripError::Kind::kVersionMismatch);
    }

    std::string outcome = in_client_process(home, "daemon_status");
    EXPECT_TRUE(outcome.starts_with("ok ") && outcome.ends_with(" " + build_version()))
        << outcome;
    wait_gone(old);
    EXPECT_EQ(events_named(home, "client_daemon_upgrade").size(), 1u);
    EXPECT_EQ(events_named(home, "client_daemon_start").size(), 1u);
  }
}

TEST_F(DaemonTest, ConcurrentUpgradesOfOneHomeReplaceTheDaemonOnce) {
  pid_t old = start_daemon_from(kOtherStampExe, home_);
  ASSERT_GT(old, 0);
  // Clients in separate processes (the lock file) and threads (the mutex) at once.
  auto texts = client_processes_together(home_, 3, 2, "daemon_status");
  // While two requests run at once the old daemon counts as busy and may serve them
  // itself (marked). A request that reached it just after an upgrader's shutdown is
  // refused undispatched (BUSY, which tells the caller to try again); what must not
  // happen is any other failure, such as a request cut by a second upgrade.
  const std::string stopping = "error BUSY: daemon is stopping; request was not dispatched | ";
  for (std::string t : texts) {
    const std::string seen = t;
    for (auto at = t.find(stopping); at != std::string::npos; at = t.find(stopping)) {
      t.replace(at, stopping.size(), "stopping");
    }
    std::vector<std::string> entries;
    for (std::size_t from = 0;;) {
      const std::size_t bar = t.find('|', from);
      entries.push_back(t.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    EXPECT_EQ(entries.size(), 2u) << seen;
    for (const auto& e : entries) EXPECT_TRUE(e.starts_with("ok ") || e == "stopping") << seen;
  }
  wait_gone(old);
  ClientContext ctx = context(home_);
  auto now = request(ctx, "daemon_status");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(version_of(*now), build_version());
  EXPECT_EQ(events_named(home_, "client_daemon_upgrade").size(), 1u);
  // Clients that found no daemon while the old one stopped may each try to start one
  // (the losers read "already running" and use the winner), but only one new daemon runs.
  std::string log = test::read_file(home_.daemon_log_path());
  std::string started = "daemon started, version " + build_version() + ",";
  std::size_t starts = 0;
  for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << log;
}

}  // namespace
}  // namespace vorn::test
