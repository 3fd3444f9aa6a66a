// Result<T>: a value or a ZorvaneError. No exception crosses a module boundary;
// fallible operations return one of these instead.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane/error.h"

namespace zorvane {

// Holds either a value or an error in one variant and converts implicitly from both, so a function
// can return either one directly. Callers test ok() before touching value() or error(), since each
// accessor asserts that its side is the one held. The void specialisation keeps the same
// interface, which lets the macros at the end test any Result, move its error out and return it as
// a Result of a different value type.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, ZorvaneError>, "Result<ZorvaneError> is meaningless");

 public:
  using value_type = T;

  Result(ZorvaneError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  // The constraints keep this forwarding constructor from taking over errors or copies of a Result
  // when T itself could be built from them, as std::any could.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, ZorvaneError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

  ZorvaneError& error() & { assert(!ok()); return std::get<1>(v_); }
  const ZorvaneError& error() const& { assert(!ok()); return std::get<1>(v_); }
  ZorvaneError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the stored value, because the Result is const here; the caller's fallback expression
    // is evaluated even on success.
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is the value and index 1 the error; ok() and the constructors depend on this order.
  std::variant<T, ZorvaneError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(ZorvaneError error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  ZorvaneError& error() & { assert(!ok()); return *error_; }
  const ZorvaneError& error() const& { assert(!ok()); return *error_; }
  ZorvaneError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  // Empty means success, so a default-constructed Result<void> is ok.
  std::optional<ZorvaneError> error_;
};

// A successful Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace zorvane

#define ZORVANE_CONCAT_INNER(a, b) a##b
#define ZORVANE_CONCAT(a, b) ZORVANE_CONCAT_INNER(a, b)

// Propagates a failure out of a function returning Result<...>.
#define ZORVANE_TRY(expr)                                       \
  do {                                                          \
    auto&& zorvane_try_result_ = (expr);                        \
    if (!zorvane_try_result_) return std::move(zorvane_try_result_).error(); \
  } while (0)

// `ZORVANE_TRY_ASSIGN(auto x, f());` declares x from the value or returns the failure.
#define ZORVANE_TRY_ASSIGN(lhs, expr) ZORVANE_TRY_ASSIGN_IMPL(ZORVANE_CONCAT(zorvane_r_, __LINE__), lhs, expr)
// Not wrapped in do/while, because a variable declared by lhs must outlive the macro. It therefore
// expands to several statements and needs a braced block, and two uses on one line of the same
// scope would clash over tmp.
#define ZORVANE_TRY_ASSIGN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                              \
  if (!tmp) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()

// The same two for coroutines (co_return).
#define ZORVANE_CO_TRY(expr)                                       \
  do {                                                             \
    auto&& zorvane_try_result_ = (expr);                           \
    if (!zorvane_try_result_) co_return std::move(zorvane_try_result_).error(); \
  } while (0)
#define ZORVANE_CO_TRY_ASSIGN(lhs, expr) ZORVANE_CO_TRY_ASSIGN_IMPL(ZORVANE_CONCAT(zorvane_r_, __LINE__), lhs, expr)
#define ZORVANE_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp) co_return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
