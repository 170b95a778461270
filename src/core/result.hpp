#pragma once
// Result<T, E>: a value or an error, returned instead of thrown. Our own type
// because libstdc++ 12 hides <expected> from clang.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace vorn {

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(const E& e) : v_(std::in_place_index<1>, e) {}
  Result(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  T& checked_value() {
    assert(ok());
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& e) : e_(e) {}
  Result(E&& e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

/// Success of a Result<void>.
inline Result<void> ok_result() { return {}; }

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

/// Evaluates a Result expression and returns its error from the enclosing function.
#define VORN_TRY(expr)                                               \
  do {                                                               \
    auto&& vorn_try_result_ = (expr);                                \
    if (!vorn_try_result_.ok()) return std::move(vorn_try_result_).error(); \
  } while (0)

/// `VORN_ASSIGN(auto x, expr);` declares x from a successful Result or returns its error.
#define VORN_ASSIGN(decl, expr) VORN_ASSIGN_IMPL(VORN_CONCAT(vorn_assign_, __LINE__), decl, expr)
#define VORN_ASSIGN_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()

/// The coroutine forms of VORN_TRY and VORN_ASSIGN (co_return instead of return).
#define VORN_CO_TRY(expr)                                                       \
  do {                                                                          \
    auto&& vorn_try_result_ = (expr);                                           \
    if (!vorn_try_result_.ok()) co_return std::move(vorn_try_result_).error(); \
  } while (0)
#define VORN_CO_ASSIGN(decl, expr) VORN_CO_ASSIGN_IMPL(VORN_CONCAT(vorn_assign_, __LINE__), decl, expr)
#define VORN_CO_ASSIGN_IMPL(tmp, decl, expr)        \
  auto tmp = (expr);                                \
  if (!tmp.ok()) co_return std::move(tmp).error();  \
  decl = std::move(tmp).value()
