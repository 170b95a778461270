#pragma once
// The reply to one request: the result value (with the serving daemon's build
// version when a daemon of another build served it), or the error.

#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace vorn {

struct Response {
  struct Ok {
    json::Value result;
    std::optional<std::string> daemon;  // present only when another build served
    bool operator==(const Ok&) const = default;
  };
  std::variant<Ok, Error> body;

  bool operator==(const Response&) const = default;
};

/// The reply line's text, without a line end: {"result":...[,"daemon":...]}
/// or {"error":{...}}. The result is written as it is, its key order kept.
void serialize_json(const Response& response, std::string& out);

}  // namespace vorn
