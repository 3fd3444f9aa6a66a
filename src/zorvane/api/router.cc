/*
 * Maps a method and path to a handler through a vector of routes. Registration cuts each pattern
 * into segments once and enters those without parameters in a hash index as well. A lookup tries
 * that index first, scans the segments only when it misses, and decodes parameters once a route is
 * chosen. The index stores positions, not pointers, because the vector may reallocate while routes
 * are added.
 */
#include "zorvane/api/router.h"

#include <algorithm>

#include "zorvane/text.h"

namespace zorvane::api {
// The segments of a path after its leading "/": "/a/b" gives a and b, "/a/"
// gives a and an empty one, "/" a single empty one.
Router::Parts Router::split_path(std::string_view path) {
  Parts out;
  // No parts at all, so a target such as "*" cannot match a pattern that starts with "/", which
  // has at least one segment.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // The parts are views into the caller's path and must not outlive it. Without a further slash,
    // substr takes the whole rest.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {
// The body runs only when the awaitable is awaited, so the handler and the request must both live
// until then.
boost::asio::awaitable<http::Response> answered_at_once(const RouteHandler& handler, RouteRequest& request) {
  co_return handler.answer_now(request);
}
}  // namespace

// Not a coroutine itself: a waiting handler's own coroutine is the only frame.
boost::asio::awaitable<http::Response> RouteHandler::operator()(RouteRequest& request) const {
  // An empty handler falls through to waiting_, and calling that throws std::bad_function_call.
  if (instant_) return answered_at_once(*this, request);
  return waiting_(request);
}

std::string_view RouteRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// Routes are told apart by their text: "/a/:id" and "/a/:name" become two routes, of which match()
// keeps the first. Methods meant for one path must therefore use one spelling.
Router& Router::add(std::string_view method, std::string_view path, RouteHandler handler,
                    std::chrono::milliseconds extra_time) {
  Route* route = nullptr;
  for (auto& r : routes_) {
    if (r.pattern == path) route = &r;
  }
  if (route == nullptr) {
    Route fresh;
    fresh.pattern = std::string(path);
    for (const auto segment : split_path(path)) {
      const bool param = !segment.empty() && segment.front() == ':';
      fresh.segments.push_back(Segment{param, std::string(param ? segment.substr(1) : segment)});
    }
    const bool has_param = std::any_of(fresh.segments.begin(), fresh.segments.end(),
                                       [](const Segment& segment) { return segment.param; });
    // The current size is the index the new route is about to get, so this must come before the
    // push_back.
    if (!has_param) fixed_.emplace(fresh.pattern, routes_.size());
    routes_.push_back(std::move(fresh));
    // Valid only until the next push_back into routes_; it is not kept beyond this call.
    route = &routes_.back();
  }
  for (const auto& m : route->methods) {
    if (m.name == method) return *this;
  }
  route->methods.push_back(Method{std::string(method), std::move(handler), extra_time});
  route->allow = make_allow(route->methods);
  return *this;
}

// HEAD is derived from GET because resolve() looks it up as GET: methods GET and POST give
// "GET,HEAD,POST".
std::string Router::make_allow(const std::vector<Method>& methods) {
  std::string allow;
  auto append = [&](std::string_view name) {
    if (!allow.empty()) allow.push_back(',');
    allow.append(name);
  };
  for (const auto& m : methods) {
    append(m.name);
    if (m.name == "GET") append("HEAD");
  }
  return allow;
}

const Router::Route* Router::match(const Parts& parts) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < parts.size() && matches; ++i) {
      const Segment& s = route.segments[i];
      // Fixed text is compared with the undecoded segment.
      matches = s.param ? !parts[i].empty() : s.text == parts[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // The first segment where the two differ in kind decides: fixed wins.
    for (size_t i = 0; i < parts.size(); ++i) {
      // For "/x/y", "/x/:p" beats "/:q/y" at segment 0 and segment 1 is not looked at. With no
      // difference in kind, the route registered first stays.
      if (route.segments[i].param != best->segments[i].param) {
        if (!route.segments[i].param) best = &route;
        break;
      }
    }
  }
  return best;
}

const Router::Route* Router::fixed(std::string_view path) const {
  const auto it = fixed_.find(path);
  return it == fixed_.end() ? nullptr : &routes_[it->second];
}

std::optional<std::string> Router::allow(std::string_view path) const {
  const Route* route = fixed(path);
  if (route == nullptr) route = match(split_path(path));
  if (route == nullptr) return std::nullopt;
  return route->allow;
}

Router::Match Router::resolve(const http::Request& request) const {
  Match out;
  const std::string_view path = request.path();
  // The usual request names a route without parameters as it is written:
  // found by its path, with no segment to split or decode.
  const Route* route = fixed(path);
  // A route found by its path leaves the parts empty, so the parameter loop below does not run.
  const Parts parts = route == nullptr ? split_path(path) : Parts{};
  if (route == nullptr) route = match(parts);
  if (route == nullptr) {
    out.answer = http::Response::empty(404);
    return out;
  }
  const std::string_view method = request.is_head() ? std::string_view("GET") : std::string_view(request.method);
  const Method* found = nullptr;
  for (const auto& m : route->methods) {
    // At most one can match, as add() refuses a second entry of the same name.
    if (m.name == method) found = &m;
  }
  if (found == nullptr) {
    out.answer = http::Response::empty(405);
    out.answer.headers.set("allow", route->allow);
    return out;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!route->segments[i].param) continue;  // a fixed route's parts are not split
    std::string value = http::percent_decode(parts[i]);
    if (!is_valid_utf8(value)) {
      // Drops parameters already decoded, so the 400 carries none.
      out.params.clear();
      out.answer = http::Response::with_text(
          400, "text/plain; charset=utf-8",
          "Invalid URL: path parameter `" + route->segments[i].text + "` is not valid UTF-8 once decoded");
      return out;
    }
    out.params.emplace_back(route->segments[i].text, std::move(value));
  }
  // Points into the router's own tables: the router must outlive the match and gain no routes
  // meanwhile.
  out.handler = &found->handler;
  out.extra_time = found->extra_time;
  return out;
}

}  // namespace zorvane::api
