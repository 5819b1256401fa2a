// The relay end to end: real binary, loopback, hand-built frames.
#include <gtest/gtest.h>

#include "server.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

TEST(Relay, BackendMessageReachesEveryMemberAsBinary) {
    Server server;
    RawClient backend(server.port()), client(server.port());
    ASSERT_TRUE(backend.join("room", true));
    ASSERT_TRUE(client.join("room", false));
    backend.sendText("hello");
    for (RawClient* c : {&backend, &client}) {
        auto f = c->readFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 2);
        EXPECT_FALSE(f->masked);
        EXPECT_EQ(f->payload, "hello");
    }
}

}  // namespace
}  // namespace qtest
