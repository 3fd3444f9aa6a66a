/*
 * Turns text already read from /proc into numbers, strings and table entries. Text is cut into
 * lines by for_each_line, or by for_each_row where a header comes first; tokens splits a line and
 * parse_number converts the pieces. The pieces are views into the caller's text, but what is
 * returned is copied out of it, so the text may go away afterwards. No state is kept between
 * calls. A malformed row of a table is passed over and the rows after it still count.
 */
#include "zorvane/platform/procfs.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace zorvane::platform::procfs {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits on runs of white space.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be the number: "12x" fails because from_chars stops at the x, short of the
// end. Leading blanks, a "+", a "0x" and a value too large for T fail too. After a failure `out`
// may still have been written (12 in that example), so callers must not use it.
template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Calls `fn` with each line (without its newline).
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be removed
    // and the same line would come round forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Calls `fn` with each line after the header line of a /proc table.
template <class Fn>
void for_each_row(std::string_view text, Fn&& fn) {
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    if (!header) fn(line);
    header = false;
  });
}

// "0100007F:1F90": the address as the kernel prints it (32-bit words in host
// byte order, 8 hex digits each) and the port in hex.
bool parse_endpoint(std::string_view text, Family family, std::string& address, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  const size_t words = family == Family::V4 ? 1 : 4;
  if (hex.size() != words * 8) return false;
  unsigned char bytes[16];
  for (size_t w = 0; w < words; ++w) {
    // Reading the digits as a host integer and copying its bytes undoes the kernel's printing: on
    // a little-endian host 0100007F is stored as 7F 00 00 01, the network order inet_ntop expects.
    // The port is printed as a plain number, so 1F90 is 8080 without a swap.
    uint32_t word = 0;
    if (!parse_number(hex.substr(w * 8, 8), word, 16)) return false;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  if (!parse_number(text.substr(colon + 1), port, 16)) return false;
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes, buf, sizeof buf) == nullptr) return false;
  address = buf;
  return true;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  // An empty name is allowed: in "9161 ()" open is 4 and close is 6, exactly open + 2. A smaller
  // close lies before the name and would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  StatFields f;
  if (!parse_number(text.substr(0, open), f.pid)) return std::nullopt;
  f.comm = std::string(text.substr(open + 2, close - open - 2));
  // Fields 3 onward; field n is rest[n - 3].
  const auto rest = tokens(text.substr(close + 1));
  // Field 22 is rest[19], so 20 tokens are the least that will do; later fields are not looked at.
  if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
  f.state = rest[0][0];
  int64_t ppid = 0, pgid = 0;
  if (!parse_number(rest[1], ppid) || !parse_number(rest[2], pgid) || !parse_number(rest[19], f.start_ticks)) {
    return std::nullopt;
  }
  // The ids were read as signed 64-bit numbers, so -4 and 4294967296 both get this far and are
  // refused here instead of being cut to 32 bits.
  if (ppid < 0 || ppid > UINT32_MAX || pgid < 0 || pgid > UINT32_MAX) return std::nullopt;
  f.ppid = static_cast<uint32_t>(ppid);
  f.pgid = static_cast<uint32_t>(pgid);
  return f;
}

std::optional<uint32_t> parse_status_tgid(std::string_view text) {
  std::optional<uint32_t> out;
  for_each_line(text, [&](std::string_view line) {
    // The walk cannot be stopped from inside, so once a value is found the remaining lines are
    // just passed over. A malformed line leaves `out` empty and the search goes on.
    if (out || !line.starts_with("Tgid:")) return;
    const auto t = tokens(line.substr(5));
    uint32_t v = 0;
    if (t.size() == 1 && parse_number(t[0], v)) out = v;
  });
  return out;
}

std::optional<int64_t> parse_btime(std::string_view text) {
  std::optional<int64_t> out;
  for_each_line(text, [&](std::string_view line) {
    if (out || !line.starts_with("btime ")) return;
    const auto t = tokens(line);
    int64_t v = 0;
    if (t.size() == 2 && parse_number(t[1], v)) out = v;
  });
  return out;
}

void parse_socket_table(std::string_view text, Protocol protocol, Family family, std::vector<SocketEntry>& out) {
  for_each_row(text, [&](std::string_view line) {
    const auto t = tokens(line);
    // Rows start with a slot number such as "0:". The queue sizes and the timer values are each
    // joined by a colon into one token, which puts the uid at 7 and the inode at 9.
    if (t.size() < 10 || !t[0].ends_with(':')) return;
    SocketEntry e;
    e.protocol = protocol;
    e.family = family;
    unsigned state = 0;
    if (!parse_endpoint(t[1], family, e.local_address, e.local_port) ||
        !parse_endpoint(t[2], family, e.remote_address, e.remote_port) || !parse_number(t[3], state, 16) ||
        !parse_number(t[7], e.uid) || !parse_number(t[9], e.inode)) {
      return;
    }
    // The kernel's state number is used directly as the enum value, so the enumerators must keep
    // the kernel's numbering.
    e.state = state <= static_cast<unsigned>(SocketState::NewSynRecv) ? static_cast<SocketState>(state)
                                                                      : SocketState::Unknown;
    out.push_back(std::move(e));
  });
}

std::optional<uint64_t> parse_socket_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  uint64_t inode = 0;
  // The length cannot wrap: the prefix ends in "[", so a link that also ends in "]" is at least
  // one character longer. "socket:[]" leaves an empty text, which parse_number refuses.
  if (!parse_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) return std::nullopt;
  return inode;
}

std::optional<std::string> parse_default_route(std::string_view text) {
  constexpr unsigned kRouteUp = 0x1;  // RTF_UP
  std::optional<std::string> best;
  int64_t best_metric = 0;
  for_each_row(text, [&](std::string_view line) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const auto t = tokens(line);
    if (t.size() < 8) return;
    uint32_t destination = 0, mask = 0;
    unsigned flags = 0;
    int64_t metric = 0;
    if (!parse_number(t[1], destination, 16) || !parse_number(t[3], flags, 16) || !parse_number(t[6], metric) ||
        !parse_number(t[7], mask, 16)) {
      return;
    }
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) return;
    // The test of `best` lets the first route in whatever its metric, as best_metric starts at 0.
    // The strict comparison keeps the earlier of two equals: of 600, 100, 100 the second is taken.
    if (!best || metric < best_metric) {
      best = std::string(t[0]);
      best_metric = metric;
    }
  });
  return best;
}

// Trailing NULs go first, so "ls\0-l\0" becomes "ls -l" without a blank at the end. Empty
// arguments at the end are lost with them, while one in the middle shows as two blanks in a row.
std::optional<std::string> parse_cmdline(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass for control
    // characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\0') {
      line += ' ';
    } else if (byte < 0x20 || byte == 0x7f) {
      line += '?';
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace zorvane::platform::procfs
