// Readers of the kernel's /proc text formats, kept apart from the file
// access so that they can be tried on fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/platform/socket_table.h"

namespace zorvane::platform::procfs {

// The fields of /proc/PID/stat the process table uses.
struct StatFields {
  uint32_t pid = 0;
  std::string comm;
  char state = '?';
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  uint64_t start_ticks = 0;  // field 22: clock ticks after boot
};

// Reads one /proc/PID/stat text. The command name may hold spaces, newlines
// and parentheses, so it runs from the first "(" to the last ")"; the fields
// after it are counted from there. None when the text is malformed.
std::optional<StatFields> parse_stat(std::string_view text);

// The "Tgid:" line of a /proc/PID/status text: the process a task belongs
// to. None when the line is missing or malformed.
std::optional<uint32_t> parse_status_tgid(std::string_view text);

// The "btime" line of /proc/stat: boot time in whole seconds of the epoch.
std::optional<int64_t> parse_btime(std::string_view text);

// Appends the entries of one of /proc/net/{tcp,tcp6,udp,udp6} (header line
// first) to `out`, in the order listed, without pids. Malformed lines are skipped.
void parse_socket_table(std::string_view text, Protocol protocol, Family family, std::vector<SocketEntry>& out);

// The inode of a descriptor link "socket:[12345]"; none for any other link.
std::optional<uint64_t> parse_socket_link(std::string_view link);

// The command line of a /proc/PID/cmdline text (arguments ended by NUL
// bytes) as one line: the arguments joined by single blanks, each control
// character shown as "?". None when it holds no argument (a kernel thread,
// a zombie).
std::optional<std::string> parse_cmdline(std::string_view text);

// The interface of the default route in /proc/net/route text: an entry that
// is up, with destination and mask 0.0.0.0; the lowest metric wins, the first
// listed among equals. None when there is no default route.
std::optional<std::string> parse_default_route(std::string_view text);

}  // namespace zorvane::platform::procfs
