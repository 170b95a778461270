#pragma once
// The texts of port forwards (-L/-R [bind:]port:host:hostport, -D [bind:]port) and
// the one-line text of a copy endpoint.

#include <string>
#include <string_view>

#include "core/ipc/copy_records.hpp"
#include "core/ipc/forward_records.hpp"
#include "core/result.hpp"

namespace vorn {

/// Parses a forward of the given kind. Brackets let an address hold colons; the bind
/// address defaults to "127.0.0.1". Errors (USAGE, no hint): "bad forward spec '{}'
/// (expected [bind:]port:host:hostport)", "bad dynamic forward spec '{}' (expected
/// [bind:]port)", "bad port in '{}'", each naming the whole text.
Result<Spec> parse_forward_spec(ForwardKind kind, std::string_view text);

/// "host:path", or the path alone for a local endpoint.
std::string endpoint_display(const Endpoint& endpoint);

}  // namespace vorn
