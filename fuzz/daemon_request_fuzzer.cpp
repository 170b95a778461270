// Feeds arbitrary bytes to the daemon's side of a connection, from the bytes read to
// the request it serves: the line framing with its token prefix, the envelope, and the
// token and build checks, against a daemon whose load the input sets.
//
// The first byte sets the load (sessions, forwards, operations, another request) and
// the chunking; with its top bit the rest follows the daemon's token prefix, else it
// is the whole of what the client sends.
//
// What must hold: the line reads alike however it arrives; nothing is served that
// does not carry the daemon's token; a served envelope written again reads back the
// same and is served the same; and every reply the daemon writes for a refusal reads
// back on the client's side as that error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/envelope.hpp"
#include "core/ipc/line_framing.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/ipc/response.hpp"
#include "core/version.hpp"
#include "engine/daemon/connection_handler.hpp"
#include "engine/daemon/daemon_engine.hpp"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "daemon_request_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kToken = "abcdefghijkmnpqrstuvwxyz23456789";

// A daemon's engine whose load is set; nothing is served through it here.
class LoadOnly : public vorn::DaemonEngine {
 public:
  explicit LoadOnly(std::uint8_t load) : load_(load) {}
  asio::awaitable<vorn::Result<vorn::json::Value>> handle(
      vorn::Request, std::optional<std::uint32_t>, std::optional<std::string>,
      std::shared_ptr<vorn::OperationLive>) override {
    co_return vorn::Error::internal("not served here");
  }
  asio::awaitable<vorn::Result<void>> wait_shutdown() override { co_return vorn::ok_result(); }
  std::uint64_t live_sessions() override { return load_ & 1; }
  std::uint64_t held_forwards() override { return (load_ >> 1) & 1; }
  std::uint64_t active_operations() override { return (load_ >> 2) & 1; }
  asio::awaitable<void> cancel_operations() override { co_return; }
  void leave_operations_running() override {}
  void cut_shutdown_grace() override {}
  void cut_off_requests() override {}
  asio::awaitable<void> close_unsent_operations() override { co_return; }
  std::size_t write_unsaved_records() override { return 0; }
  vorn::Pool* pool() override { return nullptr; }
  bool capture_in_use(const std::string&) override { return false; }
  asio::awaitable<void> sweep_sessions(std::chrono::seconds) override { co_return; }
  asio::awaitable<bool> try_idle_shutdown() override { co_return false; }

 private:
  std::uint8_t load_;
};

// The line as the daemon's reading loop assembles it from chunks of `size` bytes.
vorn::Result<std::string> assemble(std::string_view bytes, std::size_t size) {
  vorn::LineAssembler line(vorn::envelope_prefix(kToken));
  while (!bytes.empty()) {
    const std::size_t n = std::min(size, bytes.size());
    auto done = line.feed(bytes.substr(0, n));
    if (!done.ok()) return std::move(done).error();
    bytes.remove_prefix(n);
    if (*done) break;
  }
  return std::move(line).finish();
}

// What the client reads of the reply to a refused request.
void client_reads(const vorn::Error& refusal) {
  std::string line;
  vorn::serialize_json(vorn::Response{refusal}, line);
  auto back = vorn::response_from_line(line);
  check(back.ok(), "a refusal's reply does not read", line);
  const auto* error = std::get_if<vorn::Error>(&back->body);
  check(error != nullptr && *error == refusal, "a refusal's reply reads as another", line);
}

bool same_envelope(const vorn::Envelope& a, const vorn::Envelope& b) {
  return a.token == b.token && a.version == b.version && a.client_pid == b.client_pid &&
         a.client_cwd == b.client_cwd && a.observer == b.observer && a.request == b.request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t settings = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((settings & 0x80) != 0) bytes = vorn::envelope_prefix(kToken) + bytes;
  LoadOnly engine(settings);
  const bool concurrent = (settings & 8) != 0;
  const std::string mine = vorn::build_version();

  auto line = assemble(bytes, bytes.size() + 1);
  auto chunked = assemble(bytes, 1 + ((settings >> 4) & 7));
  check(line.ok() == chunked.ok(), "chunking changed whether a line reads");
  if (!line.ok()) {
    check(chunked.error() == line.error(), "chunking changed a line's failure");
    client_reads(line.error());
    return 0;
  }
  check(*chunked == *line, "chunking changed a line");
  if (line->empty()) return 0;  // the client went without asking

  auto envelope = vorn::read_request_line(*line, mine, engine);
  if (!envelope.ok()) {
    client_reads(envelope.error());
    return 0;
  }
  auto admitted = vorn::admit_request(*envelope, kToken, mine, concurrent, engine);
  if (!admitted.ok()) {
    client_reads(admitted.error());
    return 0;
  }
  check(envelope->token == kToken, "served without the daemon's token", envelope->token);

  std::string again;
  vorn::serialize_json(*envelope, again);
  auto back = vorn::read_request_line(again, mine, engine);
  check(back.ok() && same_envelope(*back, *envelope), "a served envelope reads back as another",
        again);
  auto readmitted = vorn::admit_request(*back, kToken, mine, concurrent, engine);
  check(readmitted.ok() && *readmitted == *admitted, "a served envelope written again is refused",
        again);
  return 0;
}
