#pragma once
// The two lines of the daemon pipe: the client's Envelope (token, build, who asks,
// the request) and the daemon's Response, in their JSON text forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/request.hpp"
#include "core/ipc/response.hpp"
#include "core/json/error.hpp"

namespace vorn {

struct Envelope {
  std::string token;    // the daemon's token as the client read it ("" when unreadable)
  std::string version;  // the client's build version
  std::uint32_t client_pid = 0;
  std::optional<std::string> client_cwd;
  bool observer = false;  // looks at the daemon without counting as activity
  Request request;
};

/// The compact line, without its line feed: token, version, client_pid, client_cwd,
/// observer (only when true), request.
void serialize_json(const Envelope& envelope, std::string& out);

/// The bytes every envelope line carrying `token` begins with: {"token":"<token>"
std::string envelope_prefix(std::string_view token);

/// Reads one envelope line: UTF-8 ("IPC message is not UTF-8" at the first byte that
/// is not), one object, white space only around it; token, version, client_pid and
/// request required ("missing field `{}`"), a key twice is "duplicate field `{}`",
/// other keys skipped.
json::Result<Envelope> envelope_from_line(std::string_view line);

/// Reads one reply line: an object with `result` (and `daemon` a string, null or
/// absent) is a success; one with `error` holding an Error is a failure; anything else
/// fails with "data did not match any variant of untagged enum Response" (or the
/// reader's error when the line is not JSON).
json::Result<Response> response_from_line(std::string_view line);

}  // namespace vorn
