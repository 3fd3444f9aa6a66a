/*
 * Answers system queries from tables in memory that a test fills and alters. Setters and queries
 * share these tables under mu_, while the clocks and the call counter are atomics outside it. A
 * query counts its call, takes the lock and answers with a copy, with times shifted by the clock's
 * steps as they are read. A change to the process table first ends the watches it makes stale,
 * under the lock, and calls forget_ancestors() after releasing it.
 */
#include "zorvane/platform/fake_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>


namespace zorvane::platform {

namespace {

std::int64_t nanos_of(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

FakeClock::FakeClock(WallClock::time_point wall) : wall_ns_(nanos_of(wall)) {}

WallClock::time_point FakeClock::wall_now() const {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

// stepped_ stays as it is, so start times and boot time read the same while ages grow: a process
// 10 s old is 15 s old after advance(5s).
void FakeClock::advance(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  steady_ns_ += d.count();
}

// The sum in stepped_ is later added to boot and start times. After step(-1h) the wall clock and
// those times all read an hour earlier, so a process keeps its age.
void FakeClock::step(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  stepped_ += d.count();
}

FakeSystem::FakeSystem()
    : clock_(WallClock::time_point(std::chrono::seconds(1'000'000'000) + std::chrono::hours(24))),
      boot_time_(WallClock::time_point(std::chrono::seconds(1'000'000'000))) {}

// Shifts a copy, so the table keeps the times the test gave. After two steps of 60 s each read
// adds 120 s to the original time, however often it is read. An entry without a start time stays
// without one.
ProcessEntry FakeSystem::as_read(const ProcessEntry& entry) const {
  ProcessEntry read = entry;
  if (read.start_time) *read.start_time += std::chrono::duration_cast<WallClock::duration>(clock_.stepped());
  return read;
}

void FakeSystem::set_self(uint32_t pid, uint32_t pgid) {
  {
    std::lock_guard lock(mu_);
    self_pid_ = pid;
    self_pgid_ = pgid;
  }
  // Called with mu_ released, here and in the other methods that change processes: mu_ is not
  // recursive, so anything reached from there that locked it again would deadlock.
  forget_ancestors();
}

void FakeSystem::set_boot_time(WallClock::time_point boot) {
  std::lock_guard lock(mu_);
  boot_time_ = boot;
}

void FakeSystem::set_boot_id(std::string id) {
  std::lock_guard lock(mu_);
  boot_id_ = std::move(id);
}

// Watches on processes that are also in the new table stay live; the others fire. An error set by
// fail_process_table stays in force.
void FakeSystem::set_processes(std::vector<ProcessEntry> processes) {
  {
    std::lock_guard lock(mu_);
    processes_ = std::move(processes);
    end_watches_locked();
  }
  forget_ancestors();
}

void FakeSystem::add_process(ProcessEntry process) {
  {
    std::lock_guard lock(mu_);
    // Removes the old holder of the pid first, so adding a process leaves one entry for its pid.
    // It must come before the push_back, which moves `process` away.
    std::erase_if(processes_, [&](const ProcessEntry& e) { return e.pid == process.pid; });
    processes_.push_back(std::move(process));
    end_watches_locked();
  }
  forget_ancestors();
}

void FakeSystem::remove_process(uint32_t pid) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(processes_, [&](const ProcessEntry& e) { return e.pid == pid; });
    end_watches_locked();
  }
  forget_ancestors();
}

// Erasing a Watch destroys its write end, and that close is what makes the caller's read end
// readable. The comparison uses same_process, not the pid alone, so that a different process under
// a reused pid also ends the watch.
void FakeSystem::end_watches_locked() {
  std::erase_if(watches_, [this](const Watch& w) {
    return std::none_of(processes_.begin(), processes_.end(),
                        [&w](const ProcessEntry& e) { return w.process.same_process(e); });
  });
}

void FakeSystem::fail_process_reads(bool fail) {
  std::lock_guard lock(mu_);
  process_reads_fail_ = fail;
}

void FakeSystem::fail_process_watches(bool fail) {
  std::lock_guard lock(mu_);
  watches_fail_ = fail;
}

Result<UniqueFd> FakeSystem::watch_process(uint32_t pid) {
  count();
  std::lock_guard lock(mu_);
  const auto found =
      std::find_if(processes_.begin(), processes_.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
  // A forced failure wins over a missing process: with fail_process_watches set, an unknown pid
  // gives ENOSYS, not ESRCH.
  const int err = watches_fail_ ? ENOSYS : found == processes_.end() ? ESRCH : 0;
  if (err != 0) return ZorvaneError::process("Cannot watch process " + std::to_string(pid) + ": " + describe_errno(err));
  int ends[2];
  // Non-blocking, so that a read on a watch that has not fired gives EAGAIN instead of hanging.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return ZorvaneError::process("Cannot watch process " + std::to_string(pid) + ": " + describe_errno(errno));
  }
  // Registered under the same lock as the lookup, so the process cannot leave the table in between
  // and leave a watch that never fires.
  watches_.push_back(Watch{*found, UniqueFd(ends[1])});
  return UniqueFd(ends[0]);
}

int FakeSystem::process_reads() const {
  std::lock_guard lock(mu_);
  return process_reads_;
}

int FakeSystem::process_reads(uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = reads_of_.find(pid);
  return it == reads_of_.end() ? 0 : it->second;
}

// Relaxed order is enough: the counter is a plain tally and publishes no other data.
int FakeSystem::system_calls() const { return calls_.load(std::memory_order_relaxed); }

int FakeSystem::live_watches() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(watches_.size());
}

void FakeSystem::add_thread(uint32_t thread, uint32_t process) {
  std::lock_guard lock(mu_);
  threads_.insert_or_assign(thread, process);
}

void FakeSystem::fail_process_table(std::string message) {
  std::lock_guard lock(mu_);
  process_table_error_ = std::move(message);
}

void FakeSystem::set_sockets(std::vector<SocketEntry> sockets) {
  std::lock_guard lock(mu_);
  sockets_ = std::move(sockets);
  // New sockets also lift a failure set by fail_socket_table, so the socket queries answer again.
  socket_table_error_.reset();
}

void FakeSystem::fail_socket_table(std::string message) {
  std::lock_guard lock(mu_);
  socket_table_error_ = std::move(message);
}

void FakeSystem::set_signal_handler(SignalHandler handler) {
  std::lock_guard lock(mu_);
  signal_handler_ = std::move(handler);
}

// The key is the whole argument list: a result for {"ls", "-l"} does not answer {"ls"}. Setting
// the same list again replaces its result.
void FakeSystem::set_command_result(std::vector<std::string> argv, Result<CommandOutput> result) {
  std::lock_guard lock(mu_);
  command_results_.insert_or_assign(std::move(argv), std::move(result));
}

void FakeSystem::set_home_dir(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(mu_);
  home_ = std::move(home);
}

void FakeSystem::set_data_home(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  data_home_ = std::move(dir);
}

void FakeSystem::set_cache_home(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  cache_home_ = std::move(dir);
}

void FakeSystem::set_default_interface(std::optional<InterfaceAddresses> interface) {
  std::lock_guard lock(mu_);
  interface_ = std::move(interface);
}

void FakeSystem::set_udp_source_address(std::optional<std::string> address) {
  std::lock_guard lock(mu_);
  udp_source_ = std::move(address);
}

void FakeSystem::enable_network_watch() {
  std::lock_guard lock(mu_);
  network_watch_ = true;
}

void FakeSystem::network_changed() {
  std::lock_guard lock(mu_);
  // A flag that is already up stays up, so two changes before a watch is asked are reported as
  // one.
  for (const auto& change : network_changes_) change->store(true);
}

int FakeSystem::default_interface_reads() const {
  std::lock_guard lock(mu_);
  return interface_reads_;
}

std::vector<FakeSystem::SentSignal> FakeSystem::sent_signals() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::vector<std::string>> FakeSystem::commands_run() const {
  std::lock_guard lock(mu_);
  return commands_;
}

int FakeSystem::udp_source_queries() const {
  std::lock_guard lock(mu_);
  return udp_queries_;
}

int FakeSystem::process_table_reads() const {
  std::lock_guard lock(mu_);
  return process_table_reads_;
}

int FakeSystem::socket_table_reads() const {
  std::lock_guard lock(mu_);
  return socket_table_reads_;
}

int FakeSystem::socket_list_reads() const {
  std::lock_guard lock(mu_);
  return socket_list_reads_;
}

uint32_t FakeSystem::self_pid() {
  count();
  std::lock_guard lock(mu_);
  return self_pid_;
}

uint32_t FakeSystem::self_pgid() {
  count();
  std::lock_guard lock(mu_);
  return self_pgid_;
}

Result<ProcessTable> FakeSystem::process_table() {
  count();
  std::lock_guard lock(mu_);
  // Counted before the error check, so failed reads show in the tally too; the socket queries do
  // the same.
  ++process_table_reads_;
  if (process_table_error_) return ZorvaneError::platform(*process_table_error_);
  std::vector<ProcessEntry> entries;
  entries.reserve(processes_.size());
  for (const auto& e : processes_) entries.push_back(as_read(e));
  // The boot time moves by the same steps as the start times in the entries, so the time from boot
  // to a process's start does not change.
  return ProcessTable(std::move(entries), boot_time_ + std::chrono::duration_cast<WallClock::duration>(clock_.stepped()),
                      boot_id_);
}

std::optional<ProcessEntry> FakeSystem::process(uint32_t pid) {
  count();
  std::lock_guard lock(mu_);
  // Both tallies rise even when the read is made to fail or the pid is unknown.
  ++process_reads_;
  ++reads_of_[pid];
  if (process_reads_fail_) return std::nullopt;
  for (const auto& e : processes_) {
    if (e.pid == pid) return as_read(e);
  }
  return std::nullopt;
}

bool FakeSystem::signallable(uint32_t pid) {
  count();
  std::lock_guard lock(mu_);
  return std::any_of(processes_.begin(), processes_.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
}

std::optional<uint32_t> FakeSystem::thread_group(uint32_t id) {
  count();
  std::lock_guard lock(mu_);
  // Registered threads are asked first, so an id that is both a thread and a process answers with
  // the thread's process. Removing a process leaves its threads registered.
  if (auto it = threads_.find(id); it != threads_.end()) return it->second;
  for (const auto& e : processes_) {
    if (e.pid == id) return id;
  }
  return std::nullopt;
}

WallClock::time_point FakeSystem::boot_time() {
  count();
  std::lock_guard lock(mu_);
  return boot_time_ + std::chrono::duration_cast<WallClock::duration>(clock_.stepped());
}

std::string FakeSystem::boot_id() {
  count();
  std::lock_guard lock(mu_);
  return boot_id_;
}

Result<SocketTable> FakeSystem::socket_table() {
  count();
  std::lock_guard lock(mu_);
  ++socket_table_reads_;
  if (socket_table_error_) return ZorvaneError::platform(*socket_table_error_);
  return SocketTable(sockets_);
}

Result<SocketTable> FakeSystem::socket_list() {
  count();
  std::lock_guard lock(mu_);
  ++socket_list_reads_;
  // Shares its error with socket_table(), so fail_socket_table makes both fail, and
  // tcp_listeners() with them.
  if (socket_table_error_) return ZorvaneError::platform(*socket_table_error_);
  std::vector<SocketEntry> entries = sockets_;
  // Clears the holders in the copy only; sockets_ keeps them for socket_table() and
  // socket_inodes().
  for (SocketEntry& e : entries) e.pids.clear();
  return SocketTable(std::move(entries));
}

// Neither counts nor locks: socket_list() does both. Holding mu_ around that call would deadlock.
Result<SocketTable> FakeSystem::tcp_listeners() {
  ZORVANE_TRY_ASSIGN(SocketTable listed, socket_list());
  std::vector<SocketEntry> entries;
  for (const SocketEntry& e : listed.entries()) {
    if (e.protocol == Protocol::Tcp && e.state == SocketState::Listen) entries.push_back(e);
  }
  return SocketTable(std::move(entries));
}

std::vector<uint64_t> FakeSystem::socket_inodes(uint32_t pid) {
  count();
  std::lock_guard lock(mu_);
  std::vector<uint64_t> inodes;
  for (const SocketEntry& e : sockets_) {
    // An inode of 0 is left out even when `pid` is among the holders.
    if (e.inode != 0 && std::find(e.pids.begin(), e.pids.end(), pid) != e.pids.end()) inodes.push_back(e.inode);
  }
  return inodes;
}

// Kept apart from the process table: a pid needs no entry there to have a line, and removing the
// process leaves the line in place.
void FakeSystem::set_command_line(uint32_t pid, std::optional<std::string> line) {
  std::lock_guard lock(mu_);
  if (line) {
    command_lines_.insert_or_assign(pid, std::move(*line));
  } else {
    command_lines_.erase(pid);
  }
}

std::optional<std::string> FakeSystem::command_line(uint32_t pid) {
  count();
  std::lock_guard lock(mu_);
  auto it = command_lines_.find(pid);
  if (it == command_lines_.end()) return std::nullopt;
  return it->second;
}

Result<CommandOutput> FakeSystem::run_command(const std::vector<std::string>& argv) {
  count();
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so commands that fail for want of a set result also appear in
  // commands_run().
  commands_.push_back(argv);
  auto it = command_results_.find(argv);
  if (it != command_results_.end()) return it->second;
  return ZorvaneError::process("Failed to run " + (argv.empty() ? std::string() : argv.front()) +
                               ": No such file or directory");
}

std::optional<std::filesystem::path> FakeSystem::home_dir() {
  count();
  std::lock_guard lock(mu_);
  return home_;
}

std::optional<std::filesystem::path> FakeSystem::data_dir(std::string_view app) {
  count();
  std::lock_guard lock(mu_);
  if (!data_home_) return std::nullopt;
  return *data_home_ / app;
}

std::optional<std::filesystem::path> FakeSystem::cache_dir(std::string_view app) {
  count();
  std::lock_guard lock(mu_);
  if (!cache_home_) return std::nullopt;
  return *cache_home_ / app;
}

std::optional<InterfaceAddresses> FakeSystem::default_interface() {
  count();
  std::lock_guard lock(mu_);
  ++interface_reads_;
  return interface_;
}

std::unique_ptr<NetworkWatch> FakeSystem::watch_network() {
  count();
  class Flagged final : public NetworkWatch {
   public:
    explicit Flagged(std::shared_ptr<std::atomic<bool>> change) : change_(std::move(change)) {}
    // exchange reads and clears the flag in one step, so a change arriving at that moment is
    // reported now or by the next call, not lost.
    bool changed() override { return change_->exchange(false); }

   private:
    std::shared_ptr<std::atomic<bool>> change_;
  };
  std::lock_guard lock(mu_);
  if (!network_watch_) return nullptr;
  // The flag starts down, so changes from before this watch are not reported. The watch and the
  // list share ownership of it, so either may go first.
  network_changes_.push_back(std::make_shared<std::atomic<bool>>(false));
  return std::make_unique<Flagged>(network_changes_.back());
}

std::optional<std::string> FakeSystem::udp_source_address(const std::string&, uint16_t) {
  count();
  std::lock_guard lock(mu_);
  ++udp_queries_;
  return udp_source_;
}

int FakeSystem::default_signal_outcome(int64_t target) const {
  std::lock_guard lock(mu_);
  for (const auto& e : processes_) {
    // A positive target is compared with pids, any other, negated, with process groups: -1000
    // finds any entry whose pgid is 1000. One match is enough.
    if (target > 0 ? e.pid == static_cast<uint64_t>(target) : e.pgid == static_cast<uint64_t>(-target)) return 0;
  }
  return ESRCH;
}

int FakeSystem::send_signal(int target, int signal) {
  count();
  SignalHandler handler;
  {
    std::lock_guard lock(mu_);
    sent_.push_back({target, signal});
    // Copied under the lock and called after it is released: a handler may call remove_process(),
    // which takes mu_, and default_signal_outcome() takes it as well. The signal is recorded by
    // then, so sent_signals() lists it even if the outcome is an error.
    handler = signal_handler_;
  }
  return handler ? handler(*this, target, signal) : default_signal_outcome(target);
}

}  // namespace zorvane::platform
