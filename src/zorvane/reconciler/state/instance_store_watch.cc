// The instance store's watch of its directories: the kernel's notices of
// changed markers, taken as they come, and the names they leave for the
// next listing to read again.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/platform/directory_watch.h"
#include "zorvane/platform/system.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/reconciler/state/log_targets.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

}  // namespace

struct InstanceStore::Watch {
  std::mutex mu;  // the members below but the atomics; held only in memory
  std::unique_ptr<platform::DirectoryWatch> dirs;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;  // a duplicate of dirs' descriptor
  std::set<std::string> names;  // service directories noticed since the last listing
  bool everything = true;       // the first listing reads every directory
  // Counts the notices taken; a listing that read what they named (or
  // everything) stores the count it began with as `listed`.
  std::atomic<std::uint64_t> notices{1};
  std::atomic<std::uint64_t> listed{0};
  // False once a directory could not be watched: listings read as without a watch.
  std::atomic<bool> live{true};
};

void InstanceStore::await_notices(std::weak_ptr<InstanceStore> store, asio::posix::stream_descriptor& descriptor) {
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [store, &descriptor](const boost::system::error_code& ec) {
                          if (ec) return;  // the store is going: its descriptor was closed
                          const std::shared_ptr<InstanceStore> alive = store.lock();
                          if (!alive) return;
                          alive->take_notices();
                          await_notices(store, descriptor);
                        });
}

void InstanceStore::watch(asio::any_io_executor executor) {
  const fs::path services = services_dir();
  auto refused = [](const ZorvaneError& error) {
    log::info(kStoreTarget, "Markers are read at every listing: " + error.message());
  };
  Result<std::unique_ptr<platform::DirectoryWatch>> dirs = platform::DirectoryWatch::create();
  if (!dirs) return refused(dirs.error());
  // The services directory first: a service directory made from now on is
  // noticed, and the listing below finds those made before.
  if (Result<bool> added = (*dirs)->add(services); !added || !*added) {
    return refused(added ? ZorvaneError::file_system(services, "no such directory") : added.error());
  }
  std::error_code ec;
  for (fs::directory_iterator it(services, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (Result<bool> added = (*dirs)->add(it->path()); !added) return refused(added.error());
  }
  if (ec) return refused(ZorvaneError::io(ec));
  const int duplicate = ::fcntl((*dirs)->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return refused(ZorvaneError::platform(platform::describe_errno(errno)));

  auto watch = std::make_shared<Watch>();
  watch->dirs = std::move(dirs).value();
  watch->descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, duplicate);
  log::debug(kStoreTarget, fmt::format("Watching {} directories for marker changes", watch->dirs->watched()));
  watch_ = watch;
  await_notices(weak_from_this(), *watch->descriptor);
}

bool InstanceStore::watching() const { return watch_ && watch_->live.load(std::memory_order_acquire); }

bool InstanceStore::changes_noticed() const {
  return watch_ && watch_->notices.load(std::memory_order_acquire) != watch_->listed.load(std::memory_order_acquire);
}

void InstanceStore::take_notices() {
  Watch& watch = *watch_;
  const fs::path services = services_dir();
  std::lock_guard lock(watch.mu);
  platform::DirectoryWatch::Notices notices = watch.dirs->take();
  if (notices.overflow) watch.everything = true;
  for (platform::DirectoryWatch::Change& change : notices.changes) {
    if (change.dir == services) {
      if (change.gone) {
        watch.everything = true;  // the listing then fails, as a scan of no directory does
      } else if (!change.name.empty()) {
        // A service directory made is watched from now on, before the
        // listing that reads it; one removed is simply read as gone.
        if (change.is_dir) {
          if (Result<bool> added = watch.dirs->add(services / change.name); !added) {
            log::info(kStoreTarget, "Markers are read at every listing: " + added.error().message());
            watch.live.store(false, std::memory_order_release);
          }
        }
        watch.names.insert(std::move(change.name));
      }
      continue;
    }
    // In a service directory only its marker, a save's temporary file and
    // the directory itself matter; its logs and pipes never do.
    if (change.gone || change.name == "instance.json" || change.name.starts_with(kTemporaryPrefix)) {
      watch.names.insert(change.dir.filename().native());
    }
  }
  if (watch.everything || !watch.names.empty()) watch.notices.fetch_add(1, std::memory_order_acq_rel);
}

InstanceStore::Noticed InstanceStore::take_noticed(bool use_cache) {
  Noticed taken;
  if (!watch_) return taken;
  Watch& watch = *watch_;
  std::lock_guard lock(watch.mu);
  taken.generation = watch.notices.load(std::memory_order_acquire);
  std::set<std::string> names = std::exchange(watch.names, {});
  const bool everything = std::exchange(watch.everything, false);
  if (!everything && use_cache && watch.live.load(std::memory_order_acquire)) taken.names = std::move(names);
  return taken;
}

void InstanceStore::listed(const Noticed& taken, bool read) {
  if (!watch_ || taken.generation == 0) return;
  Watch& watch = *watch_;
  std::lock_guard lock(watch.mu);
  if (read) {
    watch.listed.store(taken.generation, std::memory_order_release);
    return;
  }
  // Not read after all: the next listing reads everything.
  watch.everything = true;
  watch.notices.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace zorvane::reconciler
