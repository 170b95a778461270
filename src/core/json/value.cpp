#include "core/json/value.hpp"

#include <bit>
#include <cassert>
#include <unordered_map>

namespace vorn::json {
namespace {

// Below this many entries a linear scan beats hashing; above it, objects read
// from outside text (which may hold millions of keys) stay linear to build.
constexpr std::size_t kIndexThreshold = 16;

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Object::Index {
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> positions;
};

Object::Object() = default;
Object::~Object() = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;

Object::Object(const Object& other) : entries_(other.entries_) {
  if (other.index_) rebuild_index();
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
    if (other.index_) rebuild_index();
  }
  return *this;
}

void Object::rebuild_index() {
  index_ = std::make_unique<Index>();
  index_->positions.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i].key, i);
}

std::size_t Object::position_of(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? entries_.size() : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return i;
  }
  return entries_.size();
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = position_of(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

Value* Object::find(std::string_view key) {
  std::size_t i = position_of(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

Value& Object::insert(std::string key, Value value) {
  std::size_t i = position_of(key);
  if (i < entries_.size()) {
    entries_[i].value = std::move(value);
    return entries_[i].value;
  }
  if (index_) index_->positions.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), std::move(value)});
  if (!index_ && entries_.size() > kIndexThreshold) rebuild_index();
  return entries_.back().value;
}

std::optional<Value> Object::remove(std::string_view key) {
  std::size_t i = position_of(key);
  if (i == entries_.size()) return std::nullopt;
  Value removed = std::move(entries_[i].value);
  if (index_) index_->positions.erase(index_->positions.find(key));
  std::size_t last = entries_.size() - 1;
  if (i != last) {
    entries_[i] = std::move(entries_[last]);
    if (index_) index_->positions.find(std::string_view(entries_[i].key))->second = i;
  }
  entries_.pop_back();
  return removed;
}

bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  if (kind() == Kind::kF64) {
    return std::bit_cast<std::uint64_t>(as_f64()) == std::bit_cast<std::uint64_t>(other.as_f64());
  }
  return v_ == other.v_;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kU64:
      return "u64";
    case Kind::kI64:
      return "i64";
    case Kind::kF64:
      return "f64";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "?";
}

}  // namespace vorn::json
