// The kernel's notice of what changes in a few directories: an entry that
// appears, goes, is renamed, is closed after a write or has its attributes
// changed, and the directory itself going. Writes alone are not noticed (a
// log that grows, a pipe that is written), so a directory full of busy files
// stays quiet until one of them is replaced, removed or closed.
//
//   Result<std::unique_ptr<DirectoryWatch>> watch = DirectoryWatch::create();
//   (*watch)->add(dir);                           // from now on
//   wait until (*watch)->descriptor() is readable (the runtime's reactor);
//   DirectoryWatch::Notices n = (*watch)->take();  // never blocks
//   if (n.overflow) look at everything; else for (auto& c : n.changes) look at c.dir / c.name;
//
// A reader that waits for the descriptor and takes the notices learns of
// every change since its last take without asking the file system anything;
// while nothing changes it costs nothing. The notice of a change is queued
// before the call that made it returns, so a take() after another thread's
// rename or unlink sees it.
//
// Linux (directory_watch_linux.cc): inotify, non-blocking and close-on-exec,
// one watch per directory (IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO,
// IN_CLOSE_WRITE, IN_ATTRIB, IN_DELETE_SELF, IN_MOVE_SELF, IN_ONLYDIR).
// The kernel's queue is bounded (fs.inotify.max_queued_events): when it
// overflowed, take() says so, and the reader must look at every directory.
// A watch is refused when the user's watches or instances are used up
// (fs.inotify.max_user_watches, max_user_instances); the caller then looks
// at the directory itself as it did without one.
//
// macOS (not written; what it would use): a kqueue with an EVFILT_VNODE
// filter per directory (NOTE_WRITE for entries added, removed or renamed,
// NOTE_DELETE and NOTE_RENAME for the directory itself, NOTE_ATTRIB), which
// names the directory but not the entry, and one per file whose closing
// after a write matters (NOTE_WRITE | NOTE_EXTEND); the kqueue descriptor
// is what the reactor waits on.
//
// Not thread-safe: one owner adds and takes (the instance store does so
// under its own mutex).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::platform {

class DirectoryWatch {
 public:
  // One change: `name` in the watched directory `dir` (empty when the
  // directory itself is meant). `gone`: the directory itself was removed or
  // moved away; it is no longer watched.
  struct Change {
    std::filesystem::path dir;
    std::string name;
    bool gone = false;
    // The entry is a directory (one made, removed or renamed).
    bool is_dir = false;
  };
  struct Notices {
    std::vector<Change> changes;
    // The kernel dropped notices: what changed is not known.
    bool overflow = false;
  };

  // Error: Platform "Cannot watch directories: {errno text}".
  static Result<std::unique_ptr<DirectoryWatch>> create();

  // Readable while notices wait to be taken.
  int descriptor() const { return fd_.get(); }

  // Watches `dir` from now on (again: nothing new); a symbolic link is
  // followed. False when there is no such directory (gone, or not a
  // directory). Error: Platform "Cannot watch {dir}: {errno text}"
  // (ENOSPC: the user's watches are used up).
  Result<bool> add(const std::filesystem::path& dir);

  // Every notice queued since the last take, in the order they came; none
  // when nothing changed. Never waits.
  Notices take();

  // How many directories are watched.
  std::size_t watched() const { return dirs_.size(); }

 private:
  explicit DirectoryWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // by watch descriptor
};

}  // namespace zorvane::platform
