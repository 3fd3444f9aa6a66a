// What the orchestrator's manifest and override operations need of the
// reconciler: the hand-over of a processed manifest and the question whether
// the reconciliation loop runs. The orchestrator puts its Reconciler behind
// this; tests put a recording fake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "zorvane/manifest/manifest.h"

namespace zorvane::orchestrator {

using manifest::Manifest;

class ReconcilerLink {
 public:
  virtual ~ReconcilerLink() = default;
  // Makes the processed manifest the active one (logs "Setting new manifest
  // with {} services") and asks the reconciliation loop for a pass at once,
  // without waiting for it. Never fails.
  virtual boost::asio::awaitable<void> hand_over(Manifest processed) = 0;
  // The same without waiting for a running pass: the reconciler sets it when
  // the pass ends. By default, hand_over.
  virtual boost::asio::awaitable<void> hand_over_soon(Manifest processed) {
    co_await hand_over(std::move(processed));
  }
  // Whether the reconciliation loop runs with a fresh heartbeat. Never fails.
  virtual boost::asio::awaitable<bool> is_running() = 0;
};

}  // namespace zorvane::orchestrator
