#pragma once
// The bodies of the field kinds and of the record walker. Only the .cpp files
// that declare record tables include this header.
//
// A codec C for a field type T has:
//   static void write(std::string& out, const T&);   compact JSON text
//   static json::Value to_value(const T&);
//   static bool empty(const T&);                     "left out when empty"
//   template <class Src> static json::Result<void> read(Src&, T&);
// make_kind<T, C>() turns it into a FieldKind for the tables.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ipc/field_kinds.hpp"
#include "core/ipc/read_sources.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/wire_enums.hpp"
#include "core/json/value_read.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace vorn::wire {

template <class Src>
json::Result<void> walk_record(Src& src, const RecordDesc& desc, void* record);

template <class T, class C>
constexpr FieldKind make_kind() {
  return FieldKind{
      [](std::string& out, const void* f) { C::write(out, *static_cast<const T*>(f)); },
      [](const void* f) { return C::to_value(*static_cast<const T*>(f)); },
      [](const void* f) { return C::empty(*static_cast<const T*>(f)); },
      [](json::Reader& in, void* f) {
        StreamSrc src(in);
        return C::read(src, *static_cast<T*>(f));
      },
      [](json::Value& in, void* f) {
        ValueSrc src(in);
        return C::read(src, *static_cast<T*>(f));
      },
      [](json::Content& in, void* f) {
        ContentSrc src(in);
        return C::read(src, *static_cast<T*>(f));
      },
  };
}

template <class T, class C>
inline constexpr FieldKind kKindOf = make_kind<T, C>();

struct TextC {
  static void write(std::string& out, const std::string& s) { json::write_string(out, s); }
  static json::Value to_value(const std::string& s) { return json::Value(s); }
  static bool empty(const std::string& s) { return s.empty(); }
  template <class Src>
  static json::Result<void> read(Src& src, std::string& out) {
    VORN_ASSIGN(json::Value v, src.scalar());
    return src.settle(json::take_str(std::move(v)), out);
  }
};

struct BoolC {
  static void write(std::string& out, bool b) { json::write_bool(out, b); }
  static json::Value to_value(bool b) { return json::Value(b); }
  static bool empty(bool b) { return !b; }
  template <class Src>
  static json::Result<void> read(Src& src, bool& out) {
    VORN_ASSIGN(json::Value v, src.scalar());
    return src.settle(json::get_boolean(v), out);
  }
};

/// Unsigned integers of type T; Name::kExpect is the type's name in messages.
template <class T, class Name>
struct UIntC {
  static void write(std::string& out, T n) { json::write_u64(out, n); }
  static json::Value to_value(T n) { return json::Value(static_cast<std::uint64_t>(n)); }
  static bool empty(T n) { return n == 0; }
  template <class Src>
  static json::Result<void> read(Src& src, T& out) {
    VORN_ASSIGN(json::Value v, src.scalar());
    return src.settle(json::get_uint(v, std::numeric_limits<T>::max(), Name::kExpect), out);
  }
};

struct I64C {
  static void write(std::string& out, std::int64_t n) { json::write_i64(out, n); }
  static json::Value to_value(std::int64_t n) { return json::Value(n); }
  static bool empty(std::int64_t n) { return n == 0; }
  template <class Src>
  static json::Result<void> read(Src& src, std::int64_t& out) {
    VORN_ASSIGN(json::Value v, src.scalar());
    return src.settle(json::get_int(v), out);
  }
};

/// Floats: a non-finite value is written as null, and null reads back as NaN
/// so that such a record stays readable.
struct F64C {
  static void write(std::string& out, double d) { json::write_f64(out, d); }
  static json::Value to_value(double d) {
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
  }
  static bool empty(double) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, double& out) {
    VORN_ASSIGN(json::Value v, src.scalar());
    if (v.is_null()) {
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    return src.settle(json::get_float(v), out);
  }
};

/// An optional value: null reads as absent and is written for absent.
template <class T, class C>
struct OptC {
  static void write(std::string& out, const std::optional<T>& o) {
    if (o) {
      C::write(out, *o);
    } else {
      json::write_null(out);
    }
  }
  static json::Value to_value(const std::optional<T>& o) {
    return o ? C::to_value(*o) : json::Value(nullptr);
  }
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
  template <class Src>
  static json::Result<void> read(Src& src, std::optional<T>& out) {
    VORN_ASSIGN(bool null, src.take_null());
    if (null) {
      out.reset();
      return {};
    }
    return C::read(src, out.emplace());
  }
};

/// A list: a JSON array of elements read with C.
template <class T, class C>
struct ListC {
  static void write(std::string& out, const std::vector<T>& list) {
    json::ArrayWriter w(out);
    for (const T& item : list) {
      w.element();
      C::write(out, item);
    }
    w.end();
  }
  static json::Value to_value(const std::vector<T>& list) {
    json::Array a;
    a.reserve(list.size());
    for (const T& item : list) a.push_back(C::to_value(item));
    return json::Value(std::move(a));
  }
  static bool empty(const std::vector<T>& list) { return list.empty(); }
  template <class Src>
  static json::Result<void> read(Src& src, std::vector<T>& out) {
    VORN_TRY(src.begin("a sequence", kAcceptArray));
    out.clear();  // a list read replaces the field's default, never extends it
    for (;;) {
      VORN_ASSIGN(bool more, src.has_element());
      if (!more) break;
      VORN_TRY(src.read_element(kKindOf<T, C>, &out.emplace_back()));
    }
    return src.end_array(0);
  }
};

/// A map from text keys, written in ascending byte order of the keys; a key
/// read twice keeps its last value.
template <class T, class C>
struct MapC {
  using M = std::map<std::string, T>;
  static void write(std::string& out, const M& m) {
    json::ObjectWriter w(out);
    for (const auto& [key, value] : m) {
      w.key(key);
      C::write(out, value);
    }
    w.end();
  }
  static json::Value to_value(const M& m) {
    json::Object o;
    o.reserve(m.size());
    for (const auto& [key, value] : m) o.insert(key, C::to_value(value));
    return json::Value(std::move(o));
  }
  static bool empty(const M& m) { return m.empty(); }
  template <class Src>
  static json::Result<void> read(Src& src, M& out) {
    VORN_TRY(src.begin("a map", kAcceptObject));
    out.clear();
    for (;;) {
      VORN_ASSIGN(auto key, src.next_key());
      if (!key) break;
      std::string name(*key);
      T value{};
      VORN_TRY(src.read_pending(kKindOf<T, C>, &value));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return src.end_object();
  }
};

/// The names an enumeration is read and written by.
template <class E>
struct EnumNamesOf {
  static std::span<const std::string_view> names() { return WireNames<E>::kNames; }
};
template <>
struct EnumNamesOf<ErrorCode> {
  static std::span<const std::string_view> names();
};

/// An enumeration by name: a string, or an object whose only key is the name
/// and whose value is null.
template <class E>
struct EnumC {
  static std::string_view name(E e) { return EnumNamesOf<E>::names()[static_cast<std::size_t>(e)]; }
  static void write(std::string& out, E e) { json::write_string(out, name(e)); }
  static json::Value to_value(E e) { return json::Value(name(e)); }
  static bool empty(E) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, E& out) {
    VORN_ASSIGN(std::size_t index, src.read_enum(EnumNamesOf<E>::names()));
    out = static_cast<E>(index);
    return {};
  }
};

/// A nested record read and written from its table.
template <class R>
struct RecordC {
  static void write(std::string& out, const R& r) { write_record(out, record_desc<R>(), &r); }
  static json::Value to_value(const R& r) { return record_to_value(record_desc<R>(), &r); }
  static bool empty(const R&) { return false; }
  template <class Src>
  static json::Result<void> read(Src& src, R& out) {
    return walk_record(src, record_desc<R>(), &out);
  }
};

template <class E>
inline constexpr FieldKind kEnumKind = make_kind<E, EnumC<E>>();
template <class E>
inline constexpr FieldKind kOptEnumKind = make_kind<std::optional<E>, OptC<E, EnumC<E>>>();
template <class R>
inline constexpr FieldKind kRecordKind = make_kind<R, RecordC<R>>();
template <class R>
inline constexpr FieldKind kOptRecordKind = make_kind<std::optional<R>, OptC<R, RecordC<R>>>();
template <class R>
inline constexpr FieldKind kListKind = make_kind<std::vector<R>, ListC<R, RecordC<R>>>();
template <class R>
inline constexpr FieldKind kOptListKind =
    make_kind<std::optional<std::vector<R>>, OptC<std::vector<R>, ListC<R, RecordC<R>>>>();
template <class R>
inline constexpr FieldKind kMapKind = make_kind<std::map<std::string, R>, MapC<R, RecordC<R>>>();

}  // namespace vorn::wire

#include "core/ipc/record_walk_impl.hpp"
