// The asynchronous face of the downloader: the blocking transfers on the
// runtime's blocking pool, abandoned when their awaiter goes away.
#include <memory>

#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/downloader.h"

namespace zorvane {
namespace {

// Raises the transfer's cancel flag when the awaiting frame ends, however it
// ends (completion, cancellation, destruction); after completion it is moot.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

// Runs `transfer(cancel_flag)` on the blocking pool. The pool job owns copies
// of all it touches (`transfer` captures by value): it may outlive this frame.
template <class T, class Transfer>
boost::asio::awaitable<Result<T>> on_pool(Transfer transfer) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit guard{cancel};
  // Built before the co_await: g++ 12 mishandles a capturing lambda made
  // inside the awaited expression of a coroutine.
  auto job = [transfer = std::move(transfer), cancel] { return transfer(cancel.get()); };
  Result<T> result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> Downloader::download_text(std::string url) const {
  auto transfer = [self = *this, url = std::move(url)](const std::atomic<bool>* cancel) {
    return self.download_text_blocking(url, cancel);
  };
  return on_pool<std::string>(std::move(transfer));
}

boost::asio::awaitable<Result<std::string>> Downloader::download_bytes(std::string url) const {
  auto transfer = [self = *this, url = std::move(url)](const std::atomic<bool>* cancel) {
    return self.download_bytes_blocking(url, cancel);
  };
  return on_pool<std::string>(std::move(transfer));
}

boost::asio::awaitable<Result<void>> Downloader::download_to_file(std::string url,
                                                                  std::filesystem::path target) const {
  auto transfer = [self = *this, url = std::move(url), target = std::move(target)](const std::atomic<bool>* cancel) {
    return self.download_to_file_blocking(url, target, cancel);
  };
  return on_pool<void>(std::move(transfer));
}

}  // namespace zorvane
