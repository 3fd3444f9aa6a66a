/*
 * Runs the address lookup against a FakeSystem, checking which address is chosen and how often the
 * fallback is consulted, then that a changed interface shows up on the next call.
 */
#include "zorvane/platform/lan_address.h"

#include <gtest/gtest.h>

#include "zorvane/platform/fake_system.h"

namespace zorvane::platform {
namespace {

using platform::InterfaceAddresses;

TEST(LanIp, DefaultInterfaceFirstThenRouteSourceThenNone) {
  const struct {
    const char* name;
    std::optional<InterfaceAddresses> interface;
    std::optional<std::string> route_source;
    std::optional<std::string> expected;
    // Expected number of UDP source lookups: 0 when the interface already gave an address, 1 when
    // the fallback was asked, even if it had none.
    int route_queries;
  } cases[] = {
      {"first address of the default interface", InterfaceAddresses{"en0", {"10.0.0.5", "10.0.0.6"}},
       "192.168.1.9", "10.0.0.5", 0},
      {"IPv6-only default interface", InterfaceAddresses{"en0", {}}, "192.168.1.9", "192.168.1.9", 1},
      {"no default route", std::nullopt, "192.168.1.9", "192.168.1.9", 1},
      {"no network at all", std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the query count starts afresh.
    platform::FakeSystem system;
    system.set_default_interface(c.interface);
    system.set_udp_source_address(c.route_source);
    EXPECT_EQ(get_lan_ip(system), c.expected);
    EXPECT_EQ(system.udp_source_queries(), c.route_queries);
  }
}

TEST(LanIp, EveryCallLooksAgain) {
  platform::FakeSystem system;
  system.set_default_interface(InterfaceAddresses{"wlan0", {"192.168.1.20"}});
  EXPECT_EQ(get_lan_ip(system), "192.168.1.20");
  EXPECT_EQ(get_lan_ip(system), "192.168.1.20");
  system.set_default_interface(InterfaceAddresses{"wlan0", {"10.1.2.3"}});
  EXPECT_EQ(get_lan_ip(system), "10.1.2.3");

  // The overload without arguments goes through default_system(), so the fake has to be installed
  // there first.
  platform::ScopedDefaultSystem scoped(system);
  EXPECT_EQ(get_lan_ip(), "10.1.2.3");
}

}  // namespace
}  // namespace zorvane::platform
