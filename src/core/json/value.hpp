#pragma once
// The in-memory JSON value: null, booleans, three number kinds, texts, arrays
// and insertion-ordered objects. Object edits follow fixed rules whose order
// users see in our output: a present key is replaced in place, and removing a
// key moves the last key into the removed key's position.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::json {

/// The kind of a JSON value. A signed integer is always negative: 0 and up are
/// unsigned, so one number has one kind whether it was built or read.
enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

class Value;
using Array = std::vector<Value>;

/// An insertion-ordered map from text keys to values, each key held once.
class Object {
 public:
  struct Entry;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Object();
  ~Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);

  /// The value under key, or null when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  /// Adds key at the end, or replaces its value in place when it is present.
  /// Returns the stored value.
  Value& insert(std::string key, Value value);
  /// Removes key; the last entry takes its position. None when absent.
  std::optional<Value> remove(std::string_view key);

  const_iterator begin() const;
  const_iterator end() const;
  /// Mutable iteration: values may change, keys must not.
  iterator begin();
  iterator end();
  const Entry& at(std::size_t index) const;

  /// Same entries in the same order.
  bool operator==(const Object& other) const;

 private:
  struct Index;  // key → position, kept only for large objects
  std::size_t position_of(std::string_view key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : v_(static_cast<std::uint64_t>(n)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T n) {
    if (n < 0) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Checked access: the kind must match (asserted).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Access that tolerates another kind: null when the kind differs.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  /// The member under key of an object; null for an absent key or a non-object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  /// Same kind and same content; floats compare by their bits (so -0.0 differs
  /// from 0.0 and a NaN equals the same NaN), objects in entry order.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Object::Entry {
  std::string key;
  Value value;
  bool operator==(const Entry&) const = default;
};

// Defined here, where Entry is complete.
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline const Object::Entry& Object::at(std::size_t index) const { return entries_[index]; }

/// The kind's name for diagnostics ("null", "bool", "u64", ...).
std::string_view kind_name(Kind kind);

}  // namespace vorn::json
