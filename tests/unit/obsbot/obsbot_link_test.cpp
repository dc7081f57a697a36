#include "obsbot_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

// Only the family and address are set and the port stays zero. inet_pton's result is not checked,
// so every test string must be a valid dotted quad.
sockaddr_in ipv4(const char *text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

} // namespace

// Discovery's destination per interface address: the directed broadcast
// only when the interface has a real one.
TEST(ObsbotDiscovery, BroadcastAddressOfAnInterface)
{
    struct Case {
        const char *name;
        unsigned flags;
        const char *address;
        const char *broadcast;  // nullptr: none reported
        const char *expected;
    };
    const Case cases[] = {
        {"directed broadcast", IFF_UP | IFF_BROADCAST, "192.168.5.7", "192.168.5.255", "192.168.5.255"},
        {"own address reported", IFF_UP | IFF_BROADCAST, "192.168.0.10", "192.168.0.10", "255.255.255.255"},
        {"/32 address", IFF_UP | IFF_BROADCAST, "10.1.2.3", "10.1.2.3", "255.255.255.255"},
        {"no broadcast address", IFF_UP | IFF_BROADCAST, "192.168.5.7", nullptr, "255.255.255.255"},
        {"zero broadcast address", IFF_UP | IFF_BROADCAST, "192.168.5.7", "0.0.0.0", "255.255.255.255"},
        // The same field holds a point-to-point link's peer.
        {"point-to-point peer", IFF_UP | IFF_POINTOPOINT, "10.8.0.2", "10.8.0.1", "255.255.255.255"},
    };
    for (const Case &c : cases) {
        sockaddr_in address = ipv4(c.address);
        sockaddr_in broadcast = ipv4(c.broadcast ? c.broadcast : "0.0.0.0");
        ifaddrs entry{};
        // ifa_name is a plain char pointer, so the literal needs a cast. The interface name is the
        // same in every case.
        entry.ifa_name = const_cast<char *>("wlan0");
        entry.ifa_flags = c.flags;
        entry.ifa_addr = reinterpret_cast<sockaddr *>(&address);
        // The entry points at locals of this iteration, which is enough because the call finishes
        // before they go out of scope.
        entry.ifa_broadaddr = c.broadcast ? reinterpret_cast<sockaddr *>(&broadcast) : nullptr;
        EXPECT_EQ(obsbot_broadcast_address(entry), c.expected) << c.name;
    }
}
