// The offline example of `make run`: a directory built by the build holding
// "manifest.json" (a static site and a small binary service) and "archives/"
// (their archives). The agent serves the archives itself on 127.0.0.1 at
// kExampleArchivePort, the port the manifest's sources name, and applies the
// manifest when the history holds none yet (the first start); later starts
// restore the newest stored manifest as usual and fetch nothing again
// unless the cache was reset.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/result.h"

namespace zorvane::orchestrator {
class Orchestrator;
}

namespace zorvane::agent {

inline constexpr uint16_t kExampleArchivePort = 7390;

// Serves dir/archives on 127.0.0.1:kExampleArchivePort until the handle is
// dropped.
Result<reconciler::StaticServerHandle> serve_example_archives(boost::asio::any_io_executor executor,
                                                              const std::filesystem::path& dir);

// Applies dir/manifest.json when no manifest is stored; says what it did.
boost::asio::awaitable<Result<void>> load_example_on_first_start(orchestrator::Orchestrator& orchestrator,
                                                                 std::filesystem::path dir);

}  // namespace zorvane::agent
