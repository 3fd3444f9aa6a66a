// The operating system as the orchestrator sees it: the process table, the
// socket table, signals, child commands, the user's directories and the
// default network interface. Everything that asks the system goes through a
// `System`, so that tests can put a FakeSystem (fake_system.h) in its place.
//
// Linux (system_linux.cc): processes from /proc/PID/stat (start ticks from
// field 22, and the start time from them and the boot time), /proc/PID/exe
// and the owner of /proc/PID; the boot id from
// /proc/sys/kernel/random/boot_id; the end of a process from a pidfd
// (pidfd_open, which turns readable when the process exits);
// sockets from /proc/net/{tcp,tcp6,udp,udp6} with their holders found through
// the links of /proc/PID/fd, and without holders from the kernel's socket
// diagnostics (netlink, sock_diag.h); the XDG directories; the default route from
// /proc/net/route and its addresses from getifaddrs; the network's changes
// from a netlink route socket subscribed to link, IPv4 address and route
// notices.
//
// macOS (not written; what it would use): processes from libproc
// (proc_listallpids, proc_pidinfo PROC_PIDTBSDINFO for parent, group, status
// SZOMB and start time, proc_pidpath for the executable) with sysctl
// KERN_PROC_PID for processes libproc cannot describe, and the boot time from
// sysctl kern.boottime; the end of a process from a kqueue holding an
// EVFILT_PROC NOTE_EXIT filter for it (the kqueue's descriptor turns
// readable); the start stamp from the start time libproc gives in
// microseconds (a stamp taken at the process's birth that later steps of the
// clock do not rewrite) and the boot id from sysctl kern.bootsessionuuid;
// sockets from proc_pidinfo PROC_PIDLISTFDS and
// proc_pidfdinfo PROC_PIDFDSOCKETINFO (local and remote endpoints, TCP state);
// the data directory home/"Library/Application Support"/app and the cache
// directory home/"Library/Caches"/app; the default route from a PF_ROUTE
// RTM_GET for 0.0.0.0 and the addresses from getifaddrs; the network's
// changes from a PF_ROUTE socket, which hears of every address and route
// change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/platform/process_table.h"
#include "zorvane/platform/socket_table.h"
#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::platform {

// The highest process id (and group id) a signal may name.
inline constexpr int64_t kMaxPid = 2147483647;

// What a finished command left behind.
struct CommandOutput {
  std::optional<int> exit_code;  // none when a signal ended it
  int term_signal = 0;           // the signal that ended it, else 0
  std::string out;               // standard output, raw bytes
  std::string err;               // standard error, raw bytes
};

// An interface and its IPv4 addresses (dotted decimal) in the system's order.
struct InterfaceAddresses {
  std::string name;
  std::vector<std::string> ipv4;
};

// The kernel's notices of changes to the network's links, IPv4 addresses
// and routes, collected from the moment the watch is made: what lets a
// reader of the LAN address skip reading it again while nothing changed.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
  // Whether a link, an IPv4 address or a route may have changed since the
  // watch was made or since the last call: true when the kernel sent a
  // notice meanwhile, or when notices were lost (the queue overflowed) or
  // cannot be read. Takes the notices; never blocks.
  virtual bool changed() = 0;
};

class System {
 public:
  virtual ~System() = default;

  // This process and its process group.
  virtual uint32_t self_pid() = 0;
  virtual uint32_t self_pgid() = 0;

  // --- Process table -------------------------------------------------------
  // One reading of the whole table. Processes that vanish while it is read
  // are left out. Fails only when the table itself cannot be read.
  virtual Result<ProcessTable> process_table() = 0;
  // One process, read on its own; none when no process has that id, or when
  // it cannot be read (no descriptor left to open it with): signallable()
  // tells the two apart.
  virtual std::optional<ProcessEntry> process(uint32_t pid) = 0;
  // Whether a process with this id exists and this process may signal it
  // (kill with signal 0), asked without opening anything: a process of this
  // user that process() could not read still answers true.
  virtual bool signallable(uint32_t pid) = 0;
  // A process of this user that runs but cannot be read (process() answers
  // none while signallable() answers true): not to be taken for gone.
  bool runs_unread(uint32_t pid) { return signallable(pid) && !process(pid).has_value(); }
  // The process a task id belongs to: `id` itself for a process (a thread
  // group's leader), the leader's pid for another thread of it; none when no
  // task has that id.
  virtual std::optional<uint32_t> thread_group(uint32_t id) = 0;
  // When the current boot began, as the wall clock stands now (a step of
  // the clock moves it by the step).
  virtual WallClock::time_point boot_time() = 0;
  // What tells the current boot from every other; empty when it cannot be
  // read. Never changes while this process runs.
  virtual std::string boot_id() = 0;

  // A zombie counts as alive: it exists until its parent reaps it.
  bool is_alive(uint32_t pid) { return process(pid).has_value(); }
  bool is_zombie(uint32_t pid);
  std::optional<WallClock::time_point> start_time(uint32_t pid);
  // The start stamp of `pid`, to record it by; none when the process is gone
  // or its start ticks or the boot cannot be told.
  std::optional<StartStamp> start_stamp(uint32_t pid);
  // The processes this one descends from, its parent first, up to (not
  // including) the init process; read afresh.
  std::vector<ProcessEntry> ancestors();
  // Whether `pid` is the orchestrator's own kind: this process, one of its
  // threads, one of its ancestors or a thread of one. Never a service.
  bool is_self_or_ancestor(uint32_t pid);

  // A descriptor that turns readable once process `pid` has ended (exited,
  // a zombie included), named by it and not by its pid: a process that
  // reuses the pid later is not the one watched. Opened before a reading of
  // the process, it names the process that reading describes. It is only
  // watched, never signalled or waited for through this descriptor; closing
  // it changes nothing for the process. Error: Process "Cannot watch
  // process {pid}: {errno text}" (ESRCH: no such process; ENOSYS: the system
  // has no such descriptor, a Linux before 5.3; EMFILE).
  virtual Result<UniqueFd> watch_process(uint32_t pid) = 0;

  // Whether `pid` is still the process `recorded` describes
  // (is_recorded_process: by its start stamp in the current boot, or, for a
  // record without one, by start times that agree within `tolerance` after
  // the current boot). A pid the signal guard refuses (0, 1, above kMaxPid,
  // this process, its threads, its own group, its ancestors) is never a
  // recorded process: Different, whatever the table says. The first form
  // reads the one process, the second answers from a snapshot.
  Identity identity(uint32_t pid, const RecordedStart& recorded, WallClock::duration tolerance);
  Identity identity(const ProcessTable& table, uint32_t pid, const RecordedStart& recorded,
                    WallClock::duration tolerance);

  // --- Socket table --------------------------------------------------------
  // One reading of every TCP and UDP socket, IPv4 and IPv6, in every state,
  // with the pids holding each (processes whose descriptors cannot be read
  // are skipped). The error's message is the reader's own text. Its cost
  // grows with every process of the machine (each one's descriptors).
  virtual Result<SocketTable> socket_table() = 0;
  // The sockets a process can hold (TIME_WAIT entries and pending connection
  // requests, which have no inode, may be left out), in the same order,
  // without their holders (every `pids` empty): a reading whose cost follows
  // the sockets alone.
  virtual Result<SocketTable> socket_list() = 0;
  // The TCP listeners of socket_list() alone, IPv4 and IPv6, in the same
  // order: cheaper still, for questions a listener answers.
  virtual Result<SocketTable> tcp_listeners() = 0;
  // The inodes of the sockets among the descriptors of process `pid`;
  // empty when it holds none or they cannot be read.
  virtual std::vector<uint64_t> socket_inodes(uint32_t pid) = 0;
  // The command line of process `pid`, its arguments joined by blanks
  // (procfs::parse_cmdline); none when it has none or cannot be read.
  virtual std::optional<std::string> command_line(uint32_t pid) = 0;

  // --- Signals -------------------------------------------------------------
  // kill(2) with a guard: `target` > 0 names a process, < 0 the process group
  // -target. Never signalled (signal 0 included), the request failing with
  // ZorvaneError::process and nothing sent: an id of 0 or 1 or above kMaxPid;
  // this process or any of its threads; its own process group; an ancestor
  // of this process (the parent that started it, the parent's parent, ...)
  // or a thread of one; the process group an ancestor leads or belongs to;
  // a "group" named by the id of a thread of this process or of an ancestor.
  // A failed system call gives ZorvaneError::io with its errno (see
  // is_no_such_process).
  Result<void> kill(int64_t target, int signal);
  // The guard alone: success when `kill` would pass `target` to the system.
  Result<void> check_signal_target(int64_t target, int signal);

  // --- Commands ------------------------------------------------------------
  // Runs argv[0] (found through PATH) with the arguments, without a shell:
  // standard input from /dev/null, standard output and error captured, no
  // descriptor above 2 inherited, signal mask and dispositions at their
  // defaults. Waits for it to end, with no time limit. Fails when it cannot
  // be started.
  virtual Result<CommandOutput> run_command(const std::vector<std::string>& argv) = 0;
  // `ps -p PID -o stat=`: the state letters of one process.
  Result<CommandOutput> ps_stat(uint32_t pid);

  // --- User directories (user_dirs.h) --------------------------------------
  virtual std::optional<std::filesystem::path> home_dir() = 0;
  virtual std::optional<std::filesystem::path> data_dir(std::string_view app) = 0;
  virtual std::optional<std::filesystem::path> cache_dir(std::string_view app) = 0;

  // --- Network -------------------------------------------------------------
  // The interface of the default route with its IPv4 addresses (possibly
  // none); none when there is no default route or it cannot be read.
  virtual std::optional<InterfaceAddresses> default_interface() = 0;
  // The local IPv4 address the system would send from towards ipv4:port: a
  // UDP socket bound to 0.0.0.0:0 and connected there (a connect of a UDP
  // socket sends nothing), closed before returning; none on any failure.
  virtual std::optional<std::string> udp_source_address(const std::string& ipv4, uint16_t port) = 0;
  // A watch of the network's changes (NetworkWatch); none when the system
  // cannot give one (the default), and then every reading is to be taken
  // afresh.
  virtual std::unique_ptr<NetworkWatch> watch_network();

 protected:
  // The raw signal send, reached only through the guard: 0 or an errno.
  virtual int send_signal(int target, int signal) = 0;
  // Drops what the guard remembers of this process's ancestors (a fake
  // whose table or self changed).
  void forget_ancestors();

 private:
  // Why the guard refuses `target`, or null.
  const char* refusal(int64_t target, uint64_t id);
  // Whether `pid` is an ancestor that still runs. The ancestors are read once
  // and remembered: a process only loses ancestors (an orphan goes to an
  // ancestor subreaper or to init), so the remembered set holds every
  // current one, and a remembered pid counts only while it is the process
  // remembered (ProcessEntry::same_process: its start ticks, which a step
  // of the clock does not move).
  bool is_live_ancestor(uint32_t pid);

  std::mutex ancestors_mu_;
  std::optional<std::vector<ProcessEntry>> remembered_ancestors_;
  uint32_t remembered_for_ = 0;  // the pid whose ancestors they are
};

// The system of the host this program runs on.
std::unique_ptr<System> make_os_system();

// The process-wide system: the host's, unless a ScopedDefaultSystem is alive.
System& default_system();

// Makes `system` the process-wide default while it lives (tests).
class ScopedDefaultSystem {
 public:
  explicit ScopedDefaultSystem(System& system);
  ~ScopedDefaultSystem();
  ScopedDefaultSystem(const ScopedDefaultSystem&) = delete;
  ScopedDefaultSystem& operator=(const ScopedDefaultSystem&) = delete;

 private:
  System* previous_;
};

// True for the ZorvaneError of a signal that failed with ESRCH: the process
// or group does not exist.
bool is_no_such_process(const ZorvaneError& error);
// The errno of a failed signal, 0 for any other error.
int signal_errno(const ZorvaneError& error);
// "EPERM: Operation not permitted": an errno's symbolic name and description.
std::string describe_errno(int errnum);

}  // namespace zorvane::platform
