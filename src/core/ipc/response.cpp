#include "core/ipc/response.hpp"

#include "core/error_json.hpp"
#include "core/json/writer.hpp"

namespace vorn {

void serialize_json(const Response& response, std::string& out) {
  json::ObjectWriter w(out);
  if (const auto* ok = std::get_if<Response::Ok>(&response.body)) {
    w.value("result", ok->result);
    if (ok->daemon) w.str("daemon", *ok->daemon);
  } else {
    w.key("error");
    serialize_json(std::get<Error>(response.body), out);
  }
  w.end();
}

}  // namespace vorn
