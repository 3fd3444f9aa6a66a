// What the services of one data directory left on the machine, as crash and
// concurrency tests check it afterwards: the process groups running in each
// service's working directory, the pid each marker records, temporary marker
// files, and a guard that ends every such process when a test ends, passes
// or fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvane::testing {

// Service name to the process groups of the live (not zombie) processes whose
// current directory is data_dir/"services"/name. A program a service started
// works there until it changes directory; a process between fork and exec
// counts too.
std::map<std::string, std::set<pid_t>> service_process_groups(const std::filesystem::path& data_dir);

// The pid recorded in data_dir/"services"/name/"instance.json", or none when
// there is no readable binary marker.
std::optional<pid_t> marker_pid(const std::filesystem::path& data_dir, const std::string& name);

// Paths of the temporary marker files (".instance.json.*.tmp") below
// data_dir/"services".
std::vector<std::filesystem::path> temporary_markers(const std::filesystem::path& data_dir);

// What disagrees between markers and processes for `names`: a service with
// more than one process group, with a process but no marker, or with a marker
// whose pid is not the group that runs; "" when all agree.
std::string marker_process_disagreement(const std::filesystem::path& data_dir, const std::set<std::string>& names);

// SIGKILLs, when it dies, every process group running in a service directory
// of `data_dir`.
class ServiceProcessGuard {
 public:
  explicit ServiceProcessGuard(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~ServiceProcessGuard();
  ServiceProcessGuard(const ServiceProcessGuard&) = delete;
  ServiceProcessGuard& operator=(const ServiceProcessGuard&) = delete;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace zorvane::testing
