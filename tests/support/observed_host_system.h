// The host's System, watched: how often each table is read, and every signal
// that passed the guard (then sent to the host for real, or, for a test whose
// markers name processes it must never touch, only recorded).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zorvane/platform/system.h"

namespace zorvane::testing {

class ObservedHostSystem final : public platform::System {
 public:
  struct SentSignal {
    int64_t target;
    int signal;
    bool operator==(const SentSignal&) const = default;
  };

  enum class Delivery {
    ToHost,      // signals that pass the guard are sent
    RecordOnly,  // signal 0 is sent; any other fails with EPERM, unsent
  };

  explicit ObservedHostSystem(Delivery delivery = Delivery::ToHost)
      : host_(platform::make_os_system()), delivery_(delivery) {}

  int process_table_reads() const;
  int socket_table_reads() const;
  int socket_list_reads() const;
  std::vector<SentSignal> sent_signals() const;

  uint32_t self_pid() override { return host_->self_pid(); }
  uint32_t self_pgid() override { return host_->self_pgid(); }
  Result<platform::ProcessTable> process_table() override;
  std::optional<platform::ProcessEntry> process(uint32_t pid) override { return host_->process(pid); }
  bool signallable(uint32_t pid) override { return host_->signallable(pid); }
  std::optional<uint32_t> thread_group(uint32_t id) override { return host_->thread_group(id); }
  platform::WallClock::time_point boot_time() override { return host_->boot_time(); }
  std::string boot_id() override { return host_->boot_id(); }
  Result<platform::SocketTable> socket_table() override;
  Result<platform::SocketTable> socket_list() override;
  Result<platform::SocketTable> tcp_listeners() override { return host_->tcp_listeners(); }
  std::vector<uint64_t> socket_inodes(uint32_t pid) override { return host_->socket_inodes(pid); }
  std::optional<std::string> command_line(uint32_t pid) override { return host_->command_line(pid); }
  Result<platform::CommandOutput> run_command(const std::vector<std::string>& argv) override {
    return host_->run_command(argv);
  }
  std::optional<std::filesystem::path> home_dir() override { return host_->home_dir(); }
  std::optional<std::filesystem::path> data_dir(std::string_view app) override { return host_->data_dir(app); }
  std::optional<std::filesystem::path> cache_dir(std::string_view app) override { return host_->cache_dir(app); }
  std::optional<platform::InterfaceAddresses> default_interface() override { return host_->default_interface(); }
  std::optional<std::string> udp_source_address(const std::string& ipv4, uint16_t port) override {
    return host_->udp_source_address(ipv4, port);
  }
  Result<platform::UniqueFd> watch_process(uint32_t pid) override { return host_->watch_process(pid); }

 protected:
  int send_signal(int target, int signal) override;

 private:
  std::unique_ptr<platform::System> host_;
  const Delivery delivery_;
  mutable std::mutex mu_;
  int process_table_reads_ = 0;
  int socket_table_reads_ = 0;
  int socket_list_reads_ = 0;
  std::vector<SentSignal> sent_;
};

}  // namespace zorvane::testing
