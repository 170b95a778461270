#include "core/ipc/result_values.hpp"

#include "core/ipc/field_kinds_impl.hpp"

namespace vorn {

json::Value json_values_to_array(std::span<const json::Value> values) {
  return json::Value(json::Array(values.begin(), values.end()));
}

json::Value values_into_result(std::vector<json::Value> values) {
  return json::Value(std::move(values));
}

json::Value json_array_from_strings(std::span<const std::string> texts) {
  return json::Value(json::Array(texts.begin(), texts.end()));
}

json::Value perf_summary_to_value(const std::map<std::string, Stat>& summary) {
  return wire::kMapKind<Stat>.to_value(&summary);
}

}  // namespace vorn
