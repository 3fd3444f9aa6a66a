/*
 * Supplies both directions of the page bridge as JavaScript text. A fixed script turns calls into
 * posted messages and promises, and a generated statement per event dispatches a window event to
 * the listeners that script registers. The event name is a literal in the script but comes from
 * kShellEventName in the generated statement, so the two have to be changed together.
 */
#include "desktop/app/bridge_script.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zorvane::desktop::app {

// The script does nothing when the message handler is absent or the bridge already exists, so a
// second run in the same page keeps the first bridge. The property is defined without writable or
// configurable, and the object is frozen, so page code can replace neither the bridge nor its
// functions.
std::string_view bridge_script() {
  return R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zorvane;
  if (!channel || window.__ZORVANE_SHELL__) return;
  const EVENT = "zorvane:shell-event";
  const shell = {
    invoke(command, args) {
      const message = { command: String(command), args: args === undefined ? null : args };
      return channel.postMessage(message).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
    },
    listen(event, callback) {
      const listener = (e) => {
        if (e.detail && e.detail.event === event) callback(e.detail.payload);
      };
      window.addEventListener(EVENT, listener);
      return () => window.removeEventListener(EVENT, listener);
    },
  };
  Object.defineProperty(window, "__ZORVANE_SHELL__", { value: Object.freeze(shell), enumerable: false });
})();
)JS";
}

std::string event_delivery_script(std::string_view event, std::string_view payload) {
  // Both go in as JSON string literals, so no text of theirs can end the
  // expression; the payload is parsed back in the page.
  const std::string name = nlohmann::json(std::string(event)).dump();
  // The payload is already JSON and is encoded once more: "embedded" with its quotes becomes the
  // literal "\"embedded\"", which JSON.parse turns back into the string embedded.
  const std::string body = nlohmann::json(std::string(payload)).dump();
  // Doubled braces are fmt's escape for the literal braces of the JavaScript objects; the single
  // pairs take the three arguments in order.
  return fmt::format(
      "window.dispatchEvent(new CustomEvent({}, {{ detail: {{ event: {}, payload: JSON.parse({}) }} }}));",
      nlohmann::json(std::string(kShellEventName)).dump(), name, body);
}

}  // namespace zorvane::desktop::app
