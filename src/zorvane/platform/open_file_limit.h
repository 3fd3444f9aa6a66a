// The open-file limit (RLIMIT_NOFILE) of this process, raised once at start
// from the soft limit it inherits to the hard one, as service managers do
// for themselves; the children the launcher makes get the inherited soft
// limit back.
//
//   const platform::OpenFileLimit limit = platform::raise_open_file_limit();
//   // limit.soft: what this process may hold open from now on
//
// Why: the orchestrator holds a few descriptors per running service (its
// output pipes, its logs, its child's pidfd), and a login session's soft
// limit (1024) runs out near 200 services while the hard limit, which a
// process may take without privilege, is usually far larger. The children
// keep what they would have had without the raise: a program written for
// select() (FD_SETSIZE is 1024), or one that closes every descriptor up to
// its limit, meets no change.
//
// Thread-safety: call raise_open_file_limit before other threads launch
// children (the agent and the desktop application do so first thing);
// child_open_file_limit may be read from any thread.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace zorvane::platform {

struct OpenFileLimit {
  uint64_t inherited = 0;  // the soft limit this process started with
  uint64_t soft = 0;       // the soft limit now
  uint64_t hard = 0;
  int error = 0;  // the errno of a raise the system refused (soft then stays as inherited)
};

// Sets the soft limit to the hard one and says what it found and did.
// Never fails: a limit that cannot be read or raised is reported in `error`
// and left as it was. A later call finds the limit raised already and keeps
// the inherited limit of the first for the children.
OpenFileLimit raise_open_file_limit();

// The limit a child is to get (the inherited soft limit, the hard one
// unchanged), when raise_open_file_limit raised this process's; nothing
// otherwise, and the child then inherits this process's limit as it stands.
std::optional<rlimit> child_open_file_limit();

}  // namespace zorvane::platform
