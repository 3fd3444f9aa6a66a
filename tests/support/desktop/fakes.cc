/*
 * Records what the code under test asks of its host, console, clock, probe, service manager and
 * orchestrator, and replies with the answers and errors a test has set. Where a class has a mutex,
 * its records are written and read under it and the list readers return copies, so a test can look
 * while another thread records. The service manager has no lock and shares its script and call
 * list with the test by pointer. Orchestrators and API servers write into their factory's list,
 * which shows the order of steps across all of them.
 */
#include "support/desktop/fakes.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvane::testing {

void ScriptedUiHost::answer(std::vector<DialogAnswer> answers) {
  std::lock_guard lock(mu_);
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void ScriptedUiHost::emit(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::string(payload)});
}

// Takes answers first in, first out, whatever buttons the dialog has. With a single Ok queued, a
// first Yes/No dialog gets Ok and a second gets Dismissed. The dialog is recorded before the
// answer is chosen, so it shows up in dialogs() either way.
DialogAnswer ScriptedUiHost::show_dialog(const Dialog& dialog) {
  std::lock_guard lock(mu_);
  dialogs_.push_back(dialog);
  if (!answers_.empty()) {
    const DialogAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  return dialog.buttons == desktop::DialogButtons::Ok ? DialogAnswer::Ok : DialogAnswer::Dismissed;
}

void ScriptedUiHost::show_main_window(bool unminimize) {
  std::lock_guard lock(mu_);
  windows_.push_back(unminimize);
}

Result<void> ScriptedUiHost::set_tray(const desktop::TrayMenu& menu) {
  std::lock_guard lock(mu_);
  // A refused menu is not recorded, so trays() lists only the accepted ones.
  if (tray_error_) return ZorvaneError::service_control(*tray_error_);
  trays_.push_back(menu);
  return ok();
}

void ScriptedUiHost::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
}

// Returns to its caller, unlike a real exit: code after the call still runs, and a second exit is
// kept as a second entry.
void ScriptedUiHost::exit(int code) {
  std::lock_guard lock(mu_);
  exits_.push_back(code);
}

// Fails until the test has called set_resource_dir().
Result<std::filesystem::path> ScriptedUiHost::resource_dir() {
  std::lock_guard lock(mu_);
  if (!resource_dir_) return ZorvaneError::service_control("no resource directory");
  return *resource_dir_;
}

std::vector<ScriptedUiHost::Event> ScriptedUiHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> ScriptedUiHost::event_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}
std::vector<Dialog> ScriptedUiHost::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}
std::vector<desktop::TrayMenu> ScriptedUiHost::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}
std::vector<bool> ScriptedUiHost::window_requests() const {
  std::lock_guard lock(mu_);
  return windows_;
}
int ScriptedUiHost::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}
std::vector<int> ScriptedUiHost::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

// Both streams go into one list with a flag, which is how lines() can show the order in which they
// were mixed.
void RecordingConsole::out(std::string_view text) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(true, std::string(text));
}
void RecordingConsole::err(std::string_view text) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(false, std::string(text));
}
std::vector<std::string> RecordingConsole::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [is_out, text] : lines_) out.push_back((is_out ? "out: " : "err: ") + text);
  return out;
}
std::vector<std::string> RecordingConsole::out_lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [is_out, text] : lines_) {
    if (is_out) out.push_back(text);
  }
  return out;
}
std::vector<std::string> RecordingConsole::err_lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [is_out, text] : lines_) {
    if (!is_out) out.push_back(text);
  }
  return out;
}

boost::asio::awaitable<Result<void>> FakeClock::sleep(std::chrono::milliseconds duration) {
  {
    // The lock must end before the co_await: the coroutine may resume on another thread, and a
    // mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
  }
  // Posting gives up the thread once without waiting. A loop that sleeps between polls therefore
  // still lets other work queued on the executor run, which it would not if this returned at once.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return ok();
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeProbe::script(std::vector<std::optional<int>> answers, std::optional<int> otherwise) {
  std::lock_guard lock(mu_);
  // Answers left from an earlier script are dropped, while the call count and the targets carry
  // on.
  answers_.assign(answers.begin(), answers.end());
  otherwise_ = otherwise;
}

boost::asio::awaitable<std::optional<int>> FakeProbe::get_status(std::string host, std::uint16_t port,
                                                                 std::string path) {
  ++calls_;
  std::lock_guard lock(mu_);
  targets_.push_back(fmt::format("{}:{}{}", host, port, path));
  // A scripted entry without a value means no answer and uses up its turn. With answers {none,
  // 200} and otherwise 503, four calls give none, 200, 503 and 503.
  if (answers_.empty()) co_return otherwise_;
  const auto a = answers_.front();
  answers_.pop_front();
  co_return a;
}

std::vector<std::string> FakeProbe::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

// Joins label, program and arguments with single spaces, unquoted, and adds nothing to the call
// list. The text shows up there only if the caller passes it to install() as the contents.
Result<std::string> FakeServiceManager::registration(const desktop::ServiceLabel& label,
                                                     const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments) const {
  std::string text = label.text() + " " + program.string();
  for (const auto& a : arguments) text += " " + a;
  return text;
}

Result<void> FakeServiceManager::set_level(desktop::ServiceLevel level) {
  calls_->push_back(level == desktop::ServiceLevel::User ? "level user" : "level system");
  return ok();
}

// Records the call before looking at the error, so a failed step is listed too. The callers read
// the error from script_ each time, so a test can change it between calls.
Result<void> FakeServiceManager::step(const std::string& call, const std::optional<std::string>& error) {
  calls_->push_back(call);
  if (error) return ZorvaneError::service_control(*error);
  return ok();
}

Result<void> FakeServiceManager::install(const desktop::InstallRequest& request) {
  return step("install " + request.contents, script_->install_error);
}
Result<void> FakeServiceManager::uninstall(const desktop::ServiceLabel& label) {
  return step("uninstall " + label.text(), script_->uninstall_error);
}
Result<void> FakeServiceManager::start(const desktop::ServiceLabel& label) {
  return step("start " + label.text(), script_->start_error);
}
Result<void> FakeServiceManager::stop(const desktop::ServiceLabel& label) {
  return step("stop " + label.text(), script_->stop_error);
}
// Follows the same order as step(), which it cannot use because a success here carries a value.
Result<desktop::ManagerStatus> FakeServiceManager::status(const desktop::ServiceLabel& label) {
  calls_->push_back("status " + label.text());
  if (script_->status_error) return ZorvaneError::service_control(*script_->status_error);
  return script_->status;
}

namespace {

// Keeps a plain reference, so the factory must outlive it. The error fields are read when a step
// runs, which lets a test set them after create().
class FakeOrchestrator final : public desktop::EmbeddedOrchestrator {
 public:
  explicit FakeOrchestrator(FakeOrchestratorFactory& factory) : factory_(factory) {}
  boost::asio::awaitable<Result<void>> start() override {
    factory_.record("start");
    if (factory_.start_error) co_return ZorvaneError::service_control(*factory_.start_error);
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> stop() override {
    factory_.record("stop");
    if (factory_.stop_error) co_return ZorvaneError::service_control(*factory_.stop_error);
    co_return ok();
  }

 private:
  FakeOrchestratorFactory& factory_;
};

}  // namespace

// Stands outside the unnamed namespace because the header declares this name in the enclosing one.
// It too must not outlive the factory.
class FakeApiServer final : public desktop::BoundApiServer {
 public:
  explicit FakeApiServer(FakeOrchestratorFactory& factory) : factory_(factory) {}
  boost::asio::awaitable<Result<void>> serve(runtime::CancelToken shutdown) override {
    // A "serve" with no "served" after it means that serving failed at once or is still waiting
    // for the shutdown token.
    factory_.record("serve");
    if (factory_.serve_error) co_return ZorvaneError::service_control(*factory_.serve_error);
    (void)co_await shutdown.async_wait();
    factory_.record("served");
    co_return ok();
  }

 private:
  FakeOrchestratorFactory& factory_;
};

boost::asio::awaitable<Result<std::shared_ptr<desktop::EmbeddedOrchestrator>>> FakeOrchestratorFactory::create() {
  record("create");
  if (create_error) co_return ZorvaneError::service_control(*create_error);
  co_return std::shared_ptr<desktop::EmbeddedOrchestrator>(std::make_shared<FakeOrchestrator>(*this));
}

boost::asio::awaitable<Result<std::unique_ptr<desktop::BoundApiServer>>> FakeOrchestratorFactory::bind_api(
    std::shared_ptr<desktop::EmbeddedOrchestrator>, std::string address, std::uint16_t port) {
  // No socket is opened and the orchestrator is ignored; address and port only go into the call
  // list.
  record(fmt::format("bind {}:{}", address, port));
  if (bind_error) co_return ZorvaneError::service_control(*bind_error);
  co_return std::unique_ptr<desktop::BoundApiServer>(std::make_unique<FakeApiServer>(*this));
}

std::vector<std::string> FakeOrchestratorFactory::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeOrchestratorFactory::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace zorvane::testing
