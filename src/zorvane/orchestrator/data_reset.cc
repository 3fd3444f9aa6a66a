#include "zorvane/orchestrator/data_reset.h"

#include <filesystem>
#include <system_error>

#include "zorvane/runtime/run_blocking.h"

// g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
// the frame's own operator delete) for a mismatched allocation here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvane::orchestrator {

boost::asio::awaitable<Result<void>> renew_instance_store(std::shared_ptr<reconciler::InstanceStore> store) {
  auto renew = [store]() -> Result<void> {
    const std::filesystem::path services = store->data_dir() / "services";
    std::error_code ec;
    std::filesystem::create_directories(services, ec);
    if (ec) return ZorvaneError::file_system(services, "Failed to create services directory: " + ec.message());
    auto listing = store->load_all_internal_blocking(false);
    if (!listing) return std::move(listing).error();
    return ok();
  };
  Result<void> r = co_await runtime::run_blocking(renew);
  co_return r;
}

}  // namespace zorvane::orchestrator
