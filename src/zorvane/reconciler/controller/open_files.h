// What running services cost the orchestrator's process in open files: the
// raise of its open-file limit at start with the count of services the
// limit then allows, and the words a start adds to its error when it found
// no descriptor left.
//
// A running binary service holds kFilesPerService descriptors here for its
// life (its two output pipes, its two logs, its child's pidfd; an adopted
// one the same but the pidfd); the rest of the process (database, control
// API and its connections, runtime, the starts under way) is given
// kFilesReserved. Log target of the start's line: the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/error.h"
#include "zorvane/platform/open_file_limit.h"

namespace zorvane::reconciler {

inline constexpr uint64_t kFilesPerService = 5;
inline constexpr uint64_t kFilesReserved = 64;

// How many running services `open_files` descriptors leave room for.
uint64_t services_within(uint64_t open_files);

// The line a start logs about the limit: INFO "Open files: limit {soft}
// (raised from {inherited}), room for about {n} running services", or
// "(the hard limit)" in place of the raise when there was none to make;
// WARN "Open files: limit {soft}, not raised to the hard limit {hard}:
// {error}; room for about {n} running services" when it was refused.
void log_open_file_limit(std::string_view target, const platform::OpenFileLimit& limit);

// Raises the open-file limit (platform::raise_open_file_limit) and logs the
// line above. The agent and the desktop application call it first thing.
void raise_open_file_limit_for_services(std::string_view target);

// `error` of a start, with " (out of file descriptors: this process may
// hold {soft} open files and holds them all, about 5 for each running
// service; a higher hard limit of open files lets more run)" added when its
// text carries the system's words for EMFILE; unchanged otherwise (ENFILE,
// the whole system's table full, included).
ZorvaneError explain_descriptor_shortage(ZorvaneError error);

}  // namespace zorvane::reconciler
