// One Redis link driven as a node's broker drives it on one Redis server:
// batches of publishes (256 B payloads, an 18-byte frame head) queued from a
// thread of its own, the link on an io_context thread, no reply waited for,
// the queue held under 256 KiB. Run it under `perf stat` or
// `valgrind --tool=callgrind` to count what a publish costs the node's side
// (docs/PERFORMANCE.md, "Cluster publish cost").
// usage: link_publish PORT [messages (100000)] [batch (16)]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "cluster/redis_link.hpp"

using namespace quelvant;
using namespace quelvant::cluster;

int main(int argc, char** argv) {
    const int port = std::atoi(argv[1]);
    const long messages = argc > 2 ? std::atol(argv[2]) : 100000;
    const int batch = argc > 3 ? std::atoi(argv[3]) : 16;
    boost::asio::io_context ctx;
    auto guard = boost::asio::make_work_guard(ctx);
    std::thread io([&] { ctx.run(); });
    LinkOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    RedisLink link(ctx, o);
    std::promise<void> up;
    link.start([&](bool u) {
        if (u) up.set_value();
    });
    up.get_future().wait();
    PayloadRef payload(Payload::create(256));
    std::memset(payload->data(), 'x', 256);
    payload->setSize(256);
    const std::string channel = "relay:{p7}:r:room-123";
    const char head[18] = {1, 1};
#ifndef BEFORE_PREFIX  // built against the link before publishPrefix existed
    const auto prefix = RedisLink::publishPrefix("SPUBLISH", channel);
#endif
    for (long i = 0; i < messages; i += batch) {
        for (int k = 0; k < batch; ++k) {
#ifndef BEFORE_PREFIX
            link.publish(prefix, std::string_view(head, sizeof head), payload);
#else
            link.publish("SPUBLISH", channel, std::string_view(head, sizeof head), payload);
#endif
        }
        // Held under 256 KiB queued, as a node holds its backends.
        if (link.queuedBytes() > 256 * 1024) {
            std::promise<void> d;
            link.whenDrained(64 * 1024, [&] { d.set_value(); });
            d.get_future().wait();
        }
    }
    std::promise<std::string> last;
    link.command({"PING"}, [&](const redisReply* r) { last.set_value(describeReply(r)); });
    std::printf("%s after %ld publishes\n", last.get_future().get().c_str(), messages);
    std::fflush(stdout);
    link.stop();
    guard.reset();
    ctx.stop();
    io.join();
    std::_Exit(0);
}
