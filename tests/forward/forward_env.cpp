/*
 * Wraps the engine's forward requests for tests, turning each answer into plain records or counts.
 * The add and stop helpers hand back the raw answer so a test can check a refusal; the reading
 * helpers record a test failure themselves and return an empty value.
 */
#include "forward/forward_env.hpp"

#include <gtest/gtest.h>

#include "core/ipc/record_codec.hpp"
#include "forward/tcp_peer.hpp"

namespace vorn::test {

// The specs go through unchecked, so a test can send none or two and see the engine's refusal.
Answer forward_add(EngineEnv& env, const std::string& host, std::optional<std::string> local,
                   std::optional<std::string> remote, std::optional<std::string> dynamic) {
  req::ForwardAdd p;
  p.host = host;
  p.local = std::move(local);
  p.remote = std::move(remote);
  p.dynamic = std::move(dynamic);
  return env.call(Request{std::move(p)});
}

Answer forward_stop(EngineEnv& env, const std::string& id) {
  req::ForwardStop p;
  p.id = id;
  return env.call(Request{std::move(p)});
}

std::vector<ForwardInfo> forward_list(EngineEnv& env) {
  Answer a = env.call(Request{req::ForwardList{}});
  if (!a.ok()) {
    // ASSERT_* needs a void function, so the failure is recorded and the caller runs on.
    ADD_FAILURE() << a.error().message;
    return {};
  }
  auto list = list_from_value<ForwardInfo>(json::Value(*a));
  if (!list.ok()) {
    ADD_FAILURE() << "forward_list answer does not read back";
    return {};
  }
  return *list;
}

ForwardInfo listed(EngineEnv& env, const std::string& id) {
  for (ForwardInfo& f : forward_list(env)) {
    if (f.id == id) return f;
  }
  ADD_FAILURE() << "forward " << id << " is not listed";
  return {};
}

ForwardInfo info_of(const Answer& answer) {
  if (!answer.ok()) {
    ADD_FAILURE() << answer.error().message;
    return {};
  }
  auto info = from_value<ForwardInfo>(json::Value(*answer));
  if (!info.ok()) {
    ADD_FAILURE() << "forward answer does not read back";
    return {};
  }
  return *info;
}

std::uint64_t ping_forwards(EngineEnv& env) {
  Answer a = env.call(Request{req::Ping{}});
  // The largest value stands for "no count", so a failed ping can't pass for 0 forwards.
  if (!a.ok()) return ~0ull;
  const json::Value* v = a->as_object().find("forwards");
  return v ? v->as_u64() : ~0ull;
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

std::string round_trip(std::uint16_t port, const std::string& text, const std::string& address) {
  TcpClient c(address, port);
  c.send(text);
  // A peer that answers only at end of input would otherwise never reply.
  c.shutdown_send();
  return c.read_to_end();
}

}  // namespace vorn::test
