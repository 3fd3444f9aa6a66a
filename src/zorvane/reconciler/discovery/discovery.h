// Instance discovery: turning the markers left by this run or an earlier one
// into the picture of what runs. A pass loads every marker, verifies each one
// against the system (is the recorded process still the one we started, does
// it or its process group hold its port; is a static service's content there
// and its port held), adopts the live ones as ServiceInstances without
// starting or signalling anything, and cleans up after the dead ones.
//
// A recorded pid is trusted only with its identity: the process must be the
// one the marker's start stamp records (the same start ticks in the same
// boot, which no step of the wall clock moves), or, for a marker without a
// stamp, one that started after the current boot and within 2 seconds of
// the marker's `started_at`; and it must be a pid the platform's signal
// guard accepts (not 0, 1, beyond the signed range, this process, its
// threads or its own group, nor an ancestor of this process or a thread of
// one). A pid that fails this is another process, never adopted and never
// signalled. Nor does a port that this process holds ever count as held by a
// binary service.
//
// A pass costs what changed: the store reads only the markers that changed
// since its last scan, the verifications answer from the pass's one reading
// of the system (a pid found a fit signal target is not asked again while it
// keeps its start time, nor the descriptors of a process that still holds the
// same socket on its port), and an instance the previous pass adopted already,
// from the same marker, is adopted again with its lines logged at DEBUG
// (the INFO lines tell of adoptions that are new).
//
// A pass of the reconciler's loop (Scope::Changes) goes further and looks
// only at what may have changed since the pass before; in a pass where
// nothing did, it asks the system nothing and reads no file. Each live
// instance is remembered with how its end will be learnt, from the kernel
// rather than from a reading:
// - a process this agent started: its reaper (the controller's exit book),
//   which records its end and, until then, keeps its pid from being reused;
// - any other process (adopted from an earlier run): a watch opened just
//   before the reading that verified it (System::watch_process, a pidfd),
//   which turns readable when it ends; where the system has none (a Linux
//   before 5.3), nothing: it is verified again at every pass, as before;
// - a static service: its server runs in this process, which stops it only
//   with its marker.
// An instance is verified again (read, its port's holder looked for) when
// its end was learnt, when its marker changed (the store's watch: another
// start, a marker written or removed by another hand), and when its health
// check is due by its marker (next_check absent or not after now): the port
// is looked at again just before the check looks at it, so a port taken
// over by an outsider is found as soon as a check would go there, and the
// socket table is read only for the checks that are due. A pass with
// nothing to verify logs its lines at DEBUG.
//
// One pass reads, in one job on the blocking pool, each recorded process on
// its own and the list of sockets, and looks for the holder of each recorded
// port among the descriptors of the processes that may rightly hold it; the
// whole process table and the holders of every socket are read (once) only
// for a port that none of those holds. Every marker is answered from that
// reading (discovery_snapshot.h).
//
// A process of ours that runs is live however long its recorded port stays
// free (a large program may take long to listen): whether it serves is its
// health check's matter. Its port held by an outsider is another thing: the
// service cannot serve it, and the marker is judged dead.
//
// A live process of ours is never left running without its marker: the
// clean-up of a dead marker whose process is still ours (its port held by an
// outsider) first stops its process group, and so does the clean-up of one
// whose leader is gone while members of its group live on (the service's
// output pipes still held, members started no earlier than the leader).
// The clean-up runs under the controller's per-name lock and leaves alone a
// marker that no longer describes the instance judged dead (a start saved a
// new one meanwhile). The clean-ups of a pass run side by side, at most 10 at
// a time, each as a task of its own: a pass abandoned by its caller (its time
// ran out) leaves no stop half-done, since a begun clean-up runs to its end,
// marker deletion included; one not yet begun is met again by the next pass.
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/platform/system.h"
#include "zorvane/reconciler/discovery/discovery_snapshot.h"
#include "zorvane/reconciler/discovery/process_watches.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

// What the clean-up and adoption need of the service controller.
class CleanupControl {
 public:
  // Held while the lock of one service name is held; released when destroyed.
  class Lock {
   public:
    virtual ~Lock() = default;
  };

  virtual ~CleanupControl() = default;
  // The controller's per-name lock: no start, stop or restart of `name` runs
  // while it is held (its place among the other locks:
  // orchestrator/lock_order.h). Fails only when the waiting task is cancelled.
  virtual boost::asio::awaitable<Result<std::unique_ptr<Lock>>> lock_service(std::string name) = 0;
  // Ends the process group `pid` of service `name` (SIGTERM, SIGKILL once it
  // outlives `grace`); called with the name's lock held.
  virtual boost::asio::awaitable<Result<void>> stop_process_group(std::string name, uint32_t pid,
                                                                  std::chrono::nanoseconds grace) = 0;
  // Told of every instance a pass adopts after verifying it (also of those
  // this process started): the controller reads a binary service's output
  // again when nothing in this process reads it. Returns at once.
  virtual void adopted(const InstanceMarker& marker) { (void)marker; }
  // Whether a reaper of this process waits for `name`'s process `pid`: it
  // will be told of the process's end, and until then the pid is that
  // process's. In memory, no system call.
  virtual bool reaped_here(std::string_view name, uint32_t pid) const {
    (void)name;
    (void)pid;
    return false;
  }
  // How many ends the reapers here have recorded so far: while it stays the
  // same, every process reaped_here answered for still runs.
  virtual std::uint64_t reaped_ends() const { return 0; }
};

// Adopted instances by service name.
using InstanceMap = std::map<std::string, ServiceInstance, std::less<>>;

// The service record and status a marker alone implies (no probe, no file):
// the marker's name as name and label, `source` as given, default health,
// restart and resource settings, a shutdown time-out of "5s", the binary part
// from the process information (when the type is "binary" and it is there),
// else the static part from the static information; the status of
// ServiceStatus::from_marker; the marker's runtime hash. Error: Service
// (name, "Static service missing static info") for a marker with neither.
Result<ServiceInstance> instance_from_marker(const InstanceMarker& marker, std::string source);

// Whether the extracted content of a dead static instance may be removed:
// only a path that resolves (symbolic links followed) to somewhere strictly
// below cache_dir/"services"/name, where the service's source is unpacked.
bool is_removable_content(const std::filesystem::path& extracted, const std::filesystem::path& cache_dir,
                          std::string_view service_name);

class InstanceDiscovery {
 public:
  // The grace time of a stop made by the clean-up, that of a service rebuilt
  // from its marker.
  static constexpr std::chrono::seconds kStopGrace{5};
  // How many clean-ups of one pass run at once.
  static constexpr size_t kMaxConcurrentCleanups = 10;

  // `cache_dir` is the controller's: a static instance's extracted content is
  // removed only below cache_dir/"services"/name. Touches nothing.
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<CleanupControl> control,
                    std::filesystem::path cache_dir, platform::System& system = platform::default_system(),
                    std::function<Timestamp()> clock = utc_now);

  // Which markers a pass verifies.
  enum class Scope {
    // Every marker, the store's listing read afresh from disk.
    Everything,
    // The markers whose instance may have changed since the previous pass
    // (see the top of this file), from the store's current listing; every
    // other one is adopted as that pass found it, without a reading.
    Changes,
  };

  // One pass: the markers of `scope` verified (twice for a live one), the
  // live ones adopted, then the dead ones cleaned up, at most
  // kMaxConcurrentCleanups at a time. Its INFO lines ("Starting instance
  // discovery...", "Found {n} instance markers to verify", "Instance
  // discovery complete. Found {n} running instances") are DEBUG in a
  // Changes pass that begins settled(). Fails only when the store cannot
  // list the markers (its error, unchanged).
  boost::asio::awaitable<Result<InstanceMap>> discover_all(Scope scope = Scope::Everything);

  // Whether a Changes pass now would verify nothing and find what the
  // previous pass found: the store's watch noticed no change, no watched
  // process ended, and no marker's health check is due. In memory only.
  bool settled();

  // The marker verified afresh and, when live, its instance: an empty
  // `source`, and the health `next_check` of the marker (the moment of
  // adoption plus the default health-check delay when it has none); the
  // control is told of the adoption (CleanupControl::adopted). Error:
  // Service (name, "Instance is no longer valid for adoption") when not live,
  // or the verification's error.
  boost::asio::awaitable<Result<ServiceInstance>> adopt_process(const InstanceMarker& marker);

  // Whether the marker's instance still runs. Error: Manifest "Invalid
  // instance marker: {text}" for a marker that fails validation.
  boost::asio::awaitable<Result<bool>> verify_instance(const InstanceMarker& marker);

  // Whether `pid` is still the process `recorded` describes (see the top of
  // this file); reads that one process.
  bool verify_process_identity(uint32_t pid, const platform::RecordedStart& recorded);

  // instance_from_marker with the source "recovered".
  boost::asio::awaitable<Result<ServiceInstance>> marker_to_instance(const InstanceMarker& marker);

  // Under the name's lock: stops the process group of a binary marker whose
  // process is still ours, or whose leader is gone while its group lives on
  // (see the top of this file), removes a static marker's extracted content (only
  // below the service's cache directory), then deletes the marker. With
  // `judged`, a stored marker that describes another instance than `judged`
  // (another process, static content, runtime hash or creation time) is left
  // in place. Error: the stop's failure (the marker stays) or the deletion's.
  // Runs as a task of its own on the caller's executor: a caller that stops
  // waiting gets the runtime's cancelled error while the clean-up goes on.
  boost::asio::awaitable<Result<void>> cleanup_dead(std::string service_name,
                                                    std::optional<InstanceMarker> judged = std::nullopt);

  // The first process holding a socket (TCP or UDP, IPv4 or IPv6, any state)
  // on local `port`, or none. Error: Process "Failed to get sockets: {cause}".
  boost::asio::awaitable<Result<std::optional<uint32_t>>> port_owner(uint16_t port);

  // The direct children of `pid` in a fresh process table; empty when it
  // cannot be read.
  std::vector<uint32_t> find_child_pids(uint32_t pid);

 private:
  using Snapshot = SystemSnapshot;

  // What the verification of some markers asks of the system.
  struct Needs {
    std::set<uint32_t> pids;
    std::set<SystemSnapshot::PortQuestion> ports;
    // Processes among `pids` still known as read by an earlier pass.
    SystemSnapshot::Processes running;
    void add(const InstanceMarker& marker);
  };

  // What `needs` asks, read in one job on the blocking pool, with a watch
  // opened of each process of `watch` (SystemSnapshot::take). With `pass`,
  // the port holders the previous pass found are handed to the reading, and
  // those it finds kept for the next pass, with those of `keep` (the
  // questions of instances not read again) the previous pass found.
  boost::asio::awaitable<Snapshot> take_snapshot(Needs needs, bool pass = false, std::set<uint32_t> watch = {},
                                                 std::set<SystemSnapshot::PortQuestion> keep = {});
  // The markers of a pass: the store's current listing (Changes, with a
  // watch of the store), else a scan of every service directory.
  boost::asio::awaitable<Result<MarkerListing>> list_markers(Scope scope);
  boost::asio::awaitable<Snapshot> take_snapshot_for(const InstanceMarker& marker);
  Result<bool> verify(const InstanceMarker& marker, const Snapshot& snapshot);
  // Error (ResourceLimit): the recorded process exists but could not be read.
  Result<bool> verify_binary(const InstanceMarker& marker, const Snapshot& snapshot);
  bool verify_static(const InstanceMarker& marker, const Snapshot& snapshot);
  bool verify_process_identity(uint32_t pid, const platform::RecordedStart& recorded,
                               const platform::ProcessTable* table);
  // Whether `owner` stands in the process group that `pid` leads or belongs to.
  bool in_group_of(uint32_t owner, uint32_t pid, const platform::ProcessTable* table);
  // `known`: the instance was adopted by the previous pass, unchanged; its
  // adoption is logged at DEBUG only.
  Result<ServiceInstance> adopt(const InstanceMarker& marker, const Snapshot& snapshot, bool known = false);
  // The instance of a marker found live, as adopt() makes it: the health
  // schedule of the marker, or due after the default delay when it has none.
  Result<ServiceInstance> still_running(const InstanceMarker& marker) const;

  // What a clean-up's task works with, shared with that task so that a
  // clean-up its caller abandoned may outlive this object.
  struct Shared {
    std::shared_ptr<InstanceStore> store;
    std::shared_ptr<CleanupControl> control;
    std::filesystem::path cache_dir;
    platform::System& system;
    // Identity checks of concurrent verifications run one at a time.
    std::mutex identity_mu;
    // Under identity_mu: the recorded processes found acceptable as signal
    // targets, as they were read then; pruned to the markers of each pass.
    std::map<uint32_t, platform::ProcessEntry> signal_targets;
    // Under identity_mu: the port holders the latest pass found.
    SystemSnapshot::Holders holders;
  };
  // What verification and clean-up answer for a process of ours that runs
  // but cannot be read.
  static ZorvaneError unreadable(uint32_t pid, std::string_view service_name);
  static boost::asio::awaitable<Result<void>> cleanup_task(std::shared_ptr<Shared> shared, std::string name,
                                                           std::optional<InstanceMarker> judged);
  static boost::asio::awaitable<void> remove_static_content(const Shared& shared, const std::string& service_name,
                                                            const std::filesystem::path& extracted);

  // Which instance of a service a marker records, as far as its
  // verification looks at it.
  struct AdoptedKey {
    std::string service_type;
    uint32_t pid = 0;
    std::optional<uint16_t> port;
    Timestamp started_at;
    std::optional<platform::StartStamp> start_stamp;
    std::filesystem::path extracted_path;
    Timestamp created_at;
    bool operator==(const AdoptedKey&) const = default;
  };
  static AdoptedKey adopted_key(const InstanceMarker& marker);

  // How the end of a live instance will be learnt (see the top of this file).
  enum class EndNotice { None, Reaper, Watch };
  struct Verdict {
    AdoptedKey key;
    EndNotice notice = EndNotice::None;
    // A binary instance's process as the verification read it.
    std::optional<platform::ProcessEntry> process;
  };
  // Whether `marker` is the instance `verdict` found live and nothing says
  // it changed by `now` (no end learnt, its health check not due); adopted_mu_ held.
  bool unchanged(const std::string& name, const InstanceMarker& marker, const Verdict& verdict, Timestamp now) const;
  // How the end of the live instance of `marker` will be learnt: a reaper,
  // a watch already armed, the one `snapshot` opened (armed now), or none.
  EndNotice end_notice(const std::string& name, const InstanceMarker& marker, Snapshot& snapshot,
                       const boost::asio::any_io_executor& executor);

  const std::shared_ptr<Shared> shared_;
  platform::System& system_;
  std::function<Timestamp()> clock_;
  ProcessWatches watches_;
  std::mutex adopted_mu_;  // guards the three below; held only in memory
  // The instances the latest pass found live, by service name. Shared and
  // never changed once made: a pass takes the last one's without a copy, and
  // carries over each verdict it does not read again as it is.
  using Verdicts = std::map<std::string, std::shared_ptr<const Verdict>, std::less<>>;
  std::shared_ptr<const Verdicts> adopted_ = std::make_shared<const Verdicts>();
  bool passed_ = false;  // a pass has ended
  // What settled() last found settled, so that it can answer again without
  // looking at each marker while none of it moved: the store's listing, the
  // watches and reapers, and the earliest health check due by the markers.
  struct Calm {
    std::uint64_t listing = 0;
    std::uint64_t fired = 0;
    std::uint64_t reaped = 0;
    Timestamp until;
  };
  std::optional<Calm> calm_;
};

}  // namespace zorvane::reconciler
