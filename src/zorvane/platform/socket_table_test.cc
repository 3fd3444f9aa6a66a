/*
 * Puts one hand-built table to both port questions under several filters, checking the single
 * owner and the full list of owners against the same entries.
 */
#include "zorvane/platform/socket_table.h"

#include <gtest/gtest.h>

namespace zorvane::platform {
namespace {

// Addresses, uid and inode stay at their defaults, since neither the filter nor the port questions
// read them.
SocketEntry entry(Protocol protocol, Family family, uint16_t local_port, SocketState state,
                  std::vector<uint32_t> pids, uint16_t remote_port = 0) {
  SocketEntry e;
  e.protocol = protocol;
  e.family = family;
  e.local_port = local_port;
  e.remote_port = remote_port;
  e.state = state;
  e.pids = std::move(pids);
  return e;
}

TEST(SocketTable, PortOwnerQuestions) {
  using P = Protocol;
  using F = Family;
  using S = SocketState;
  // The order of entries decides the answers: on 8080 the held connection stands before the
  // listener, so the unfiltered owner is 40, and only the listening filter moves on to 30.
  const SocketTable table({
      entry(P::Tcp, F::V4, 8080, S::TimeWait, {}),            // nobody holds it: passed over
      entry(P::Tcp, F::V4, 8080, S::Established, {40, 41}),   // an accepted connection
      entry(P::Tcp, F::V6, 8080, S::Listen, {30}),
      entry(P::Tcp, F::V4, 50000, S::Established, {50}, 9000),  // 9000 only as a remote port
      entry(P::Udp, F::V4, 5353, S::Close, {60}),
      entry(P::Udp, F::V6, 5353, S::Close, {61, 60}),
      entry(P::Udp, F::V4, 6000, S::Established, {70}),
  });
  const PortFilter any;
  const PortFilter listening = PortFilter().listening();
  const PortFilter udp = PortFilter().only(P::Udp);
  // Each only() returns a changed copy, so the chain keeps both conditions, and of the three
  // entries on 8080 just the one held by 30 passes.
  const PortFilter tcp_v6 = PortFilter().only(P::Tcp).only(F::V6);
  const struct {
    uint16_t port;
    PortFilter filter;
    std::optional<uint32_t> owner;
    std::vector<uint32_t> owners;
  } cases[] = {
      {8080, any, 40, {40, 41, 30}},
      {8080, listening, 30, {30}},
      {8080, tcp_v6, 30, {30}},
      {8080, udp, std::nullopt, {}},
      {9000, any, std::nullopt, {}},
      {50000, any, 50, {50}},
      {5353, any, 60, {60, 61}},
      {5353, listening, 60, {60, 61}},
      {6000, listening, std::nullopt, {}},  // a connected UDP socket does not listen
      {6000, udp, 70, {70}},
      {1, any, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(table.port_owner(c.port, c.filter), c.owner);
    EXPECT_EQ(table.port_owners(c.port, c.filter), c.owners);
  }
}

}  // namespace
}  // namespace zorvane::platform
