#pragma once
// Short names for the record tables' columns. Only the codec .cpp files
// include this, after field_kinds_impl.hpp.

#include "core/ipc/field_table.hpp"

namespace vorn::wire::table {

inline constexpr Need kReq = Need::kRequired;
inline constexpr Need kOpt = Need::kOptional;
inline constexpr Need kDef = Need::kDefaulted;
inline constexpr Omit kAlways = Omit::kNever;
inline constexpr Omit kIfEmpty = Omit::kIfEmpty;

}  // namespace vorn::wire::table
