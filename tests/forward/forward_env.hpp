#pragma once
// What the forward tests share: requests through an engine flagged as the daemon's,
// and the records they answer.

#include <optional>
#include <string>
#include <vector>

#include "core/ipc/forward_records.hpp"
#include "env/engine_env.hpp"

namespace vorn::test {

/// forward_add with at most one of the three specs.
Answer forward_add(EngineEnv& env, const std::string& host, std::optional<std::string> local,
                   std::optional<std::string> remote = std::nullopt,
                   std::optional<std::string> dynamic = std::nullopt);
Answer forward_stop(EngineEnv& env, const std::string& id);
/// forward_list, read back into records.
std::vector<ForwardInfo> forward_list(EngineEnv& env);
/// The one forward listed under `id` (a failed test when it is missing).
ForwardInfo listed(EngineEnv& env, const std::string& id);
/// A forward_add or forward_stop answer read back into a record.
ForwardInfo info_of(const Answer& answer);
/// The `forwards` count of ping.
std::uint64_t ping_forwards(EngineEnv& env);

std::string port_text(std::uint16_t port);
/// Connects to address:port, sends `text`, ends its sending half and reads to the end.
std::string round_trip(std::uint16_t port, const std::string& text,
                       const std::string& address = "127.0.0.1");

}  // namespace vorn::test
