/*
 * Tries the /proc parsers on fixed text, written in place or read from fixture files, so the
 * processes, sockets and routes of the machine running the tests play no part. Several tests are
 * tables of cases run through one loop, with the input or index added to the failure message.
 * Rejected inputs mostly differ from a good one in a single point, so that a failure leads to the
 * check concerned.
 */
#include "zorvane/platform/procfs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvane::platform::procfs {
namespace {

using testing::fixture_path;
using testing::read_file;

// The fields after the command name of a sleeping process: ppid 4057, pgid
// 4100, start time 71814 ticks after boot (field 22).
constexpr const char* kTail =
    " S 4057 4100 4057 34816 9161 4194304 98 0 0 0 0 0 0 0 20 0 1 0 71814 3133440 375 "
    "18446744073709551615 94844477042688 94844477062569 140721342664544 0 0 0 0 0 0 0 0 0 17 5 0 0 0 0 0\n";

// Each name stands between the same pid and the same tail, so the other fields must come out alike
// every time. A reader that stopped at the first ")" would take "a) S 1 1 1" for a process with
// parent 1 instead of 4057, and the name with the newline for one in state R.
TEST(ProcStat, ReadsFieldsWhateverTheCommandName) {
  const struct {
    std::string comm;
  } cases[] = {
      {"sleep"},
      {"my server"},        // spaces
      {"a) S 1 1 1"},       // a fake end of the name followed by plausible fields
      {"(("},               // opening parentheses only
      {")"},                // a lone closing parenthesis
      {"x\ny) R 9 9"},      // newline, then another fake end
      {""},                 // empty name
  };
  for (const auto& c : cases) {
    const std::string text = "9161 (" + c.comm + ")" + kTail;
    auto f = parse_stat(text);
    // An assertion, not an expectation: the lines below dereference the result, which must not be
    // done when it is empty.
    ASSERT_TRUE(f.has_value()) << c.comm;
    EXPECT_EQ(f->pid, 9161u) << c.comm;
    EXPECT_EQ(f->comm, c.comm);
    EXPECT_EQ(f->state, 'S') << c.comm;
    EXPECT_EQ(f->ppid, 4057u) << c.comm;
    EXPECT_EQ(f->pgid, 4100u) << c.comm;
    EXPECT_EQ(f->start_ticks, 71814u) << c.comm;
  }
}

// These texts have no newline at the end while kTail has one; both are accepted, since a newline
// is only white space to the splitter. The -1 among the fields does no harm either, because only
// the state, the parent, the group and the start ticks are converted.
TEST(ProcStat, ZombieAndInitLines) {
  auto zombie = parse_stat("77 (defunct) Z 76 76 76 0 -1 4228188 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0 "
                           "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0");
  ASSERT_TRUE(zombie.has_value());
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->start_ticks, 5000u);
  auto init = parse_stat("1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 3 0 0 "
                         "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0");
  ASSERT_TRUE(init.has_value());
  // Parent 0 is a valid reading: the range check refuses only what is below 0 or above 32 bits.
  EXPECT_EQ(init->ppid, 0u);
}

// The cases reach different checks. The one that ends early has 19 fields after the name where 20
// are needed; those with "SS" and -4 are long enough and fail on the field itself. In the last one
// the only ")" is at position 0, before the opening parenthesis.
TEST(ProcStat, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "9161 sleep S 4057 4100",                          // no parentheses
      "9161 (sleep S 4057 4100 4057 0 0 0 0 0 0 0",      // no closing parenthesis
      "abc (sleep) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0",  // pid not a number
      "9161 (sleep) S 4057 4100 4057 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0",  // ends before field 22
      "9161 (sleep) SS 4057 4100 4057 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0",  // state is one letter
      "9161 (sleep) S -4 4100 4057 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0",  // negative parent
      ") 9161 (sleep S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0",  // ')' before the name
  };
  for (const char* text : cases) EXPECT_FALSE(parse_stat(text).has_value()) << text;
}

TEST(ProcStat, BootTimeLine) {
  // The line is found wherever it stands, and the numbers on the lines around it are not mistaken
  // for it.
  EXPECT_EQ(parse_btime("cpu  1 2 3\nintr 5\nbtime 1797319865\nprocesses 9\n"), 1797319865);
  EXPECT_FALSE(parse_btime("cpu  1 2 3\nprocesses 9\n").has_value());
}

TEST(ProcStatus, ThreadGroupLine) {
  // The text of a thread: its own id is 4250 and its process is 4242, so a mix-up of the two lines
  // would show.
  EXPECT_EQ(parse_status_tgid("Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\nPid:\t4250\n"),
            4242u);
  // Without a "Tgid:" line the answer is none; the "Pid:" line is no substitute.
  EXPECT_FALSE(parse_status_tgid("Name:\tworker\nPid:\t4250\n").has_value());
  EXPECT_FALSE(parse_status_tgid("Tgid:\tabc\n").has_value());
}

TEST(ProcNet, ReadsEntriesInTableOrder) {
  // One vector takes all three tables, which also shows that the parser appends and leaves earlier
  // entries alone. The order of the calls below is therefore the order of the expected list.
  std::vector<SocketEntry> entries;
  parse_socket_table(read_file(fixture_path("platform/net_tcp.txt")), Protocol::Tcp, Family::V4, entries);
  parse_socket_table(read_file(fixture_path("platform/net_tcp6.txt")), Protocol::Tcp, Family::V6, entries);
  parse_socket_table(read_file(fixture_path("platform/net_udp.txt")), Protocol::Udp, Family::V4, entries);

  struct Expected {
    Protocol protocol;
    Family family;
    std::string local;
    uint16_t local_port;
    std::string remote;
    uint16_t remote_port;
    SocketState state;
    uint32_t uid;
    uint64_t inode;
  };
  // The addresses check the byte order of both families, with the IPv6 ones put together from four
  // words. The time-wait socket has inode 0, and the UDP sockets carry TCP state numbers: close
  // when unconnected, established when connected.
  const Expected expected[] = {
      {Protocol::Tcp, Family::V4, "127.0.0.1", 8080, "0.0.0.0", 0, SocketState::Listen, 0, 42085},
      {Protocol::Tcp, Family::V4, "0.0.0.0", 2024, "0.0.0.0", 0, SocketState::Listen, 1000, 41},
      {Protocol::Tcp, Family::V4, "127.0.0.1", 8080, "127.0.0.1", 46452, SocketState::Established, 0, 38530},
      {Protocol::Tcp, Family::V4, "127.0.0.1", 46452, "127.0.0.1", 8080, SocketState::Established, 0, 38529},
      {Protocol::Tcp, Family::V4, "10.0.2.5", 50000, "127.0.0.1", 8080, SocketState::TimeWait, 0, 0},
      // the line with a malformed port is skipped
      {Protocol::Tcp, Family::V6, "::", 9090, "::", 0, SocketState::Listen, 0, 38531},
      {Protocol::Tcp, Family::V6, "::1", 9090, "::1", 32994, SocketState::Established, 0, 0},
      {Protocol::Tcp, Family::V6, "::ffff:127.0.0.1", 8081, "::ffff:10.0.2.5", 54321, SocketState::Established, 1000,
       38540},
      {Protocol::Udp, Family::V4, "0.0.0.0", 5353, "0.0.0.0", 0, SocketState::Close, 0, 38533},
      {Protocol::Udp, Family::V4, "127.0.0.1", 57794, "8.8.8.8", 53, SocketState::Established, 1000, 38600},
  };
  // Must stop the test when the counts differ, as the loop uses one index for both lists and could
  // run past the end of `expected`. It also shows that a skipped line leaves no half-filled entry.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& x = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.protocol, x.protocol);
    EXPECT_EQ(e.family, x.family);
    EXPECT_EQ(e.local_address, x.local);
    EXPECT_EQ(e.local_port, x.local_port);
    EXPECT_EQ(e.remote_address, x.remote);
    EXPECT_EQ(e.remote_port, x.remote_port);
    EXPECT_EQ(e.state, x.state);
    EXPECT_EQ(e.uid, x.uid);
    EXPECT_EQ(e.inode, x.inode);
    // The tables name sockets by inode and uid only, so the parser has no process ids to fill in.
    EXPECT_TRUE(e.pids.empty());
  }
}

TEST(ProcNet, SocketLinks) {
  EXPECT_EQ(parse_socket_link("socket:[38530]"), 38530u);
  EXPECT_FALSE(parse_socket_link("pipe:[38530]").has_value());
  EXPECT_FALSE(parse_socket_link("/dev/null").has_value());
  // This and the next link have the right frame and fail only at the number: one is empty, the
  // other has a letter after its digits.
  EXPECT_FALSE(parse_socket_link("socket:[]").has_value());
  EXPECT_FALSE(parse_socket_link("socket:[12x]").has_value());
}

TEST(ProcRoute, DefaultRouteInterface) {
  // Default routes via wlan0 (metric 600), eth0 and eth1 (metric 100 each)
  // and a tun0 one that is down: the lowest metric wins, the first of equals.
  EXPECT_EQ(parse_default_route(read_file(fixture_path("platform/route.txt"))), "eth0");

  // The parser drops the first line unread. A case without this header would lose its route and
  // give none whatever the route said.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Each refused route misses one condition. Flags 0003 have the "up" bit 0x1 set, while 0002 do
  // not. Mask 000000FF with destination 0 covers only part of the address space, so destination 0
  // alone does not make a default route. The truncated line has 3 columns where 8 are needed to
  // reach the mask.
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0"},
      {header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},  // no default
      {header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},  // not up
      {header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},  // mask is not /0
      {header + "eth0\t00000000\t010200C0\n", std::nullopt},                                    // truncated line
      {header, std::nullopt},
      {"", std::nullopt},
      // The header alone never counts, even when the first line looks like a route.
      {"eth9\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_default_route(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zorvane::platform::procfs
