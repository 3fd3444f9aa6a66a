#include "zorvane/reconciler/output/output_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/output/log_targets.h"
#include "zorvane/reconciler/output/output_copier.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The pipes this process copies now, by inode, with the pages each holds.
using PipeKey = std::pair<dev_t, ino_t>;

class CopiedPipes {
 public:
  static CopiedPipes& instance() {
    static CopiedPipes pipes;
    return pipes;
  }
  bool contains(const PipeKey& key) {
    std::lock_guard lock(mu_);
    return pipes_.contains(key);
  }
  // Enters a pipe and sizes it: `resize` gives it the pages the budget
  // allows and answers the pages it holds then, counted from then on. The
  // table stays locked meanwhile, so starts at once never share one room.
  // False, and nothing resized, when the pipe is in the table already.
  bool claim(const PipeKey& key, const std::function<long(long)>& resize) {
    std::lock_guard lock(mu_);
    if (pipes_.contains(key)) return false;
    const long pages = resize(output_pipe_pages(held_, user_pipe_quota_pages()));
    pipes_.emplace(key, pages);
    held_ += pages;
    return true;
  }
  void erase(const PipeKey& key) {
    std::lock_guard lock(mu_);
    const auto it = pipes_.find(key);
    if (it == pipes_.end()) return;
    held_ -= it->second;
    pipes_.erase(it);
  }
  long pages_held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::map<PipeKey, long> pipes_;
  long held_ = 0;
};

// A pipe's entry in the table, given up when this dies.
class PipeClaim {
 public:
  explicit PipeClaim(PipeKey key) : key_(key) {}
  PipeClaim(PipeClaim&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  PipeClaim& operator=(PipeClaim&&) = delete;
  ~PipeClaim() {
    if (key_) CopiedPipes::instance().erase(*key_);
  }

 private:
  std::optional<PipeKey> key_;
};

std::optional<PipeKey> key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return PipeKey{st.st_dev, st.st_ino};
}

// Moves a descriptor above the standard ones (this process may run with
// 0-2 closed), keeping close-on-exec. -1 with errno on failure (fd closed).
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

long page_size() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

// The pages a pipe holds; 0 when unknown.
long pages_of(int fd) {
  const int bytes = ::fcntl(fd, F_GETPIPE_SZ);
  return bytes > 0 ? bytes / page_size() : 0;
}

// Gives the pipe the size the budget allows and answers the pages it holds
// then: a larger one may be refused by the quota (a pipe made past it holds
// 2 pages), a smaller one while more than that waits in it (EBUSY); either
// keeps what it has.
long resize_pipe(int fd, long pages) {
  if (pages > 0 && pages != pages_of(fd)) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pages * page_size()));
  return pages_of(fd);
}

// Enters a pipe in the table and sizes it; false when it was there already.
bool claim(const PipeKey& key, int fd) {
  return CopiedPipes::instance().claim(key, [fd](long pages) { return resize_pipe(fd, pages); });
}

// Whether a process holds the pipe for writing, judged from a fresh reading
// end: bytes waiting in it, or a read that would wait rather than end. A
// byte that arrived just in time to be read is kept in `first`.
bool has_writer(int reader_fd, std::string& first) {
  int waiting = 0;
  if (::ioctl(reader_fd, FIONREAD, &waiting) == 0 && waiting > 0) return true;
  char byte;
  const ssize_t n = ::read(reader_fd, &byte, 1);
  if (n == 1) first.push_back(byte);
  return n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

asio::awaitable<void> copy_claimed(PipeClaim claim, asio::posix::stream_descriptor pipe, RotatingLog log,
                                   std::string stream, std::string first) {
  co_await copy_output(std::move(pipe), std::move(log), std::move(stream), std::move(first));
  // The claim goes with this frame: the pipe may be adopted again from now on.
  (void)claim;
}

// Where a copier runs: on the output loop of the runtime that `executor`
// belongs to (runtime.h: the lines of every service that arrive close
// together cost its thread one wake-up, where a loop of its own would wake
// for each line), else on a strand of `executor`. A copier's handler is
// short (at most one 64 KiB batch).
asio::any_io_executor copier_executor(const asio::any_io_executor& executor) {
  runtime::Runtime* const runtime = runtime::runtime_of(executor);
  if (runtime == nullptr) return asio::make_strand(executor);
  return runtime->output_executor();
}

void spawn_copy(const asio::any_io_executor& executor, PipeClaim claim, int reader_fd, RotatingLog log,
                std::string stream, std::string first = {}) {
  const asio::any_io_executor where = copier_executor(executor);
  asio::posix::stream_descriptor pipe(where, reader_fd);
  asio::co_spawn(where,
                 copy_claimed(std::move(claim), std::move(pipe), std::move(log), std::move(stream), std::move(first)),
                 asio::detached);
}

}  // namespace

struct NewOutputPipe::Claim {
  PipeClaim entry;
};

long output_pipe_pages(long held_pages, long quota_pages) {
  if (quota_pages <= 0) return kOutputPipePages;
  const long budget = quota_pages / kOutputPipeQuotaShare;
  return held_pages + kOutputPipePages <= budget ? kOutputPipePages : kOutputPipeMinPages;
}

long user_pipe_quota_pages() {
  static const long pages = [] {
    long value = 0;
    std::ifstream in("/proc/sys/fs/pipe-user-pages-soft");
    in >> value;
    return in ? value : kDefaultPipeQuotaPages;
  }();
  return pages;
}

long output_pipe_pages_held() { return CopiedPipes::instance().pages_held(); }

std::filesystem::path output_pipe_path(const std::filesystem::path& log_path) {
  std::filesystem::path pipe = log_path;
  pipe.replace_extension(".pipe");
  return pipe;
}

Result<NewOutputPipe> NewOutputPipe::create(const std::filesystem::path& path) {
  const auto failed = [&path](int error) {
    return ZorvaneError::file_system(path, "Failed to create output pipe: " + os_text(error));
  };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
  if (::mkfifo(path.c_str(), 0600) != 0) return failed(errno);
  // Reading and writing: the service is a reader of its own output, so its
  // writes never meet a pipe without one. Opened before the agent's reading
  // end, so that end never sees a pipe without a writer.
  platform::UniqueFd service_fd(above_standard(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)));
  if (!service_fd) return failed(errno);
  platform::UniqueFd reader_fd(above_standard(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)));
  if (!reader_fd) return failed(errno);
  // Taken now: a fresh pipe is this process's alone, so its inode cannot be
  // in the table, and from here on no adoption opens it.
  const std::optional<PipeKey> key = key_of(reader_fd.get());
  if (key) claim(*key, service_fd.get());
  return NewOutputPipe(std::move(service_fd), std::move(reader_fd),
                       std::make_unique<Claim>(Claim{PipeClaim(key.value_or(PipeKey{}))}));
}

NewOutputPipe::NewOutputPipe(platform::UniqueFd service_fd, platform::UniqueFd reader_fd,
                             std::unique_ptr<Claim> claim)
    : claim_(std::move(claim)), reader_fd_(std::move(reader_fd)), service_fd_(std::move(service_fd)) {}

NewOutputPipe::NewOutputPipe(NewOutputPipe&& other) noexcept = default;

NewOutputPipe::~NewOutputPipe() = default;

void NewOutputPipe::start_copy(const asio::any_io_executor& executor, RotatingLog log, std::string stream) {
  service_fd_.reset();
  spawn_copy(executor, std::move(claim_->entry), reader_fd_.release(), std::move(log), std::move(stream));
  claim_.reset();
}

bool output_pipe_held(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // This process's copier, the only reader besides them, reads only while
  // someone writes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void resume_output(const asio::any_io_executor& executor, const std::string& service_name,
                   const ProcessInfo& process, LogLimits limits) {
  const std::pair<const std::filesystem::path*, const char*> streams[] = {{&process.stdout_path, "stdout"},
                                                                          {&process.stderr_path, "stderr"}};
  for (const auto& [log_path, stream] : streams) {
    const std::filesystem::path path = output_pipe_path(*log_path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    if (CopiedPipes::instance().contains(PipeKey{st.st_dev, st.st_ino})) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      log::warn(kOutputTarget, fmt::format("Cannot open output pipe {} of service '{}': {}", display_path(path),
                                     service_name, os_text(errno)));
      continue;
    }
    const std::optional<PipeKey> key = key_of(fd);
    std::string first;
    // Nobody writes to a pipe whose service closed that stream: nothing to
    // copy, and no copier that would end at once to be opened again.
    if (!key || !has_writer(fd, first) || !claim(*key, fd)) {
      ::close(fd);
      continue;
    }
    log::info(kOutputTarget, fmt::format("Reading output of service '{}' again from {}", service_name, display_path(path)));
    spawn_copy(executor, PipeClaim(*key), fd, RotatingLog(*log_path, limits), stream, std::move(first));
  }
}

}  // namespace zorvane::reconciler
