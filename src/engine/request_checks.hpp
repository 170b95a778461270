#pragma once
// Values a request carries that no handler can serve as asked, refused before anything
// is looked up or sent, whichever front end built the request (command line, MCP
// server, a raw pipe client).

#include "core/ipc/request.hpp"
#include "core/result.hpp"

namespace vorn {

/// USAGE naming the field when a command, path or environment text bound for a host
/// holds a NUL byte (a remote command line cannot carry one: the host's shell would
/// answer with a syntax error), or when an exec's `timeout_ms` is 0 (the command would
/// be stopped as soon as it started).
Result<void> check_request_values(const Request& request);

}  // namespace vorn
