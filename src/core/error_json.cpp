#include "core/error_json.hpp"

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace vorn {

json::Value to_value(ErrorCode code) { return json::Value(error_code_name(code)); }

json::Value to_value(const Error& error) {
  json::Object o;
  o.reserve(error.hint ? 3 : 2);
  o.insert("code", to_value(error.code));
  o.insert("message", json::Value(error.message));
  if (error.hint) o.insert("hint", json::Value(*error.hint));
  return json::Value(std::move(o));
}

void serialize_json(const Error& error, std::string& out) {
  json::ObjectWriter o(out);
  o.str("code", error_code_name(error.code));
  o.str("message", error.message);
  if (error.hint) o.str("hint", *error.hint);
  o.end();
}

}  // namespace vorn
