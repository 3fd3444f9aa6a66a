#include "zorvane/platform/resident_memory.h"

namespace zorvane::platform {

// The system's allocator and pager keep no such start-up leftovers counted
// against the process that this could give back.
void release_unused_memory() {}

}  // namespace zorvane::platform
