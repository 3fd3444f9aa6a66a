// The service controller: turns one manifest service into a running instance
// and ends it again. A binary service runs as a process group of its own with
// rotating output logs, a static service is served by a built-in HTTP file
// server; both run from the source cache, and each running instance is
// recorded by its marker in the shared instance store.
//
// One controller per reconciler, shared by reference count between the
// reconciliation loop's service tasks and the orchestrator's request
// handlers. Apart from the table of running static servers it keeps no
// per-service state: every operation works from the service's marker.
//
// Operations on one service never interleave: start, stop and restart of one
// name take that name's lock (lock_service, which discovery's clean-up and
// the reconciler's health updates take too), and a start decides under it
// whether it is still wanted, so that any mix of them ends with one instance,
// the one its marker records. A start, a stop or a restart, once begun, runs
// to its end as a task of its own even when its caller stops waiting. A
// binary service's marker is saved before its program runs (its child waits
// at a gate until then), so a crash at any moment leaves either no running
// program or a marker for it.
// Every log event has the target "zorvane::reconciler::controller".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/manifest/service.h"
#include "zorvane/platform/system.h"
#include "zorvane/reconciler/controller/exit_book.h"
#include "zorvane/reconciler/controller/process_launch.h"
#include "zorvane/reconciler/controller/process_termination.h"
#include "zorvane/reconciler/controller/service_locks.h"
#include "zorvane/reconciler/output/rotating_log.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/reconciler/static_server/static_server_table.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

using manifest::Service;

// What binding a port for the start's check showed.
struct PortCheck {
  enum class Outcome { Free, HeldByService, HeldByUnknown };
  Outcome outcome = Outcome::Free;
  std::string owner;  // the service whose marker claims the port (HeldByService)
  // HeldByUnknown: the first process the socket table shows on the port, and
  // its command line, when the system shows them.
  std::optional<uint32_t> holder_pid;
  std::optional<std::string> holder_command;
};

// The refusal of a start whose service runs already: its marker records a
// process that is still the one it started, or a static server of this
// process. ZorvaneError::Service (name, this text).
inline constexpr std::string_view kAlreadyRunning = "Service is already running";
// The refusal of a start whose caller, asked again under the name's lock,
// no longer wants it. ZorvaneError::Service (name, this text).
inline constexpr std::string_view kStartNotWanted = "Start no longer wanted";
// Whether `error` is one of the two refusals above: nothing was started,
// fetched or spawned, and what runs was left as it was.
bool is_start_refusal(const ZorvaneError& error);

// What a start asks besides the service itself.
struct StartOptions {
  // Asked under the name's lock before anything else is done; false refuses
  // the start (kStartNotWanted). Empty: always wanted.
  std::function<bool()> still_wanted;
  // The restart record the new marker carries (zeroed for a plain start).
  RestartInfo restart;
};
// The start's refusal of a port that no marker claims: "Port {port} is
// already in use by an unknown process", followed by " (pid {pid}: {command
// line})", or " (pid {pid})" when the command line cannot be read, or
// nothing when the holder cannot be seen (another user's process).
std::string unknown_holder_text(uint16_t port, const PortCheck& check);

class ServiceController : public std::enable_shared_from_this<ServiceController> {
 public:
  // The longest wait for a static server's task after its shutdown signal,
  // and for a stopped service's port to be released.
  static constexpr std::chrono::seconds kStaticShutdownWait{5};
  static constexpr std::chrono::seconds kPortReleaseWait{5};

  // The shared store, the data and cache directories, the executor on which
  // the services' own tasks run (output copiers, reapers, static servers,
  // starts), the system that is signalled and asked about processes and
  // sockets, and where stops take their pauses. The table starts empty; the
  // log limits are 10485760 bytes and 5 rotated files. Never fails, logs
  // nothing.
  static std::shared_ptr<ServiceController> create(std::shared_ptr<InstanceStore> instance_store,
                                                   std::filesystem::path data_dir, std::filesystem::path cache_dir,
                                                   boost::asio::any_io_executor executor,
                                                   platform::System& system = platform::default_system(),
                                                   Pacer& pacer = real_pacer());

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::shared_ptr<InstanceStore>& instance_store() const { return instance_store_; }
  const std::shared_ptr<StaticServerTable>& static_servers() const { return static_servers_; }
  // How the processes this controller started ended (their reapers record
  // it; its stops mark the ends they cause as expected).
  const std::shared_ptr<ExitBook>& exits() const { return exits_; }
  uint64_t log_max_bytes() const { return log_limits_.max_bytes; }
  uint64_t log_max_files() const { return log_limits_.max_files; }
  // What stops ask about processes and signal, and where they pause.
  platform::System& system() const { return system_; }
  Pacer& pacer() const { return pacer_; }

  // Under the name's lock: refuses a service that runs already
  // (kAlreadyRunning) or is no longer wanted (kStartNotWanted); checks the
  // port, starts the service (binary or static) and saves its new marker; the
  // instance returned is in state Running. A binary service's child is made
  // held at its gate, its marker saved, and only then let run; when the
  // program cannot be run, the marker is removed again. When the marker cannot
  // be saved, what was started is ended again and the save's error returned.
  // A start that found no descriptor left says so in its error
  // (explain_descriptor_shortage, open_files.h). Runs as a task of its own: a caller that gives up (a time-out, a
  // cancellation) gets the runtime's cancelled error while the start goes on
  // to its end.
  boost::asio::awaitable<Result<ServiceInstance>> start(Service service, StartOptions options = {});

  // Ends the service within its grace time (the smaller of its own shutdown
  // time-out and `forced_timeout`; a static server gets a fixed 5 seconds),
  // waits up to 5 seconds for its port to be free and then deletes its
  // marker. A stop that cannot see the port released fails: a static
  // service keeps its marker ("Marker preserved for retry."); a binary one,
  // whose process group has ended, loses it ("The service's process group
  // has ended and its marker is removed."). Without a marker, whatever
  // process owns the service's port is stopped (never pid 1, this process or
  // its group). Runs as a task of its own, as a start does: once its
  // SIGTERM is sent, the SIGKILL follows and the group's end is awaited
  // whoever stops waiting for it.
  boost::asio::awaitable<Result<void>> stop(Service service, std::chrono::nanoseconds forced_timeout);

  // stop with `timeout` as its forced time-out, then at once start with
  // `options`; the name's lock is held across both, and the two run to their
  // end as one task.
  boost::asio::awaitable<Result<ServiceInstance>> restart(Service service, std::chrono::nanoseconds timeout,
                                                          StartOptions options = {});

  // The services whose instance this controller started and that still
  // run: a process whose end its reaper has not seen, a static server it
  // serves. Whatever their markers say.
  boost::asio::awaitable<std::vector<std::string>> running_services();

  // Ends, under each name's lock, what running_services() names that no
  // marker records any more (its marker removed by hand, or lost): a process
  // group, given `grace` after its SIGTERM, or a static server. Logs WARN
  // "Stopping service '{name}' that no instance marker records" for each.
  // Returns how many it ended.
  boost::asio::awaitable<std::size_t> stop_unrecorded(std::chrono::nanoseconds grace);

  // For an instance adopted from its marker: its output pipes opened again
  // and copied into its logs with the controller's limits, unless this
  // process copies them already (output_pipe.h). Nothing for a static marker.
  void resume_output(const InstanceMarker& marker) const;

  // The name's lock, held until the returned value dies (its place among the
  // other locks: orchestrator/lock_order.h).
  boost::asio::awaitable<Result<ServiceLock>> lock_service(std::string name);

  // The unpacked tree of the service's source, from the cache or downloaded
  // and unpacked into it. A source whose archive was refused for its size
  // (archive::is_beyond_unpack_limit) is refused again at once with the same
  // error, nothing fetched or unpacked, until forget_refused_sources() (DEBUG
  // "Source of service '{name}' was refused before: {error}").
  boost::asio::awaitable<Result<std::filesystem::path>> download_and_extract(const Service& service) const;
  // Forgets the refusals of download_and_extract (a changed manifest may
  // name other archives).
  void forget_refused_sources();

  // Binds 0.0.0.0:port (SO_REUSEADDR, backlog 1024) and closes it at once;
  // when the bind fails, the marker listing names the holder if it can, else
  // the socket and process tables do.
  boost::asio::awaitable<Result<PortCheck>> check_port(uint16_t port) const;

 private:
  ServiceController(std::shared_ptr<InstanceStore> instance_store, std::filesystem::path data_dir,
                    std::filesystem::path cache_dir, boost::asio::any_io_executor executor, platform::System& system,
                    Pacer& pacer);

  // The start's task: takes the name's lock unless `held` is given.
  static boost::asio::awaitable<Result<ServiceInstance>> start_task(std::shared_ptr<ServiceController> self,
                                                                     Service service, StartOptions options,
                                                                     std::optional<ServiceLock> held);
  static boost::asio::awaitable<Result<void>> stop_task(std::shared_ptr<ServiceController> self, Service service,
                                                        std::chrono::nanoseconds forced_timeout);
  static boost::asio::awaitable<Result<ServiceInstance>> restart_task(std::shared_ptr<ServiceController> self,
                                                                       Service service,
                                                                       std::chrono::nanoseconds timeout,
                                                                       StartOptions options);
  boost::asio::awaitable<Result<ServiceInstance>> start_unlocked(const Service& service, const StartOptions& options);
  boost::asio::awaitable<Result<void>> stop_unlocked(const Service& service, std::chrono::nanoseconds forced_timeout);
  boost::asio::awaitable<Result<ServiceInstance>> join_start(Service service, StartOptions options,
                                                             std::optional<ServiceLock> held);
  // Whether the marker records an instance that still runs: its process is
  // the one it started, or its static server is this process's.
  boost::asio::awaitable<bool> runs_already(const std::string& name);
  // Saves the marker, then lets the gated child run the program; the marker
  // goes again when the program cannot be run.
  boost::asio::awaitable<Result<void>> record_and_run(InstanceMarker& marker, PendingLaunch launch);

  boost::asio::awaitable<Result<PendingLaunch>> start_binary(const Service& service);
  boost::asio::awaitable<Result<std::filesystem::path>> prepare_binary(const Service& service,
                                                                       const std::string& binary) const;
  boost::asio::awaitable<Result<StaticInfo>> start_static(const Service& service);
  boost::asio::awaitable<Result<std::optional<std::string>>> find_service_by_port(uint16_t port) const;

  // Takes the service's server out of the table, signals it and waits for
  // its task at most 5 seconds; false when the table had no entry.
  boost::asio::awaitable<Result<bool>> shut_down_static_server(const std::string& name);
  // Ends a static server a start began but could not record (its marker
  // save failed).
  boost::asio::awaitable<void> undo_static_start(const Service& service);

  const std::filesystem::path data_dir_;
  const std::filesystem::path cache_dir_;
  const std::shared_ptr<InstanceStore> instance_store_;
  const std::shared_ptr<StaticServerTable> static_servers_;
  const std::shared_ptr<ExitBook> exits_;
  const LogLimits log_limits_;
  const boost::asio::any_io_executor executor_;
  platform::System& system_;
  Pacer& pacer_;
  ServiceLocks locks_;
  // The refused sources, by service name and source hash.
  mutable std::mutex refused_mu_;
  mutable std::map<std::string, ZorvaneError, std::less<>> refused_;
};

// The port as the manifest gives it: a static service's required one, a
// binary service's optional one.
std::optional<uint16_t> service_port(const Service& service);

// The grace time of a stop: the smaller of the service's own shutdown
// time-out and the caller's forced time-out, compared exactly.
std::chrono::nanoseconds grace_time(const Service& service, std::chrono::nanoseconds forced_timeout);

// The longest a stop with `forced_timeout` as cap may take before it ends:
// the whole grace time, the wait after SIGKILL and the wait for the port.
// Saturating.
std::chrono::nanoseconds longest_stop(std::chrono::nanoseconds forced_timeout);

}  // namespace zorvane::reconciler
