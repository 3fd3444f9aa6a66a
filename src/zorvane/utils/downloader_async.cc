// The asynchronous face of the downloader: the blocking transfer on the
// runtime's blocking pool, abandoned when its awaiter goes away.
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

}  // namespace

boost::asio::awaitable<Result<std::string>> Downloader::download_text(std::string url) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  AbandonOnExit guard{cancel};
  // The pool job owns copies of all it touches: it may outlive this frame.
  // (Built before the co_await: g++ 12 mishandles a capturing lambda made
  // inside the awaited expression of a coroutine.)
  auto job = [self = *this, url = std::move(url), cancel] { return self.download_text_blocking(url, cancel.get()); };
  Result<std::string> text = co_await runtime::run_blocking(std::move(job));
  co_return text;
}

}  // namespace zorvane
