// The control API's router: paths and methods bound to handlers.
//
// Paths match only as written: no trailing slash, no prefix match. A ":name"
// segment matches one whole, non-empty segment; handlers receive it
// percent-decoded (decoding happens after matching, so "%2F" never splits a
// segment). Where a fixed segment and a parameter both match, the fixed one
// wins ("/api/services/overrides" is never "/api/services/:name").
//
// Answers of the router itself, all with empty bodies and no content type:
// 404 for a path no route matches; 405 with "Allow" for a method the path does
// not register, the methods listed in registration order, joined by commas
// without blanks, HEAD right after GET. HEAD on a GET path runs the GET
// handler (the HTTP core drops the body). A parameter that does not decode to
// UTF-8 is answered 400 with a plain-text reason.
//
// A route's handler is a coroutine (it may wait: the orchestrator's
// operations) or a plain function that answers at once (the liveness probe):
// the layer stack answers the second kind without a coroutine, a time-out or
// a task of its own (LayerStack::answer_now).
//
// Built once, then shared read-only by every request; resolve() and allow()
// are safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/http/message.h"

namespace zorvane::api {

// One request as a route handler sees it.
struct RouteRequest {
  http::Request& http;
  // The path parameters, decoded, in path order.
  std::vector<std::pair<std::string, std::string>> params;

  // The decoded value of ":name", or "" when the route has no such parameter.
  std::string_view param(std::string_view name) const;
};

// What answers a route: made from a function of a RouteRequest& that returns
// awaitable<http::Response> (it may wait) or http::Response (it answers at
// once, never blocks, and needs no time-out). Empty when default-made.
class RouteHandler {
 public:
  using Waiting = std::function<boost::asio::awaitable<http::Response>(RouteRequest&)>;
  using Instant = std::function<http::Response(RouteRequest&)>;

  RouteHandler() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RouteHandler> && std::is_invocable_v<F&, RouteRequest&>)
  RouteHandler(F fn) {  // NOLINT: made from the lambdas of the route table
    if constexpr (std::is_same_v<std::invoke_result_t<F&, RouteRequest&>, http::Response>) {
      instant_ = std::move(fn);
    } else {
      waiting_ = std::move(fn);
    }
  }

  explicit operator bool() const { return static_cast<bool>(waiting_) || static_cast<bool>(instant_); }
  // True for a handler that answers at once.
  bool instant() const { return static_cast<bool>(instant_); }
  // The answer of an instant handler.
  http::Response answer_now(RouteRequest& request) const { return instant_(request); }
  // The answer of either kind, in a coroutine.
  boost::asio::awaitable<http::Response> operator()(RouteRequest& request) const;

 private:
  Waiting waiting_;
  Instant instant_;
};

class Router {
 public:
  // Registers `handler` for `method` ("GET", "POST", "DELETE", ...) on
  // `path` ("/api/services/:name/start"). Registering a path again adds
  // methods to it; the same method twice keeps the first handler.
  // `extra_time` is what the handler may take beyond the request time-out
  // before it is answered 408 (a stop that may wait out a grace time).
  Router& add(std::string_view method, std::string_view path, RouteHandler handler,
              std::chrono::milliseconds extra_time = std::chrono::milliseconds{0});

  // What answers one request: a handler with the decoded path parameters,
  // or the router's own answer (404, 405 or 400 as above). Plain code: the
  // caller awaits the handler in its own coroutine, with a RouteRequest over
  // the same request.
  struct Match {
    const RouteHandler* handler = nullptr;  // null: `answer` is the router's own
    std::vector<std::pair<std::string, std::string>> params;
    std::chrono::milliseconds extra_time{0};  // the handler's, as registered
    http::Response answer;
  };
  Match resolve(const http::Request& request) const;

  // The "Allow" value of the route that `path` matches, or nothing when no
  // route matches it.
  std::optional<std::string> allow(std::string_view path) const;

 private:
  struct Segment {
    bool param = false;
    std::string text;  // the fixed text, or the parameter's name
  };
  struct Method {
    std::string name;
    RouteHandler handler;
    std::chrono::milliseconds extra_time{0};
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;
    std::string allow;
  };

  using Parts = boost::container::small_vector<std::string_view, 8>;
  static Parts split_path(std::string_view path);
  const Route* match(const Parts& parts) const;
  // The route of `path` when a route without parameters is written so
  // (which then wins over any with them), else null.
  const Route* fixed(std::string_view path) const;
  static std::string make_allow(const std::vector<Method>& methods);

  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::vector<Route> routes_;
  // The routes without parameters by their path, as indices into routes_.
  std::unordered_map<std::string, size_t, PathHash, std::equal_to<>> fixed_;
};

}  // namespace zorvane::api
