#include "core/ipc/pretty_fields.hpp"

#include "core/ipc/field_kinds.hpp"
#include "core/json/writer.hpp"

namespace vorn {

void pretty_json_write_key(json::PrettyWriter& w, std::string_view key) { w.key(key); }

void pretty_json_write_opt_str_value(json::PrettyWriter& w, std::string_view key,
                                     const std::optional<std::string>& value) {
  w.key(key);
  wire::kOptText.write(w.out(), &value);
}

void pretty_json_write_u16_value(json::PrettyWriter& w, std::string_view key, std::uint16_t value) {
  w.key(key);
  json::write_u64(w.out(), value);
}

}  // namespace vorn
