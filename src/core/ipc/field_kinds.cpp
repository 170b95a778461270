// The scalar field kinds, the kinds of the few fixed shapes (pairs, the load
// triple, an optional Error) and the non-template walkers.

#include "core/ipc/field_kinds_impl.hpp"

#include <fmt/format.h>

#include "core/error_json.hpp"
#include "core/ipc/record_tables.hpp"

namespace vorn::wire {

std::span<const std::string_view> EnumNamesOf<ErrorCode>::names() {
  static const auto kNames = [] {
    std::array<std::string_view, kErrorCodeCount> names{};
    for (int i = 0; i < kErrorCodeCount; ++i) names[i] = error_code_name(static_cast<ErrorCode>(i));
    return names;
  }();
  return kNames;
}

std::string length_expectation(const RecordDesc& desc) {
  return fmt::format("{} with {} elements", desc.expect, desc.fields.size());
}

std::size_t field_index(const RecordDesc& desc, std::string_view key) {
  std::size_t i = 0;
  while (i < desc.fields.size() && desc.fields[i].key != key) ++i;
  return i;
}

void write_record(std::string& out, const RecordDesc& desc, const void* record) {
  json::ObjectWriter w(out);
  for (const FieldDesc& f : desc.fields) {
    const void* p = f.at(const_cast<void*>(record));
    if (f.omit == Omit::kIfEmpty && f.kind->is_empty(p)) continue;
    w.key(f.key);
    f.kind->write(out, p);
  }
  w.end();
}

json::Value record_to_value(const RecordDesc& desc, const void* record) {
  std::size_t count = 0;
  for (const FieldDesc& f : desc.fields) {
    const void* p = f.at(const_cast<void*>(record));
    if (f.omit == Omit::kNever || !f.kind->is_empty(p)) ++count;
  }
  json::Object o;
  o.reserve(count);
  for (const FieldDesc& f : desc.fields) {
    const void* p = f.at(const_cast<void*>(record));
    if (f.omit == Omit::kIfEmpty && f.kind->is_empty(p)) continue;
    o.insert(std::string(f.key), f.kind->to_value(p));
  }
  return json::Value(std::move(o));
}

json::Result<void> read_record_stream(json::Reader& in, const RecordDesc& desc, void* record) {
  StreamSrc src(in);
  return walk_record(src, desc, record);
}
json::Result<void> read_record_value(json::Value& in, const RecordDesc& desc, void* record) {
  ValueSrc src(in);
  return walk_record(src, desc, record);
}
json::Result<void> read_record_content(json::Content& in, const RecordDesc& desc, void* record) {
  ContentSrc src(in);
  return walk_record(src, desc, record);
}

namespace {

struct U16Name {
  static constexpr std::string_view kExpect = "u16";
};
struct U32Name {
  static constexpr std::string_view kExpect = "u32";
};
struct U64Name {
  static constexpr std::string_view kExpect = "u64";
};
struct UsizeName {
  static constexpr std::string_view kExpect = "usize";
};

using U16C = UIntC<std::uint16_t, U16Name>;
using U32C = UIntC<std::uint32_t, U32Name>;
using U64C = UIntC<std::uint64_t, U64Name>;
using UsizeC = UIntC<std::uint64_t, UsizeName>;

/// (first, second): an array of exactly two strings.
struct PairC {
  using T = std::pair<std::string, std::string>;
  static constexpr std::string_view kExpect = "a tuple of size 2";
  static void write(std::string& out, const T& p) {
    json::ArrayWriter w(out);
    w.str(p.first);
    w.str(p.second);
    w.end();
  }
  static json::Value to_value(const T& p) { return json::Value(json::Array{p.first, p.second}); }
  static bool empty(const T&) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, T& out) {
    VORN_TRY(src.begin(kExpect, kAcceptArray));
    std::string* parts[2] = {&out.first, &out.second};
    for (std::size_t i = 0; i < 2; ++i) {
      VORN_ASSIGN(bool more, src.has_element());
      if (!more) {
        VORN_TRY(src.end_array(2));
        return src.fail(json::invalid_length(i, kExpect));
      }
      VORN_TRY(src.read_element(kText, parts[i]));
    }
    return src.end_array(2);
  }
};

/// The load triple: exactly three floats.
struct LoadC {
  static constexpr std::string_view kExpect = "an array of length 3";
  static void write(std::string& out, const LoadAvg& l) {
    json::ArrayWriter w(out);
    for (double d : l) {
      w.element();
      json::write_f64(out, d);
    }
    w.end();
  }
  static json::Value to_value(const LoadAvg& l) {
    json::Array a;
    for (double d : l) a.push_back(F64C::to_value(d));
    return json::Value(std::move(a));
  }
  static bool empty(const LoadAvg&) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, LoadAvg& out) {
    VORN_TRY(src.begin(kExpect, kAcceptArray));
    for (std::size_t i = 0; i < out.size(); ++i) {
      VORN_ASSIGN(bool more, src.has_element());
      if (!more) {
        VORN_TRY(src.end_array(3));
        return src.fail(json::invalid_length(i, kExpect));
      }
      VORN_TRY(src.read_element(kF64, &out[i]));
    }
    return src.end_array(3);
  }
};

/// An Error, written as the error's own JSON forms write it and read from
/// its table.
struct ErrorC {
  static void write(std::string& out, const Error& e) { serialize_json(e, out); }
  static json::Value to_value(const Error& e) { return vorn::to_value(e); }
  static bool empty(const Error&) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, Error& out) {
    return walk_record(src, record_desc<Error>(), &out);
  }
};

}  // namespace

const FieldKind kText = make_kind<std::string, TextC>();
const FieldKind kOptText = make_kind<std::optional<std::string>, OptC<std::string, TextC>>();
const FieldKind kBool = make_kind<bool, BoolC>();
const FieldKind kOptBool = make_kind<std::optional<bool>, OptC<bool, BoolC>>();
const FieldKind kU16 = make_kind<std::uint16_t, U16C>();
const FieldKind kU32 = make_kind<std::uint32_t, U32C>();
const FieldKind kU64 = make_kind<std::uint64_t, U64C>();
const FieldKind kUsize = make_kind<std::uint64_t, UsizeC>();
const FieldKind kOptU16 = make_kind<std::optional<std::uint16_t>, OptC<std::uint16_t, U16C>>();
const FieldKind kOptU32 = make_kind<std::optional<std::uint32_t>, OptC<std::uint32_t, U32C>>();
const FieldKind kOptU64 = make_kind<std::optional<std::uint64_t>, OptC<std::uint64_t, U64C>>();
const FieldKind kOptUsize = make_kind<std::optional<std::uint64_t>, OptC<std::uint64_t, UsizeC>>();
const FieldKind kOptI64 = make_kind<std::optional<std::int64_t>, OptC<std::int64_t, I64C>>();
const FieldKind kF64 = make_kind<double, F64C>();
const FieldKind kOptF64 = make_kind<std::optional<double>, OptC<double, F64C>>();
const FieldKind kStrList = make_kind<std::vector<std::string>, ListC<std::string, TextC>>();
const FieldKind kEnvPairs = make_kind<EnvPairs, ListC<PairC::T, PairC>>();
const FieldKind kU64Map =
    make_kind<std::map<std::string, std::uint64_t>, MapC<std::uint64_t, U64C>>();
const FieldKind kTextMap =
    make_kind<std::map<std::string, std::string>, MapC<std::string, TextC>>();
const FieldKind kLoad = make_kind<std::optional<LoadAvg>, OptC<LoadAvg, LoadC>>();
const FieldKind kOptError = make_kind<std::optional<Error>, OptC<Error, ErrorC>>();

}  // namespace vorn::wire
