// The layer stack's two ways of answering: at once, in plain calls, when no
// layer and no handler waits (answer_now), else in its coroutine (answer).
// Either way a request gets the same answer.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_async.h"
#include "zorvane/api/layers.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::api {
namespace {

// The default Host of request() names the same port, and the stack passes this one to its
// foreign-host check, so change the two together.
constexpr uint16_t kPort = 7333;

// An instant route, a route whose handler waits (a coroutine), and an
// instant one that throws.
std::shared_ptr<const Router> routes() {
  // Builds a fresh router on each call, so every case below gets a stack of its own.
  Router router;
  router.add("GET", "/instant", [](RouteRequest&) { return http::Response::with_text(200, "text/plain", "now"); });
  // This handler never suspends. Returning an awaitable is enough to make answer_now() decline the
  // route. No request here supplies "x", so the body is "waited " with its trailing space.
  router.add("GET", "/waits", [](RouteRequest& r) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::with_text(200, "text/plain", "waited " + std::string(r.param("x")));
  });
  // The return type must be spelled out: a lambda that only throws would otherwise be deduced to
  // return void.
  router.add("GET", "/throws", [](RouteRequest&) -> http::Response { throw std::runtime_error("instant broke"); });
  return std::make_shared<const Router>(std::move(router));
}

http::Request request(std::string method, std::string target, std::vector<http::Header> headers = {},
                      std::string host = "127.0.0.1:7333") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.add("Host", std::move(host));
  for (auto& h : headers) r.headers.add(std::move(h.name), std::move(h.value));
  return r;
}

// Runs each case through both ways of answering and holds both to one expected status and body.
// at_once says whether answer_now() must answer or hand the request on with nullopt.
TEST(LayerStack, AnswersAtOnceWhatNeedsNoWaitAndLeavesTheRestUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> key;  // the stack's access key
    http::Request request;
    bool at_once;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"instant route", std::nullopt, request("GET", "/instant"), true, 200, "now"});
  // The stack leaves the body in the answer to a HEAD, so the text expected is that of the GET.
  cases.push_back({"HEAD of an instant route", std::nullopt, request("HEAD", "/instant"), true, 200, "now"});
  cases.push_back({"waiting route", std::nullopt, request("GET", "/waits"), false, 200, "waited "});
  cases.push_back({"no such path", std::nullopt, request("GET", "/nope"), true, 404, ""});
  cases.push_back({"method not registered", std::nullopt, request("POST", "/instant"), true, 405, ""});
  // Preflights are answered before the route is resolved, so a waiting handler behind the path
  // does not matter.
  cases.push_back({"preflight", std::nullopt, request("OPTIONS", "/waits"), true, 200, ""});
  cases.push_back(
      {"foreign host", std::nullopt, request("GET", "/waits", {}, "evil.test"), true, 403, ""});
  cases.push_back({"instant route without the key", "k", request("GET", "/instant"), true, 401, ""});
  // answer_now() looks at the route before the key, so it declines this request too, and the 401
  // comes from answer() alone. With an instant route, as in the case above, both give it.
  cases.push_back({"waiting route without the key", "k", request("GET", "/waits"), false, 401, ""});
  cases.push_back({"waiting route with the key", "k", request("GET", "/waits", {{"X-API-Key", "k"}}), false, 200,
                   "waited "});
  cases.push_back({"instant handler that throws", std::nullopt, request("GET", "/throws"), true, 500, ""});

  runtime::Runtime rt(1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerSettings settings;
    settings.port = kPort;
    settings.api_key = c.key;
    const LayerStack stack(settings, routes());
    http::Request& req = c.request;
    // Kept because both ways take the request by mutable reference, and answer() moves it into the
    // timed work. The copy is the yardstick for the untouched check and the source of a fresh
    // request for the coroutine.
    const http::Request before = req;
    std::optional<http::Response> now = stack.answer_now(req);
    EXPECT_EQ(now.has_value(), c.at_once);
    if (!now) {
      // Left as it was, for the coroutine.
      EXPECT_EQ(req.method, before.method);
      EXPECT_EQ(req.target, before.target);
      EXPECT_EQ(req.headers.size(), before.headers.size());
    }
    // The coroutine gives the same answer to every request.
    http::Request again = before;
    const http::Response awaited = testing::run_async(rt, stack.answer(again));
    // The first entry is null when answer_now() declined; the coroutine's answer is then checked
    // alone.
    const http::Response* const answers[] = {now ? &*now : nullptr, &awaited};
    for (const http::Response* answer : answers) {
      if (answer == nullptr) continue;
      EXPECT_EQ(answer->status, c.status);
      // An answer without a text body counts as an empty one, as the refusals expect.
      const std::string* text = answer->body.as_text();
      EXPECT_EQ(text ? *text : std::string(), c.body);
      // Refusals and errors must carry this field as well, not just the answers of handlers.
      EXPECT_EQ(answer->headers.get("vary"), kVary);
    }
    if (now) {
      for (const auto& field : awaited.headers) {
        EXPECT_EQ(now->headers.get(field.name), field.value) << field.name;
      }
      // The loop finds fields that the immediate answer lacks or holds with another value; equal
      // sizes rule out extra ones.
      EXPECT_EQ(now->headers.size(), awaited.headers.size());
    }
  }
}

}  // namespace
}  // namespace zorvane::api
