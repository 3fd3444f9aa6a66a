// Shows a dialog from a coroutine: the host's blocking call runs on the
// blocking pool, so a dialog left open holds a pool thread, never one of the
// runtime's. A wait abandoned by cancellation counts as Dismissed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

boost::asio::awaitable<DialogAnswer> ask(UiHost& ui, Dialog dialog);

}  // namespace zorvane::desktop
