// The peer address as log lines show it: host and port, an IPv6 host in
// brackets, and an IPv4 peer of the dual-stack listener as plain IPv4.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "connection/serve.hpp"

namespace quelvant {
namespace {

TEST(PeerAddress, HostAndPortAsLogLinesShowThem) {
    struct Row {
        const char* address;
        unsigned short port;
        const char* shown;
    };
    const Row rows[] = {
        {"127.0.0.1", 54321, "127.0.0.1:54321"},
        {"::ffff:127.0.0.1", 80, "127.0.0.1:80"},  // accepted on the dual-stack socket
        {"::1", 40000, "[::1]:40000"},
        {"fe80::1:2", 1, "[fe80::1:2]:1"},
        {"10.0.0.255", 0, "10.0.0.255:0"},
    };
    for (const auto& r : rows) {
        const tcp::endpoint ep(asio::ip::make_address(r.address), r.port);
        EXPECT_EQ(peerAddress(ep), r.shown) << r.address;
    }
}

}  // namespace
}  // namespace quelvant
