/*
 * Holds what the service manager backends share: checking labels, running the system's tool and
 * writing registration files. run_tool reports how a run ended, and run_tool_checked builds on it
 * to turn a non-zero exit into an error. write_registration_file replaces a file in one step, so a
 * failed write leaves the previous registration in place. Failures come back as ServiceControl
 * errors.
 */
#include "desktop/core/service_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "zorvane/platform/command.h"

namespace zorvane::desktop {
namespace {

// Compares plain ASCII ranges, so the locale has no influence. The dot is absent because parse()
// has already split on it.
bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The cast matters: std::isspace is undefined for the negative values a plain char can hold.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

ZorvaneError cannot_write(const std::filesystem::path& path, std::string_view cause) {
  return ZorvaneError::service_control(fmt::format("cannot write '{}': {}", path.string(), cause));
}

}  // namespace

// Walks the parts from dot to dot. For "com.qdz." the last part starts at 8, the end of the text,
// so it is empty and the label is refused; a doubled dot fails in the same way.
Result<ServiceLabel> ServiceLabel::parse(std::string_view text) {
  if (text.empty()) return ZorvaneError::service_control("the label is empty");
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return ZorvaneError::service_control(fmt::format("'{}' has an empty part", text));
    for (char c : part) {
      if (!label_char(c)) return ZorvaneError::service_control(fmt::format("'{}' holds the character '{}'", text, c));
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts < 2) return ZorvaneError::service_control(fmt::format("'{}' is not a reverse-DNS name", text));
  return ServiceLabel(std::string(text));
}

// Only a tool that could not be run is an error here. A non-zero exit is an ordinary result, for
// callers that read a meaning into the code.
Result<ToolRun> run_tool(const std::vector<std::string>& argv) {
  auto done = platform::run_command_posix(argv);
  if (!done) return ZorvaneError::service_control(fmt::format("cannot run {}: {}", argv.front(), done.error().to_string()));
  ToolRun run;
  run.exit_code = done->exit_code.value_or(-1);
  run.out = std::move(done->out);
  run.err = std::move(done->err);
  return run;
}

Result<ToolRun> run_tool_checked(const std::vector<std::string>& argv) {
  ZORVANE_TRY_ASSIGN(ToolRun run, run_tool(argv));
  if (run.exit_code == 0) return run;
  std::string text = trimmed(run.err);
  if (text.empty()) text = trimmed(run.out);
  if (text.empty()) text = fmt::format("{} exited with code {}", argv.front(), run.exit_code);
  return ZorvaneError::service_control(text);
}

Result<void> write_registration_file(const std::filesystem::path& path, const std::string& contents) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return cannot_write(path.parent_path(), ec.message());
  // The temporary file lies in the target's own directory so that the rename stays within one file
  // system, where it can replace the target atomically.
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return cannot_write(temp, std::strerror(errno));
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    // A signal may interrupt the write before any byte is taken; the same range is then tried
    // again. A short write only advances `written`, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The clean-up calls below may overwrite errno, so the cause is saved first.
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return cannot_write(temp, std::strerror(saved));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return cannot_write(temp, std::strerror(saved));
  }
  // Comes after the flush, so the final name never points at contents that were not yet written
  // out.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return cannot_write(path, std::strerror(saved));
  }
  return ok();
}

}  // namespace zorvane::desktop
