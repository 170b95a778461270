#pragma once
// The request's JSON forms: the compact text the client writes into the
// envelope line, the daemon's reading of that text as it arrives, and the
// reading of a request built as a JSON value (the MCP server's path).
//
// The readers accept more than the writer produces: keys in either order,
// unknown keys (skipped), `params` null or missing for the six methods
// without params, the method as an object whose single key is its name with
// the value null, and the array of method and params.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/ipc/request.hpp"
#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace vorn {

/// Appends the request object: `method`, then `params` for a method that has
/// them. The envelope writer calls it right after writing the key `request`.
void serialize_json(const Request& request, std::string& out);

/// Reads one request value from the text. The reader stands behind it after.
json::Result<Request> request_deserialize_stream(json::Reader& in);

/// Behind the key `method`: the colon, then the method as a string or as an
/// object whose single key names it (value null). Returns the method's index.
json::Result<std::size_t> request_stream_read_tag(json::Reader& in);
/// A string naming a method ("variant identifier" for any other value).
json::Result<std::size_t> stream_read_request_method(json::Reader& in);

/// The params of a method without params: only null, else the invalid-type
/// error expecting "unit variant {type}::{variant}".
json::Result<void> stream_read_unit_params(json::Reader& in, std::string_view type_name,
                                           std::string_view variant);
json::Result<void> request_unit_params_from_content(const json::Content& params,
                                                    std::string_view variant);
json::Result<void> value_expect_unit_params(const json::Value& params, std::string_view variant);

/// The params of method `method` (0 to 44) read from the text (the reader at
/// the params value), from buffered content (errors without position: the
/// caller places them) or from a JSON value.
json::Result<Request> request_deserialize_params_stream(std::size_t method, json::Reader& in);
json::Result<Request> request_deserialize_params_content(std::size_t method,
                                                         json::Content&& params);
json::Result<Request> request_deserialize_params_value(std::size_t method, json::Value&& params);
/// The params of a line that came before its method: the value's text, whose
/// syntax and nesting were checked already (Reader::check_value). Read as
/// buffered content is read: an over-long array is an invalid length, and
/// errors carry no position.
json::Result<Request> request_deserialize_params_span(std::size_t method, std::string_view params);

/// A request held as a JSON value (taken over); errors carry no position.
json::Result<Request> request_from_value(json::Value&& value);
/// The value of `method` in such a request: a string or a single-key object.
json::Result<std::size_t> request_method_from_value(json::Value&& value);

}  // namespace vorn
