#pragma once
// What the tests that connect to test servers share: a data home with its local
// context, and hosts that log in to a test server.

#include <cstdint>
#include <string>

#include "core/ipc/config_record.hpp"
#include "core/ipc/host_record.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

/// A data home in `dir` with the folders the engine writes into.
DataHome make_test_home(const TempDir& dir);

/// The connect limit of the test environments. The real sshd of a test host can take
/// many seconds to finish a handshake on a loaded machine, and a test that meant no
/// limit failed as a timeout then; tests of the limit itself set their own.
inline constexpr std::uint64_t kTestConnectLimitSecs = 60;

/// Default settings without the system known_hosts, with the given connect limit.
Config test_config(std::uint64_t connect_timeout_secs = kTestConnectLimitSecs);

/// A local context on `home`: file secrets, the home's own known_hosts, and the
/// local-proxy probe at `probe_address`. Throws when the secret store cannot open.
LocalContext make_test_context(const DataHome& home, Config config, std::string probe_address);

/// A host that logs in to `sshd` as its test user with its key.
Host test_host(const TestSshd& sshd, std::string alias);

}  // namespace vorn::test
