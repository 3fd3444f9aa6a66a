// The controller record, the start of a service with its port check, and the
// binary and static halves of a start.
#include "zorvane/reconciler/controller/controller.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <utility>

#include "zorvane/archive/unpack_limit.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/log_targets.h"
#include "zorvane/reconciler/controller/open_files.h"
#include "zorvane/reconciler/controller/process_launch.h"
#include "zorvane/reconciler/controller/process_termination.h"
#include "zorvane/reconciler/controller/source_cache.h"
#include "zorvane/reconciler/output/output_pipe.h"
#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/text.h"
#include "zorvane/utils/fault_point.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::Service;
using manifest::ServiceConfig;
using manifest::ServiceType;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Whether a TCP listener can be opened on 0.0.0.0:port as the runtime's
// listener opens one (address reuse on, backlog 1024); it is closed at once.
bool can_listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // Address reuse has to be set before bind, or connections of an earlier listener still in
  // TIME_WAIT could make a free port look taken. The chain stops at the first call that fails.
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd, 1024) == 0;
  ::close(fd);
  return bound;
}

// The first health check is due after the service's delay; a delay that does
// not parse counts as none, and one of centuries stops at the last instant a
// timestamp holds.
Timestamp first_check_at(Timestamp now, const HealthCheckConfig& health) {
  const std::optional<std::chrono::nanoseconds> delay = health.delay_duration();
  // A negative delay would put the first check in the past, so it counts as none too. A delay of
  // 30 seconds at 12:00:00 makes the check due at 12:00:30.
  if (!delay || delay->count() < 0) return now;
  return now + *delay;
}

}  // namespace

// Tells the two refusals of start_unlocked from real failures by comparing the whole message, so
// those errors must carry exactly these constants with nothing added. A port conflict is a Service
// error as well but does not count as a refusal.
bool is_start_refusal(const ZorvaneError& error) {
  return error.kind() == ErrorKind::Service &&
         (error.message() == kAlreadyRunning || error.message() == kStartNotWanted);
}

// Says as much as the check found out: the port alone, the port and pid, or both with the command,
// as in "Port 8080 is already in use by an unknown process (pid 4312: server --dev)".
std::string unknown_holder_text(uint16_t port, const PortCheck& check) {
  std::string text = fmt::format("Port {} is already in use by an unknown process", port);
  if (!check.holder_pid) return text;
  if (!check.holder_command) return text + fmt::format(" (pid {})", *check.holder_pid);
  // Converted before it is measured, because the cut below relies on UTF-8 byte patterns and
  // counts the bytes of the converted text.
  std::string command = lossy_utf8(*check.holder_command);
  // A command line can be as long as the system allows; the start of it
  // names the program.
  constexpr std::size_t kShown = 200;
  if (command.size() > kShown) {
    // The cut moves back while it would fall on a UTF-8 continuation byte (0x80 to 0xBF), so no
    // character is split. With a three-byte character at bytes 199 to 201, byte 200 is a
    // continuation byte, the cut moves to 199 and the character is dropped whole.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80) --cut;
    command.resize(cut);
    command += "...";
  }
  return text + fmt::format(" (pid {}: {})", *check.holder_pid, command);
}

// A static service has a port in every case, a binary one only when configured; nullopt makes
// start_unlocked skip the port check. A config that is not static must be binary, as the pointer
// is dereferenced unchecked.
std::optional<uint16_t> service_port(const Service& service) {
  if (const auto* s = service.config.static_config()) return s->port;
  return service.config.binary()->port;
}

// Hands the controller out in a shared_ptr because join_start calls shared_from_this, which needs
// one to own the object already.
std::shared_ptr<ServiceController> ServiceController::create(std::shared_ptr<InstanceStore> instance_store,
                                                             fs::path data_dir, fs::path cache_dir,
                                                             asio::any_io_executor executor,
                                                             platform::System& system, Pacer& pacer) {
  return std::shared_ptr<ServiceController>(new ServiceController(
      std::move(instance_store), std::move(data_dir), std::move(cache_dir), std::move(executor), system, pacer));
}

ServiceController::ServiceController(std::shared_ptr<InstanceStore> instance_store, fs::path data_dir,
                                     fs::path cache_dir, asio::any_io_executor executor, platform::System& system,
                                     Pacer& pacer)
    : data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      instance_store_(std::move(instance_store)),
      static_servers_(std::make_shared<StaticServerTable>()),
      exits_(std::make_shared<ExitBook>()),
      log_limits_{10485760, 5},
      executor_(std::move(executor)),
      system_(system),
      pacer_(pacer) {}

// For a caller that has to keep a name locked over several steps. The lock can then be passed to
// join_start as `held`, and start_task does not take it a second time; start() passes none.
asio::awaitable<Result<ServiceLock>> ServiceController::lock_service(std::string name) {
  return locks_.lock(std::move(name));
}

void ServiceController::resume_output(const InstanceMarker& marker) const {
  // Only binary services have a process whose output can be picked up again; for a static marker
  // this does nothing.
  if (marker.is_binary()) reconciler::resume_output(executor_, marker.service_name, *marker.process, log_limits_);
}

asio::awaitable<Result<fs::path>> ServiceController::download_and_extract(const Service& service) const {
  // The source hash is part of the key, so a service whose source changes gets a new key and is
  // tried afresh, while the old refusal stays bound to the old source.
  const std::string key = service.name + "/" + service.calculate_source_hash();
  {
    // The lock has a scope of its own so that it is released before the co_await below: a
    // std::mutex held over a suspension could block other threads and be unlocked on a different
    // one.
    std::lock_guard lock(refused_mu_);
    if (auto it = refused_.find(key); it != refused_.end()) {
      log::debug(kControllerTarget,
                 fmt::format("Source of service '{}' was refused before: {}", service.name, it->second.to_string()));
      co_return it->second;
    }
  }
  Result<fs::path> unpacked = co_await reconciler::download_and_extract(cache_dir_, service);
  // Refused for its size, the same archive is refused at every attempt:
  // fetched and unpacked again, it would write up to the limit each time.
  if (!unpacked && archive::is_beyond_unpack_limit(unpacked.error())) {
    std::lock_guard lock(refused_mu_);
    refused_.insert_or_assign(key, unpacked.error());
  }
  co_return unpacked;
}

void ServiceController::forget_refused_sources() {
  // After this, the next start of a service refused for its size fetches and unpacks its archive
  // again.
  std::lock_guard lock(refused_mu_);
  refused_.clear();
}

asio::awaitable<Result<ServiceInstance>> ServiceController::start(Service service, StartOptions options) {
  return join_start(std::move(service), std::move(options), std::nullopt);
}

// Runs the whole start as a task of its own on the controller's executor. With `held` set, the
// task takes over the caller's lock on the name; without it, the task acquires the lock itself.
asio::awaitable<Result<ServiceInstance>> ServiceController::join_start(Service service, StartOptions options,
                                                                       std::optional<ServiceLock> held) {
  // Copied before the service is moved into the task, because the failure callback still needs the
  // name.
  const std::string name = service.name;
  const auto failure = [name](std::string message) { return ZorvaneError::service(name, std::move(message)); };
  co_return co_await runtime::run_to_end(
      executor_, start_task(shared_from_this(), std::move(service), std::move(options), std::move(held)), "Start task",
      failure);
}

// Takes its arguments by value, so the coroutine frame owns them: `self` keeps the controller
// alive until the task ends, and the service outlives the references that the inner coroutines
// take to it.
asio::awaitable<Result<ServiceInstance>> ServiceController::start_task(std::shared_ptr<ServiceController> self,
                                                                       Service service, StartOptions options,
                                                                       std::optional<ServiceLock> held) {
  if (!held) {
    ZORVANE_CO_TRY_ASSIGN(ServiceLock lock, co_await self->locks_.lock(service.name));
    // Moved out of this block into `held`, because the local lock would be released at the closing
    // brace. Both paths thus keep the name locked through the launch and the saving of the marker.
    held.emplace(std::move(lock));
  }
  Result<ServiceInstance> started = co_await self->start_unlocked(service, options);
  if (!started) co_return explain_descriptor_shortage(std::move(started).error());
  co_return started;
}

// A marker alone does not prove that a service runs, so each type is checked against what exists
// now. A marker that is absent or cannot be loaded counts as not running, and the start goes on to
// the port check.
asio::awaitable<bool> ServiceController::runs_already(const std::string& name) {
  const Result<std::optional<InstanceMarker>> loaded = co_await instance_store_->load(name);
  if (!loaded || !loaded.value()) co_return false;
  const InstanceMarker& marker = *loaded.value();
  if (marker.is_binary()) {
    // The pid alone is not enough, since the system reuses pids: the process must also have
    // started at the recorded time, within the tolerance. An answer other than Same counts as not
    // running.
    co_return system_.identity(marker.process->pid, recorded_start(*marker.process), kIdentityTolerance) ==
              platform::Identity::Same;
  }
  if (!marker.is_static()) co_return false;
  // Static servers live in this controller's own table, which starts out empty, so a marker left
  // by an earlier controller does not count as running.
  const Result<bool> served = co_await static_servers_->contains(name);
  co_return served && served.value();
}

asio::awaitable<Result<ServiceInstance>> ServiceController::start_unlocked(const Service& service,
                                                                           const StartOptions& options) {
  // Decided here, under the name's lock, where no other start, stop or
  // restart of the name can come between the decision and the saved marker.
  if (options.still_wanted && !options.still_wanted()) {
    co_return ZorvaneError::service(service.name, std::string(kStartNotWanted));
  }
  // Comes before the port check, or a running service would be found holding its own port. A
  // second start of "web" on 8080 is thus refused as already running, which is_start_refusal
  // recognises, and not reported as a port conflict.
  if (co_await runs_already(service.name)) co_return ZorvaneError::service(service.name, std::string(kAlreadyRunning));

  log::info(kControllerTarget, "Starting service: " + service.name);
  const std::optional<uint16_t> port = service_port(service);
  if (port) {
    // Done before anything is downloaded or launched, so a conflict costs no fetch and leaves
    // nothing to undo.
    ZORVANE_CO_TRY_ASSIGN(const PortCheck check, co_await check_port(*port));
    switch (check.outcome) {
      case PortCheck::Outcome::HeldByService:
        co_return ZorvaneError::service(service.name,
                                        fmt::format("Port {} is already in use by service '{}'", *port, check.owner));
      case PortCheck::Outcome::HeldByUnknown:
        co_return ZorvaneError::service(service.name, unknown_holder_text(*port, check));
      case PortCheck::Outcome::Free:
        log::debug(kControllerTarget, fmt::format("Port {} is available", *port));
        break;
    }
  }

  InstanceMarker marker;
  marker.service_name = service.name;
  marker.service_type = std::string(to_string(service.service_type()));
  marker.service_runtime_hash = service.calculate_runtime_hash();
  marker.health.status = HealthStatus::unknown();
  marker.health.next_check = first_check_at(utc_now(), service.health_check);
  marker.restart = options.restart;
  // The two types save their marker at different points: a static server is already serving when
  // its marker is saved, so a failed save must stop it, while a binary's marker is saved before
  // its program runs.
  if (service.service_type() == ServiceType::Static) {
    ZORVANE_CO_TRY_ASSIGN(StaticInfo info, co_await start_static(service));
    marker.static_info = std::move(info);
    // Taken after the server is up, so the time spent on download and unpacking is not part of the
    // service's age.
    marker.created_at = utc_now();
    marker.updated_at = marker.created_at;
    Result<void> saved = co_await instance_store_->save(marker);
    if (!saved) {
      // Nothing may run that no marker records: end what was just started.
      co_await undo_static_start(service);
      co_return std::move(saved).error();
    }
  } else {
    // What comes back is a child that has not yet run its program; record_and_run saves the marker
    // and then lets it go. It also fills in marker.process, which the status below is built from.
    ZORVANE_CO_TRY_ASSIGN(PendingLaunch launch, co_await start_binary(service));
    ZORVANE_CO_TRY(co_await record_and_run(marker, std::move(launch)));
  }

  ServiceStatus status;
  // Set only on the binary path; on the static path static_info is set instead, so the other
  // branch can dereference it.
  if (marker.process) {
    status = ServiceStatus::from_process_info(*marker.process, port);
  } else {
    status.state = ServiceState::Running;
    status.port = marker.static_info->port;
    status.started_at = marker.static_info->mounted_at;
  }
  status.restart = marker.restart;
  log::info(kControllerTarget, fmt::format("Service '{}' started successfully", service.name));
  ServiceInstance instance;
  instance.service = service;
  instance.status = std::move(status);
  co_return instance;
}

// Owns the launch by value, so that every early return destroys it. On success the caller's marker
// holds the process data that was saved.
asio::awaitable<Result<void>> ServiceController::record_and_run(InstanceMarker& marker, PendingLaunch launch) {
  // Copied now, because run() below consumes the launch.
  marker.process = launch.process();
  // Read while the child waits at its gate: the pid is ours and names it.
  marker.process->start_stamp = system_.start_stamp(marker.process->pid);
  // Marks the window in which the child exists but no marker records it yet.
  fault_point("spawn-before-marker");
  marker.created_at = utc_now();
  marker.updated_at = marker.created_at;
  // The child waits at its gate: until the marker is on disk, the program
  // does not run, and a crash before that leaves a child that exits by
  // itself. A failed save drops the launch, which ends the child.
  ZORVANE_CO_TRY(co_await instance_store_->save(marker));
  Result<ProcessInfo> ran = co_await std::move(launch).run();
  if (ran) co_return ok();
  // The marker was saved for a program that then failed to run, and left in place it would
  // describe a service that never started. A failed removal is only logged, so the caller still
  // gets the error from run().
  const Result<void> removed = co_await instance_store_->remove(marker.service_name);
  if (!removed) log::warn(kControllerTarget, "Failed to remove the marker of a program that did not run: " +
                                       removed.error().to_string());
  co_return std::move(ran).error();
}

// Returns nothing because the caller already has the save error to report; a failure to stop the
// server goes to the log.
asio::awaitable<void> ServiceController::undo_static_start(const Service& service) {
  log::warn(kControllerTarget, fmt::format("Stopping service '{}' again: its instance marker could not be saved", service.name));
  Result<bool> shut = co_await shut_down_static_server(service.name);
  if (!shut) log::error(kControllerTarget, "Failed to stop unrecorded static server: " + shut.error().to_string());
}

asio::awaitable<Result<PortCheck>> ServiceController::check_port(uint16_t port) const {
  // Opening the port is the cheap test and settles the usual case; markers and the socket table
  // are read only when it fails. A default PortCheck stands for a free port.
  if (can_listen(port)) co_return PortCheck{};
  ZORVANE_CO_TRY_ASSIGN(std::optional<std::string> owner, co_await find_service_by_port(port));
  if (owner) co_return PortCheck{PortCheck::Outcome::HeldByService, std::move(*owner), {}, {}};
  // Nobody we know: the socket table may name the holder for the user to act
  // on. Read only here, as it costs a look at every process's descriptors.
  PortCheck unknown{PortCheck::Outcome::HeldByUnknown, {}, {}, {}};
  // A lookup that fails or finds nobody is not an error here: the port is still reported as held,
  // and unknown_holder_text leaves out the pid or the command it does not have.
  const Result<std::optional<uint32_t>> holder = check_port_ownership(system_, port);
  if (holder && holder.value()) {
    unknown.holder_pid = *holder.value();
    unknown.holder_command = system_.command_line(*unknown.holder_pid);
  }
  co_return unknown;
}

asio::awaitable<Result<std::optional<std::string>>> ServiceController::find_service_by_port(uint16_t port) const {
  ZORVANE_CO_TRY_ASSIGN(const MarkerListing listing, co_await instance_store_->list_markers(true));
  std::map<uint16_t, std::string> owners;
  // If two markers name the same port, the one listed later wins. Binary services without a port
  // are left out.
  for (const auto& [name, marker] : *listing) {
    if (marker.is_binary()) {
      if (marker.process->port) owners.insert_or_assign(*marker.process->port, name);
    } else if (marker.is_static()) {
      owners.insert_or_assign(marker.static_info->port, name);
    }
  }
  const auto it = owners.find(port);
  if (it == owners.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<Result<PendingLaunch>> ServiceController::start_binary(const Service& service) {
  const ServiceConfig::Binary& config = *service.config.binary();
  if (!config.binary) co_return ZorvaneError::service(service.name, "Binary service has no binary specified");
  // Fetches, unpacks and prepares the executable before any process is created, so a bad source
  // fails without a child to clean up.
  ZORVANE_CO_TRY_ASSIGN(fs::path executable, co_await prepare_binary(service, *config.binary));

  LaunchRequest request;
  request.service_name = service.name;
  request.executable = std::move(executable);
  request.env = config.env;
  request.args = config.args;
  request.port = config.port;
  // The program runs in its folder under the data directory, for "web" in services/web, and not
  // among the unpacked files under the cache directory. Its logs go to the same folder.
  request.working_directory = data_dir_ / "services" / service.name;
  request.log_directory = request.working_directory;
  request.log_limits = log_limits_;
  request.exits = exits_;
  co_return prepare_launch(executor_, request);
}

asio::awaitable<Result<fs::path>> ServiceController::prepare_binary(const Service& service,
                                                                    const std::string& binary) const {
  ZORVANE_CO_TRY_ASSIGN(const fs::path source_dir, co_await download_and_extract(service));
  // Captures copies, so the blocking work does not refer to this coroutine's variables.
  auto prepare = [source_dir, binary] { return prepare_executable(source_dir, binary); };
  Result<fs::path> executable = co_await runtime::run_blocking(prepare);
  co_return executable;
}

asio::awaitable<Result<StaticInfo>> ServiceController::start_static(const Service& service) {
  const ServiceConfig::Static* config = service.config.static_config();
  if (!config) co_return ZorvaneError::service(service.name, "Not a static service");
  ZORVANE_CO_TRY_ASSIGN(const fs::path serve_dir, co_await download_and_extract(service));
  log::info(kControllerTarget, fmt::format("Starting static HTTP server for '{}' on port {} at path '{}'", service.name,
                                 config->port, config->root_path));

  StaticServerConfig server;
  server.service_name = service.name;
  // The same address that can_listen tries; if the two differed, the port check would test
  // something other than what the server binds.
  server.bind_address = "0.0.0.0";
  server.port = config->port;
  server.serve_dir = serve_dir;
  server.root_path = config->root_path;
  server.runtime_config = std::map<std::string, std::string>(config->runtime_config.begin(),
                                                             config->runtime_config.end());
  server.spa_mode = config->spa_mode;
  ZORVANE_CO_TRY_ASSIGN(StaticServerHandle handle, spawn_static_server(executor_, std::move(server)));
  // Entered under the service's name, which is how runs_already finds it later.
  ZORVANE_CO_TRY(co_await static_servers_->insert(service.name, std::move(handle)));
  log::info(kControllerTarget, fmt::format("Static service '{}' started successfully on port {}", service.name, config->port));

  StaticInfo info;
  info.port = config->port;
  info.extracted_path = serve_dir;
  info.root_path = config->root_path;
  // Taken once the server is up and registered; start_unlocked reports it as the service's start
  // time.
  info.mounted_at = utc_now();
  co_return info;
}

}  // namespace zorvane::reconciler
