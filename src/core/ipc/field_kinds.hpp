#pragma once
// The field kinds that record tables are made of: one per C++ field type and
// wire form. The names in quotes are the expectations that reading errors
// name ("invalid type: {}, expected u64").

#include "core/ipc/field_table.hpp"

namespace vorn::wire {

extern const FieldKind kText;      // std::string, "a string"
extern const FieldKind kOptText;   // std::optional<std::string>, null = absent
extern const FieldKind kBool;      // bool, "a boolean"
extern const FieldKind kOptBool;   // std::optional<bool>: unset differs from false
extern const FieldKind kU16;       // std::uint16_t, "u16"
extern const FieldKind kU32;       // std::uint32_t, "u32"
extern const FieldKind kU64;       // std::uint64_t, "u64"
extern const FieldKind kUsize;     // std::uint64_t counts and sizes, "usize"
extern const FieldKind kOptU16;    // std::optional<std::uint16_t>
extern const FieldKind kOptU32;    // std::optional<std::uint32_t>
extern const FieldKind kOptU64;    // std::optional<std::uint64_t>, "u64"
extern const FieldKind kOptUsize;  // std::optional<std::uint64_t>, "usize"
extern const FieldKind kOptI64;    // std::optional<std::int64_t>, "i64"
extern const FieldKind kF64;       // double: non-finite written as null, null read as NaN
extern const FieldKind kOptF64;    // std::optional<double>
extern const FieldKind kStrList;   // std::vector<std::string>
extern const FieldKind kEnvPairs;  // EnvPairs: arrays of two strings
extern const FieldKind kU64Map;    // std::map<std::string, std::uint64_t>
extern const FieldKind kTextMap;   // std::map<std::string, std::string>, ascending keys
extern const FieldKind kLoad;      // std::optional<LoadAvg>: exactly three floats
extern const FieldKind kOptError;  // std::optional<Error>

// Enumerations, nested records, lists and maps of records are the variable
// templates kEnumKind<E>, kOptEnumKind<E>, kRecordKind<R>, kOptRecordKind<R>,
// kListKind<R> and kMapKind<R> of field_kinds_impl.hpp.

}  // namespace vorn::wire
