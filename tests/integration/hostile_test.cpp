// Peers that send without end hold neither their I/O thread nor the heap:
// control frames and frames that complete no message, at full speed, while
// fresh pairs are joining and relaying on the same thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

// Resident memory of a process, in KiB.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

// Upgrades, sends `prelude`, then sends `frame` over and over as fast as the
// server takes it, never reading, until stopped, cut off, or 30 s have passed.
class Flooder {
  public:
    Flooder(int port, std::string prelude, const std::string& frame) : c_(port) {
        ok_ = c_.upgrade();
        if (!ok_) return;
        c_.sendRaw(prelude);
        std::string chunk;
        while (chunk.size() < 64 * 1024) chunk += frame;
        thread_ = std::thread([this, chunk] { run(chunk); });
    }
    ~Flooder() { stop(); }
    bool ok() const { return ok_; }
    std::size_t sent() const { return sent_.load(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run(const std::string& chunk) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::size_t at = 0;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            const ssize_t n =
                ::send(c_.fd(), chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            pollfd p{c_.fd(), POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }

    RawClient c_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

struct Flood {
    const char* name;
    std::string prelude;  // sent once after the upgrade
    std::string frame;    // then this, without end
};

void PrintTo(const Flood& f, std::ostream* os) {
    *os << f.name;
}

class HostileFlood : public ::testing::TestWithParam<Flood> {};

// Fresh pairs join and relay while the flood goes on; the flooded thread is
// among theirs (connections are shared round robin, each pair takes two). The
// server's memory stays bounded whatever the flood's length: pongs that cannot
// go out are replaced by the newest, and no timer work piles up per frame.
TEST_P(HostileFlood, HoldsNoThreadAndNoMemory) {
    Server s;
    const long before = rssKiB(s.pid());
    Flooder flood(s.port(), GetParam().prelude, GetParam().frame);
    ASSERT_TRUE(flood.ok());
    while (flood.sent() < 1024 * 1024) std::this_thread::sleep_for(5ms);  // under way
    for (int pair = 0; pair < 4; ++pair) EXPECT_TRUE(stillRelays(s.port())) << "pair " << pair;
    // Some more flood, then the heap: the old writer queued a pong per ping
    // and piled up cancelled timer waits, hundreds of MB within seconds.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end && rssKiB(s.pid()) - before < 128 * 1024)
        std::this_thread::sleep_for(100ms);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer's quarantine keeps freed blocks, 256 MB by default: there
    // the resident size says nothing about what the server holds.)
    EXPECT_LT(rssKiB(s.pid()) - before, 64 * 1024) << "KiB grown";
#endif
    flood.stop();
    EXPECT_TRUE(stillRelays(s.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileFlood,
    ::testing::Values(Flood{"EmptyPings", "", buildFrame(9, "")},
                      Flood{"FullPingsUnread", "", buildFrame(9, pattern(125))},
                      Flood{"EmptyPongs", "", buildFrame(10, "")},
                      // A handshake message that never ends: frames that complete nothing.
                      Flood{"EmptyContinuations", buildFrame(1, "", false),
                            buildFrame(0, "", false)}),
    [](const ::testing::TestParamInfo<Flood>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtest
