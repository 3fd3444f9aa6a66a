// The system's service manager as the agent installer uses it: a per-user
// (or system-wide) registration of one program under a label, installed with
// its complete registration file, then started, stopped, asked for its state
// and removed.
//
// Two backends, both driving the system's own tool with posix_spawnp (found
// through PATH, so tests put a recording stand-in first on PATH):
// - launchd (launchd_manager.h): a property list under ~/Library/LaunchAgents
//   and `launchctl bootstrap|bootout|kickstart|print` on gui/<uid>;
// - systemd (systemd_manager.h): a user unit under the XDG configuration
//   directory and `systemctl --user daemon-reload|enable --now|restart|start|
//   stop|disable --now|is-active`.
// native_service_manager() picks launchd on macOS and systemd elsewhere.
//
// Every operation blocks its thread until the tool ends. Nothing is locked:
// two callers may act on one registration at once and the last one wins.
// Every failure is a ServiceControl error whose message() is the manager's
// own text (the tool's standard error, or what could not be written);
// callers add what they were doing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::desktop {

// A reverse-DNS label such as "com.qdz.zorvane": at least two dot-separated
// parts, each of ASCII letters, digits, '-' and '_'.
class ServiceLabel {
 public:
  // Fails with the bare reason, e.g. "'com..x' has an empty part".
  static Result<ServiceLabel> parse(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  explicit ServiceLabel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class ServiceLevel { User, System };

struct ManagerStatus {
  enum class State { NotInstalled, Running, Stopped };
  State state = State::NotInstalled;
  std::string reason;  // for Stopped: the manager's word for it ("inactive", "not loaded", ...)
};

struct InstallRequest {
  ServiceLabel label;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // The registration file's complete contents (property list or unit).
  std::string contents;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The registration file that runs `program arguments...` under `label`
  // (the property list or the unit); fails for a path the format cannot carry.
  virtual Result<std::string> registration(const ServiceLabel& label, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments) const = 0;
  // The level every later operation addresses; User at first.
  virtual Result<void> set_level(ServiceLevel level) = 0;
  // Writes the registration with exactly `contents` (replacing one that is
  // there) and loads it, so that the program runs with the new contents.
  virtual Result<void> install(const InstallRequest& request) = 0;
  // Unloads the registration (its program stops) and removes its file.
  virtual Result<void> uninstall(const ServiceLabel& label) = 0;
  virtual Result<void> start(const ServiceLabel& label) = 0;
  virtual Result<void> stop(const ServiceLabel& label) = 0;
  virtual Result<ManagerStatus> status(const ServiceLabel& label) = 0;
};

// Where a backend keeps its files and how it reaches its tool; the defaults
// are this user's. Tests point them into a temporary directory.
struct ServiceManagerOptions {
  std::optional<std::filesystem::path> home;        // default: the user's home directory
  std::optional<std::filesystem::path> config_home; // systemd: default $XDG_CONFIG_HOME or home/.config
  std::optional<unsigned> uid;                      // launchd: default getuid()
};

// launchd on macOS, systemd on every other host. Fails when the user's
// home directory (or configuration directory) is unknown.
Result<std::unique_ptr<ServiceManager>> native_service_manager(const ServiceManagerOptions& options = {});

// The tool's run, shared by the backends: argv through posix_spawnp. Success
// when it exited with 0; otherwise the error text is its standard error
// (trimmed), or its standard output, or "{tool} exited with code {n}".
struct ToolRun {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};
Result<ToolRun> run_tool(const std::vector<std::string>& argv);
// run_tool, turning a non-zero exit into an error with the text above.
Result<ToolRun> run_tool_checked(const std::vector<std::string>& argv);

// Writes `contents` to `path` through a temporary file beside it, flushed
// and renamed into place; creates the parent directories.
Result<void> write_registration_file(const std::filesystem::path& path, const std::string& contents);

}  // namespace zorvane::desktop
