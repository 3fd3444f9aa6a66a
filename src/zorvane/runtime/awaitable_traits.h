// Small helpers on awaitables shared by the kit. Internal to the kit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace zorvane::runtime::detail {

// The value type of an awaitable.
template <class T>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

// The same operation yielding an optional: co_spawn hands a default-constructed
// value to its handler when the coroutine throws, so values that have no
// default (a Result, a guard) travel through it wrapped.
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

}  // namespace zorvane::runtime::detail
