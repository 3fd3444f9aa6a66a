// The host's System, watched: how often each table is read, and every signal
// that passed the guard (then sent to the host for real).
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

  ObservedHostSystem() : host_(platform::make_os_system()) {}

  int process_table_reads() const;
  int socket_table_reads() const;
  std::vector<SentSignal> sent_signals() const;

  uint32_t self_pid() override { return host_->self_pid(); }
  uint32_t self_pgid() override { return host_->self_pgid(); }
  Result<platform::ProcessTable> process_table() override;
  std::optional<platform::ProcessEntry> process(uint32_t pid) override { return host_->process(pid); }
  platform::WallClock::time_point boot_time() override { return host_->boot_time(); }
  Result<platform::SocketTable> socket_table() override;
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

 protected:
  int send_signal(int target, int signal) override;

 private:
  std::unique_ptr<platform::System> host_;
  mutable std::mutex mu_;
  int process_table_reads_ = 0;
  int socket_table_reads_ = 0;
  std::vector<SentSignal> sent_;
};

}  // namespace zorvane::testing
