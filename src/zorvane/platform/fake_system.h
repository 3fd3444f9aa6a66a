// A System whose process table, socket table, signal outcomes, command
// outputs, directories, network answers and clocks are set by the test.
// Signals still pass the guard of System::kill; those that pass are recorded
// and never reach the real system. A process watch (watch_process) is the
// read end of a pipe whose write end the fake closes when the process leaves
// its table (removed, or replaced by another with the same pid), so that it
// turns readable as a pidfd does. Every call a caller makes of it is
// counted (system_calls()): what a real system would answer with system
// calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "zorvane/platform/system.h"

namespace zorvane::platform {

// A wall clock and a monotonic clock that stand still until the test moves
// them. Time passing (advance) moves both; a step of the wall clock (`date
// -s`, an NTP correction, a laptop or VM resumed) moves the wall clock alone.
// Thread-safe.
class FakeClock {
 public:
  // The wall clock at `wall`; the monotonic clock at an origin of its own.
  explicit FakeClock(WallClock::time_point wall);

  WallClock::time_point wall_now() const;
  std::chrono::steady_clock::time_point steady_now() const;
  // Time passes: both clocks move on by `d`.
  void advance(std::chrono::nanoseconds d);
  // The wall clock is set `d` away (back when negative); the monotonic clock
  // does not move.
  void step(std::chrono::nanoseconds d);
  // The sum of the steps so far.
  std::chrono::nanoseconds stepped() const { return std::chrono::nanoseconds(stepped_.load()); }

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_{0};
  std::atomic<std::int64_t> stepped_{0};
};

class FakeSystem final : public System {
 public:
  struct SentSignal {
    int64_t target;
    int signal;
    bool operator==(const SentSignal&) const = default;
  };
  // Decides the outcome of a signal that passed the guard: 0 or an errno. It
  // may change the fake (remove a process on SIGKILL, say); it runs without
  // the fake's lock held.
  using SignalHandler = std::function<int(FakeSystem&, int64_t target, int signal)>;

  // Self pid 1000 in group 1000, booted at the epoch + 1e9 s (boot id
  // "fake-boot"), the clock a day after that boot, no processes, no sockets,
  // no directories, no network.
  FakeSystem();

  // The fake's clocks. A step of its wall clock moves what the system reads
  // through it, as on a real system: the boot time (the wall clock minus the
  // time since boot) and the wall-clock start time of every process, by the
  // step. Start ticks and the boot id stay.
  FakeClock& clock() { return clock_; }

  void set_self(uint32_t pid, uint32_t pgid);
  // The boot time before any step of the clock.
  void set_boot_time(WallClock::time_point boot);
  // An empty id: the boot cannot be told.
  void set_boot_id(std::string id);
  void set_processes(std::vector<ProcessEntry> processes);
  void add_process(ProcessEntry process);
  void remove_process(uint32_t pid);
  // Task `thread` is a thread of process `process` (thread_group answers
  // `process` for it). Every process in the table is its own thread group.
  void add_thread(uint32_t thread, uint32_t process);
  // process_table() fails with ZorvaneError::platform(message).
  void fail_process_table(std::string message);
  // process(pid) answers none for every process, as when no descriptor is
  // left to read one with (signallable still answers), or reads again.
  void fail_process_reads(bool fail = true);
  // watch_process fails as on a system without process descriptors
  // (ENOSYS), or works again.
  void fail_process_watches(bool fail = true);
  void set_sockets(std::vector<SocketEntry> sockets);
  // command_line(pid) answers `line` (none: no command line shown).
  void set_command_line(uint32_t pid, std::optional<std::string> line);
  // socket_table() fails with ZorvaneError::platform(message).
  void fail_socket_table(std::string message);
  // The default handler answers 0 when the target process (or a member of the
  // target group) is in the table and ESRCH otherwise, and changes nothing.
  void set_signal_handler(SignalHandler handler);
  // A command with exactly these arguments gives this result; any other
  // command fails as a program that does not exist.
  void set_command_result(std::vector<std::string> argv, Result<CommandOutput> result);
  void set_home_dir(std::optional<std::filesystem::path> home);
  // data_dir(app) and cache_dir(app) are these joined with app.
  void set_data_home(std::optional<std::filesystem::path> dir);
  void set_cache_home(std::optional<std::filesystem::path> dir);
  void set_default_interface(std::optional<InterfaceAddresses> interface);
  void set_udp_source_address(std::optional<std::string> address);
  // From now on watch_network() gives watches (none before), which report a
  // change once after each network_changed().
  void enable_network_watch();
  void network_changed();

  // What happened.
  std::vector<SentSignal> sent_signals() const;
  std::vector<std::vector<std::string>> commands_run() const;
  int udp_source_queries() const;
  int default_interface_reads() const;
  int process_table_reads() const;
  int socket_table_reads() const;
  int socket_list_reads() const;
  // Calls of process(pid): for any pid, or for `pid`.
  int process_reads() const;
  int process_reads(uint32_t pid) const;
  // Every call of the System's operations below since the fake was made
  // (self_pid and self_pgid, the tables, a process, boot time and id,
  // sockets, command lines, commands, signals, directories, network,
  // process watches); none of the set_* calls.
  int system_calls() const;
  // The process watches handed out that have not fired.
  int live_watches() const;

  uint32_t self_pid() override;
  uint32_t self_pgid() override;
  Result<ProcessTable> process_table() override;
  std::optional<ProcessEntry> process(uint32_t pid) override;
  bool signallable(uint32_t pid) override;
  std::optional<uint32_t> thread_group(uint32_t id) override;
  WallClock::time_point boot_time() override;
  std::string boot_id() override;
  Result<SocketTable> socket_table() override;
  // The sockets without their holders (counted apart from whole tables).
  Result<SocketTable> socket_list() override;
  // The TCP listeners of socket_list() (counted with it).
  Result<SocketTable> tcp_listeners() override;
  // The inodes of the sockets whose holders include `pid`.
  std::vector<uint64_t> socket_inodes(uint32_t pid) override;
  // What set_command_line gave for `pid`.
  std::optional<std::string> command_line(uint32_t pid) override;
  Result<CommandOutput> run_command(const std::vector<std::string>& argv) override;
  std::optional<std::filesystem::path> home_dir() override;
  std::optional<std::filesystem::path> data_dir(std::string_view app) override;
  std::optional<std::filesystem::path> cache_dir(std::string_view app) override;
  std::optional<InterfaceAddresses> default_interface() override;
  std::optional<std::string> udp_source_address(const std::string& ipv4, uint16_t port) override;
  std::unique_ptr<NetworkWatch> watch_network() override;
  // The read end of a pipe, for a process in the table; closed at the other
  // end once it leaves the table.
  Result<UniqueFd> watch_process(uint32_t pid) override;

  // The default signal outcome against the current table (see set_signal_handler).
  int default_signal_outcome(int64_t target) const;

 protected:
  int send_signal(int target, int signal) override;

 private:
  // A process as read now: its start time moved by the clock's steps.
  ProcessEntry as_read(const ProcessEntry& entry) const;
  // Counts one call; mu_ not held.
  void count() { calls_.fetch_add(1, std::memory_order_relaxed); }
  // Fires the watches of processes no longer in the table; mu_ held.
  void end_watches_locked();

  // A watch handed out: the process it names and the pipe's write end.
  struct Watch {
    ProcessEntry process;  // as it was when the watch was opened
    UniqueFd write_end;
  };

  FakeClock clock_;
  mutable std::mutex mu_;
  uint32_t self_pid_ = 1000;
  uint32_t self_pgid_ = 1000;
  WallClock::time_point boot_time_;
  std::string boot_id_ = "fake-boot";
  std::vector<ProcessEntry> processes_;
  std::map<uint32_t, uint32_t> threads_;  // thread -> its process
  std::optional<std::string> process_table_error_;
  std::vector<SocketEntry> sockets_;
  std::map<uint32_t, std::string> command_lines_;
  std::optional<std::string> socket_table_error_;
  SignalHandler signal_handler_;
  std::vector<SentSignal> sent_;
  std::map<std::vector<std::string>, Result<CommandOutput>> command_results_;
  std::vector<std::vector<std::string>> commands_;
  std::optional<std::filesystem::path> home_, data_home_, cache_home_;
  std::optional<InterfaceAddresses> interface_;
  std::optional<std::string> udp_source_;
  int udp_queries_ = 0;
  int interface_reads_ = 0;
  bool network_watch_ = false;
  // One flag per watch handed out: a change not yet reported.
  std::vector<std::shared_ptr<std::atomic<bool>>> network_changes_;
  int process_table_reads_ = 0;
  int socket_table_reads_ = 0;
  int socket_list_reads_ = 0;
  int process_reads_ = 0;
  std::map<uint32_t, int> reads_of_;
  std::atomic<int> calls_{0};
  bool watches_fail_ = false;
  bool process_reads_fail_ = false;
  std::vector<Watch> watches_;
};

}  // namespace zorvane::platform
