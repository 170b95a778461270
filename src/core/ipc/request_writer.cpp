// Writing a request: the method, then the params from their table.

#include <type_traits>
#include <variant>

#include "core/ipc/request_codec.hpp"
#include "core/ipc/request_tables.hpp"
#include "core/json/writer.hpp"

namespace vorn {

void serialize_json(const Request& request, std::string& out) {
  json::ObjectWriter w(out);
  w.str("method", request.method_name());
  std::visit(
      [&](const auto& params) {
        using P = std::decay_t<decltype(params)>;
        if constexpr (!std::is_empty_v<P>) {
          w.key("params");
          wire::write_record(out, wire::record_desc<P>(), &params);
        }
      },
      request.params);
  w.end();
}

}  // namespace vorn
