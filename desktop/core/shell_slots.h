// The shell's three shared slots, each behind an asynchronous mutex: the
// embedded orchestrator (empty until the embedded start stores it), the
// sending end of the control API server's shutdown signal, and the detected
// service mode (Embedded until detection).
#pragma once

#include <memory>
#include <optional>

#include "desktop/core/embedded_orchestrator.h"
#include "desktop/core/service_mode.h"
#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/cancel_token.h"

namespace zorvane::desktop {

// The one-shot sender of the control API server's shutdown: send() or
// dropping the sender both end the server's serve().
class ApiShutdownSender {
 public:
  explicit ApiShutdownSender(runtime::CancelToken token) : token_(std::move(token)) {}
  ~ApiShutdownSender() {
    if (token_) token_->cancel();
  }
  ApiShutdownSender(ApiShutdownSender&& other) noexcept : token_(std::move(other.token_)) { other.token_.reset(); }
  ApiShutdownSender& operator=(ApiShutdownSender&& other) noexcept {
    if (this != &other) {
      if (token_) token_->cancel();
      token_ = std::move(other.token_);
      other.token_.reset();
    }
    return *this;
  }
  ApiShutdownSender(const ApiShutdownSender&) = delete;
  ApiShutdownSender& operator=(const ApiShutdownSender&) = delete;

  void send() {
    if (token_) token_->cancel();
  }

 private:
  std::optional<runtime::CancelToken> token_;
};

struct OrchestratorSlot {
  runtime::AsyncMutex mu;
  std::shared_ptr<EmbeddedOrchestrator> value;
};

struct ApiShutdownSlot {
  runtime::AsyncMutex mu;
  std::optional<ApiShutdownSender> sender;
};

struct ServiceModeSlot {
  runtime::AsyncMutex mu;
  ServiceMode value = ServiceMode::Embedded;
};

// Shared by every task of the shell for the life of the application.
struct ShellSlots {
  std::shared_ptr<OrchestratorSlot> orchestrator = std::make_shared<OrchestratorSlot>();
  std::shared_ptr<ApiShutdownSlot> api_shutdown = std::make_shared<ApiShutdownSlot>();
  std::shared_ptr<ServiceModeSlot> mode = std::make_shared<ServiceModeSlot>();
};

}  // namespace zorvane::desktop
