/*
 * Runs the host's dialog call as a pool job holding its own dialog copy; ui is borrowed and must
 * outlive it.
 */
#include "desktop/core/dialogs.h"

#include "zorvane/runtime/run_blocking.h"

namespace zorvane::desktop {

boost::asio::awaitable<DialogAnswer> ask(UiHost& ui, Dialog dialog) {
  auto job = [&ui, dialog] { return ui.show_dialog(dialog); };
  Result<DialogAnswer> answer = co_await runtime::run_blocking(job);
  co_return answer ? *answer : DialogAnswer::Dismissed;
}

}  // namespace zorvane::desktop
