// Fakes of the desktop core's interfaces: a scripted UI host that records
// events, dialogs, tray menus, restarts and exits and answers dialogs from a
// list; a console that records its lines; a clock whose waits end at once;
// a probe with scripted answers; a service manager with scripted states;
// and an orchestrator factory whose steps can be made to fail.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/clock.h"
#include "desktop/core/embedded_orchestrator.h"
#include "desktop/core/http_probe.h"
#include "desktop/core/service_manager.h"
#include "desktop/core/ui_host.h"

namespace zorvane::testing {

using desktop::Dialog;
using desktop::DialogAnswer;

class ScriptedUiHost final : public desktop::UiHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  // Answers for the coming dialogs, in order; when none is left an Ok dialog
  // is answered Ok and a Yes/No dialog Dismissed.
  void answer(std::vector<DialogAnswer> answers);
  void set_resource_dir(std::filesystem::path dir) { resource_dir_ = std::move(dir); }
  // set_tray fails with this text from now on.
  void fail_tray(std::string text) { tray_error_ = std::move(text); }

  void emit(std::string_view event, std::string_view payload) override;
  DialogAnswer show_dialog(const Dialog& dialog) override;
  void show_main_window(bool unminimize) override;
  Result<void> set_tray(const desktop::TrayMenu& menu) override;
  void restart() override;
  void exit(int code) override;
  Result<std::filesystem::path> resource_dir() override;

  std::vector<Event> events() const;
  std::vector<std::string> event_names() const;
  std::vector<Dialog> dialogs() const;
  std::vector<desktop::TrayMenu> trays() const;
  std::vector<bool> window_requests() const;  // the unminimize flag of each
  int restarts() const;
  std::vector<int> exits() const;

 private:
  mutable std::mutex mu_;
  std::deque<DialogAnswer> answers_;
  std::vector<Event> events_;
  std::vector<Dialog> dialogs_;
  std::vector<desktop::TrayMenu> trays_;
  std::vector<bool> windows_;
  int restarts_ = 0;
  std::vector<int> exits_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::string> tray_error_;
};

class RecordingConsole final : public desktop::Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  // Every line as "out: text" / "err: text", in order, texts with their line feed.
  std::vector<std::string> lines() const;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<bool, std::string>> lines_;  // true: out
};

class FakeClock final : public desktop::Clock {
 public:
  boost::asio::awaitable<Result<void>> sleep(std::chrono::milliseconds duration) override;
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class FakeProbe final : public desktop::HttpProbe {
 public:
  // Answers in order; once they run out, `otherwise` (none: no answer).
  void script(std::vector<std::optional<int>> answers, std::optional<int> otherwise = std::nullopt);
  boost::asio::awaitable<std::optional<int>> get_status(std::string host, std::uint16_t port,
                                                        std::string path) override;
  int calls() const { return calls_.load(); }
  std::vector<std::string> targets() const;  // "host:port/path"

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<int>> answers_;
  std::optional<int> otherwise_;
  std::atomic<int> calls_{0};
  std::vector<std::string> targets_;
};

class FakeServiceManager final : public desktop::ServiceManager {
 public:
  struct Script {
    desktop::ManagerStatus status;
    std::optional<std::string> status_error;  // status() fails with this text
    std::optional<std::string> start_error, stop_error, install_error, uninstall_error;
  };
  explicit FakeServiceManager(std::shared_ptr<Script> script, std::shared_ptr<std::vector<std::string>> calls)
      : script_(std::move(script)), calls_(std::move(calls)) {}

  Result<std::string> registration(const desktop::ServiceLabel& label, const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) const override;
  Result<void> set_level(desktop::ServiceLevel level) override;
  Result<void> install(const desktop::InstallRequest& request) override;
  Result<void> uninstall(const desktop::ServiceLabel& label) override;
  Result<void> start(const desktop::ServiceLabel& label) override;
  Result<void> stop(const desktop::ServiceLabel& label) override;
  Result<desktop::ManagerStatus> status(const desktop::ServiceLabel& label) override;

 private:
  Result<void> step(const std::string& call, const std::optional<std::string>& error);
  std::shared_ptr<Script> script_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

class FakeApiServer;

class FakeOrchestratorFactory final : public desktop::OrchestratorFactory {
 public:
  std::optional<std::string> create_error, start_error, stop_error, bind_error, serve_error;

  boost::asio::awaitable<Result<std::shared_ptr<desktop::EmbeddedOrchestrator>>> create() override;
  boost::asio::awaitable<Result<std::unique_ptr<desktop::BoundApiServer>>> bind_api(
      std::shared_ptr<desktop::EmbeddedOrchestrator> orchestrator, std::string address, std::uint16_t port) override;

  // "create", "start", "stop", "bind 127.0.0.1:7333", "serve", "served"
  std::vector<std::string> calls() const;
  void record(std::string call);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zorvane::testing
