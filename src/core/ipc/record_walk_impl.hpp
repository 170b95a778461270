#pragma once
// The record walker: reads one record from any source by its table.
// Included through field_kinds_impl.hpp.

#include <cstdint>
#include <string>

#include "core/ipc/field_table.hpp"
#include "core/ipc/read_sources.hpp"
#include "core/result.hpp"

namespace vorn::wire {

/// "struct X with N elements"
std::string length_expectation(const RecordDesc& desc);

template <class Src>
json::Result<void> walk_record(Src& src, const RecordDesc& desc, void* record) {
  const auto& fields = desc.fields;
  const std::size_t n = fields.size();
  auto may_miss = [&](const FieldDesc& f, bool array_form) {
    if (desc.all_defaulted || f.need == Need::kDefaulted) return true;
    return !array_form && f.need == Need::kOptional;
  };
  VORN_ASSIGN(Shape shape, src.begin(desc.expect, desc.array_form ? kAcceptBoth : kAcceptObject));
  if (shape == Shape::kObject) {
    std::uint64_t seen = 0;
    for (;;) {
      VORN_ASSIGN(auto key, src.next_key());
      if (!key) break;
      const std::size_t i = field_index(desc, *key);
      if (i == n) {
        VORN_TRY(src.skip_pending());
        continue;
      }
      if ((seen >> i) & 1U) return src.fail(json::duplicate_field(fields[i].key));
      seen |= std::uint64_t{1} << i;
      VORN_TRY(src.read_pending(*fields[i].kind, fields[i].at(record)));
    }
    VORN_TRY(src.end_object());
    for (std::size_t i = 0; i < n; ++i) {
      if (!((seen >> i) & 1U) && !may_miss(fields[i], false)) {
        return src.fail(json::missing_field(fields[i].key));
      }
    }
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    VORN_ASSIGN(bool more, src.has_element());
    if (!more) {
      for (std::size_t j = i; j < n; ++j) {
        if (!may_miss(fields[j], true)) {
          VORN_TRY(src.end_array(n));
          return src.fail(json::invalid_length(j, length_expectation(desc)));
        }
      }
      break;
    }
    VORN_TRY(src.read_element(*fields[i].kind, fields[i].at(record)));
  }
  return src.end_array(n);
}

}  // namespace vorn::wire
