// The page-side bridge, run in node against a stand-in of the web view's
// message handler and window: what web/src/shell/bridge.ts relies on.
#include "desktop/app/bridge_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zorvane::desktop::app {
namespace {

// Joins stderr to stdout, so an error thrown in node appears in the compared text and fails the
// test with its message. The exit status is not looked at.
std::string run_node(const std::filesystem::path& script) {
  const std::string command = std::string(ZORVANE_NODE) + " " + script.string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Joins a fake window, the real bridge script, page code and event deliveries into one file, so
// they share one global scope as they would in a page. The order matters: the message handler must
// exist before the bridge runs, and the listener must be registered before the first delivery. The
// results are gathered in one object and printed as a line of JSON.
TEST(BridgeScript, InvokeResolvesOrRejectsWithTheTextAndEventsReachTheirListeners) {
  testing::TempDir dir;
  const std::filesystem::path harness = dir / "harness.js";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it. The page code is not in strict mode, so its assignment to the
  // read-only bridge is ignored instead of throwing, and replaced comes out false.
  std::ofstream(harness) << R"JS(
const posted = [];
const replies = [{ ok: true, value: null }, { ok: false, error: "Failed to start service: refused" }];
const listeners = {};
globalThis.window = globalThis;
window.webkit = { messageHandlers: { zorvane: { postMessage(m) { posted.push(m); return Promise.resolve(replies.shift()); } } } };
window.addEventListener = (n, f) => { (listeners[n] ||= []).push(f); };
window.removeEventListener = (n, f) => { listeners[n] = (listeners[n] || []).filter((x) => x !== f); };
window.dispatchEvent = (e) => { (listeners[e.type] || []).forEach((f) => f(e)); };
globalThis.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
)JS" << bridge_script() << R"JS(
const shell = window.__ZORVANE_SHELL__;
window.__ZORVANE_SHELL__ = { invoke: () => "replaced" };
const got = { replaced: window.__ZORVANE_SHELL__ !== shell, payloads: [] };
const stop = shell.listen("service:error", (p) => got.payloads.push(p));
)JS" << event_delivery_script("service:error", R"("x\"); alert(1); //</script>")") << "\n"
                          << event_delivery_script("service:mode", R"("embedded")") << "\n"
                          << "stop();\n"
                          << event_delivery_script("service:error", R"("after unlisten")") << "\n"
                          << R"JS(
(async () => {
  got.opened = await shell.invoke("plugin:opener|open_url", { url: "http://x.test" });
  try { await shell.invoke("start_daemon_service_cmd"); } catch (e) { got.rejected = e; }
  got.posted = posted;
  console.log(JSON.stringify(got));
})();
)JS";
  // Of three deliveries one payload arrives: service:mode has no listener, and the last event
  // comes after stop(). The payload that arrives holds quotes and script text, and it comes
  // through as plain data. The first queued reply resolves to null and the second rejects with its
  // text; the second posted message has null args because invoke was given none.
  EXPECT_EQ(run_node(harness),
            R"({"replaced":false,"payloads":["x\"); alert(1); //</script>"],"opened":null,)"
            R"("rejected":"Failed to start service: refused","posted":[{"command":"plugin:opener|open_url",)"
            R"("args":{"url":"http://x.test"}},{"command":"start_daemon_service_cmd","args":null}]})"
            "\n");
}

}  // namespace
}  // namespace zorvane::desktop::app
