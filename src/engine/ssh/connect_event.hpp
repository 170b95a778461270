#pragma once
// The `connect` event of every pooled connect attempt, and the note about the
// host's last success that a failed attempt's hint gets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/host_record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

/// The fields of the `connect` event, in their fixed order.
json::Value connect_event_fields(std::string_view alias, const std::optional<std::string>& via,
                                 const Host& host, bool replaced, const SshConn* conn,
                                 const Error* error, std::uint64_t failed_ms);

/// Adds what the inventory knows of the host's history to a CONNECT or
/// TIMEOUT error of a saved host (not to a local-proxy diagnosis).
Error add_last_success_note(Error e, const Host& host, Instant now);

/// Who reads the hints of a failed connect: a request on the host, or `host test`,
/// which they must not send the user back to.
enum class ConnectHints { kRequest, kHostTest };

/// The hint of a CONNECT or TIMEOUT error of a connect that follows a stall of the
/// host's pooled connection: the host answered moments ago, so the diagnosis' hints
/// for a host never reached (another address, another port, a firewall) do not
/// apply. A local-proxy diagnosis keeps its own.
Error add_stalled_note(Error e, const Host& host, ConnectHints hints);

/// The first 16 bytes with every "T" made a space, when they end on a
/// character boundary; else the text unchanged.
std::string short_timestamp(std::string_view text);

}  // namespace vorn
