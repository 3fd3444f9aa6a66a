// What a data reset leaves for the reconciler: the reset removes the data
// directory with the instance store's "services" directory in it, and the
// store lists that directory on every pass and every stop. This recreates it
// and replaces the store's cached listing (whose markers are gone) by a
// fresh, empty one, so passes, stops and starts after the reset work as on a
// new installation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "zorvane/reconciler/state/store.h"
#include "zorvane/result.h"

namespace zorvane::orchestrator {

// On the blocking pool. Fails with FileSystem "Failed to create services
// directory: {}" when the directory cannot be made.
boost::asio::awaitable<Result<void>> renew_instance_store(std::shared_ptr<reconciler::InstanceStore> store);

}  // namespace zorvane::orchestrator
