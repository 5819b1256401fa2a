// The thread's own epoll set and the waits a relay connection keeps in it:
// WsConn on one end of a socketpair, the test as the peer on the other.
#include "connection/poller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client_frame.hpp"
#include "connection/close_reasons.hpp"
#include "connection/websocket.hpp"
#include "gtest/gtest.h"
#include "log_capture.hpp"
#include "relay/payload.hpp"
#include "relay/send_queue.hpp"

namespace quelvant {
namespace {

struct TestConn final : ConnOwner {
    TestConn(Poller& p, int fd) : conn(*this, p, fd, {}, send, peer) {}
    SendQueue send;
    std::string peer = "peer";
    WsConn conn;
    // Filled by the reader's wait when it resumes.
    int resumed = 0;
    bool sawClosed = false;
    std::weak_ptr<TestConn> other;  // ended by this one's reader, in the same batch
    bool otherAliveInBatch = false;
};

// The resumed reader: tries its read (a closed transport fails it) and, when
// it has another connection to end, ends it and lets the test's hold go.
void onReadable(std::shared_ptr<ConnOwner> o, void* count) {
    auto& t = static_cast<TestConn&>(*o);
    ++t.resumed;
    if (count) ++*static_cast<int*>(count);
    ReadResult r;
    if (t.conn.tryRead(r) && !r.ok)
        t.sawClosed = r.error.find(ws::kClosedConn) != std::string::npos;
    if (auto other = t.other.lock()) {
        t.other.reset();
        other->other.reset();
        other->conn.cancel();
        std::weak_ptr<TestConn> w = other;
        other.reset();
        // The stale event may still come in this batch: the connection must be there for it.
        t.otherAliveInBatch = !w.expired();
    }
}

std::string maskedText(std::string_view text) {
    return qtest::clientFrame(ws::kText, text, {}, {'\x01', '\x02', '\x03', '\x04'});
}

class PollerTest : public ::testing::Test {
  protected:
    // A connection in the set and the peer's end; the registration's event is taken.
    // `sndbuf`: the connection's send buffer, when not the default.
    std::shared_ptr<TestConn> open(int& peer, int sndbuf = 0) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        if (sndbuf) {
            EXPECT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
        }
        peer = sv[1];
        peers_.push_back(peer);
        auto c = std::make_shared<TestConn>(poller_, sv[0]);
        c->conn.attach(false);
        ctx_.poll();
        return c;
    }
    void send(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    ~PollerTest() override {
        for (int fd : peers_) ::close(fd);
    }

    asio::io_context ctx_{1};
    Poller& poller_ = asio::use_service<Poller>(ctx_);
    std::vector<int> peers_;
};

TEST_F(PollerTest, InputThatCameWhileNobodyWaitedIsReadWithoutAnotherEdge) {
    int peer = -1;
    auto c = open(peer);
    ReadResult r;
    ASSERT_FALSE(c->conn.tryRead(r));  // nothing yet: the reader would wait
    send(peer, maskedText("first"));
    ctx_.poll();  // the edge comes while no reader waits
    ASSERT_TRUE(c->conn.tryRead(r));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.payload->view(), "first");

    // Two messages, the second sent while the reader is between its read and its wait.
    send(peer, maskedText("second"));
    ctx_.poll();
    send(peer, maskedText("third"));
    ctx_.poll();
    for (const char* want : {"second", "third"}) {
        ASSERT_TRUE(c->conn.tryRead(r)) << want;
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.payload->view(), want);
    }
    // Drained: a wait now resumes only with new input.
    ASSERT_FALSE(c->conn.tryRead(r));
    c->conn.receiveThen(onReadable, nullptr);
    ctx_.poll();
    EXPECT_EQ(c->resumed, 0);
    send(peer, maskedText("fourth"));
    ctx_.poll();
    EXPECT_EQ(c->resumed, 1);
    c->conn.cancel();
    ctx_.poll();
}

TEST_F(PollerTest, AnEndThatCameWithTheLastInputIsReadAfterIt) {
    int peer = -1;
    auto c = open(peer);
    // One edge for both: the read of the message is short, and the end is still to read.
    send(peer, maskedText("last"));
    ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
    ctx_.poll();
    ReadResult r;
    ASSERT_TRUE(c->conn.tryRead(r));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.payload->view(), "last");
    ASSERT_TRUE(c->conn.tryRead(r));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("EOF"), std::string::npos) << r.error;
    c->conn.cancel();
    ctx_.poll();
}

TEST_F(PollerTest, CloseCompletesPendingReaderAndWriterWaitsAsAbortedAfterTheHandler) {
    CapturedLog log;
    int peer = -1;
    auto c = open(peer, 1);  // the kernel's least send buffer: a few frames fill it
    // The peer reads nothing: the writer soon waits for room.
    const std::string ack(100, 'a');
    for (int i = 0; i < 200; ++i) c->conn.writeAck(ack);
    ReadResult r;
    ASSERT_FALSE(c->conn.tryRead(r));
    c->conn.receiveThen(onReadable, nullptr);
    ctx_.poll();
    ASSERT_EQ(c->resumed, 0);
    const auto failedAcks = [&log] {
        int n = 0;
        for (const std::string& m : log.messages())
            if (m == "[peer] Error writing response: " + std::string(ws::kWriteMsg) +
                         std::string(ws::kClosedConn))
                ++n;
        return n;
    };
    ASSERT_EQ(failedAcks(), 0);

    c->conn.cancel();
    // Not inline: the handler that closed goes on first.
    EXPECT_EQ(c->resumed, 0);
    EXPECT_EQ(failedAcks(), 0);
    ctx_.poll();
    EXPECT_EQ(c->resumed, 1);
    EXPECT_TRUE(c->sawClosed);
    // The batch that waited for room failed as a closed connection's write.
    EXPECT_GT(failedAcks(), 0);
    // Nothing keeps the connection once its waits are done.
    std::weak_ptr<TestConn> w = c;
    c.reset();
    EXPECT_TRUE(w.expired());
}

TEST_F(PollerTest, EventForAConnectionEndedEarlierInTheSameBatchIsIgnored) {
    int pa = -1, pb = -1;
    auto a = open(pa);
    auto b = open(pb);
    // a's reader ends b. b's reader does not wait (as one in a hand-off): only
    // its registration keeps it.
    a->other = b;
    ReadResult r;
    ASSERT_FALSE(a->conn.tryRead(r));
    ASSERT_FALSE(b->conn.tryRead(r));
    int resumedA = 0;
    a->conn.receiveThen(onReadable, &resumedA);
    // Both have input before the poller looks: one batch, a's event first
    // (the set reports entries in the order they became ready), then b's.
    send(pa, maskedText("x"));
    send(pb, maskedText("y"));
    std::weak_ptr<TestConn> wb = b;
    b.reset();
    ctx_.poll();
    EXPECT_EQ(resumedA, 1);
    EXPECT_TRUE(a->otherAliveInBatch);
    EXPECT_TRUE(wb.expired()) << "let go once the batch is done";
    a->conn.cancel();
    ctx_.poll();
    std::weak_ptr<TestConn> wa = a;
    a.reset();
    EXPECT_TRUE(wa.expired());
}

// A reader's turn that costs much (a large handshake message decoded): a batch
// of many such turns lets other work on the thread in, work that was waiting
// and work that came during the batch, instead of holding the thread for
// every turn of the batch; every turn still runs.
struct CostlyTurns {
    asio::io_context* ctx;
    // One entry per turn run, in order: for the work that turn posted, the
    // turns that had run when it ran.
    std::vector<int> turnsBeforeWork;
};

void costlyTurn(std::shared_ptr<ConnOwner>, void* arg) {
    auto& t = *static_cast<CostlyTurns*>(arg);
    const std::size_t k = t.turnsBeforeWork.size();
    t.turnsBeforeWork.push_back(-1);
    asio::post(*t.ctx,
               [&t, k] { t.turnsBeforeWork[k] = static_cast<int>(t.turnsBeforeWork.size()); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < end) {
    }
}

TEST_F(PollerTest, ABatchOfCostlyTurnsLetsOtherWorkOnTheThreadIn) {
    constexpr int kConns = 32;  // one batch; 300 us each, far past the batch's time
    std::vector<std::shared_ptr<TestConn>> conns;
    std::vector<int> peers(kConns);
    CostlyTurns turns{&ctx_, {}};
    ReadResult r;
    for (int& peer : peers) {
        conns.push_back(open(peer));
        ASSERT_FALSE(conns.back()->conn.tryRead(r));
        conns.back()->conn.receiveThen(costlyTurn, &turns);
    }
    for (int peer : peers) send(peer, maskedText("x"));
    ctx_.poll();
    ASSERT_EQ(turns.turnsBeforeWork.size(), static_cast<std::size_t>(kConns));
    // The work of the first turn, and of a turn well into the batch's later
    // turns, each ran before the batch's last turn.
    for (const int k : {0, kConns / 2})
        EXPECT_LT(turns.turnsBeforeWork[static_cast<std::size_t>(k)], kConns) << "turn " << k;
    for (auto& c : conns) c->conn.cancel();
    ctx_.poll();
}

// Payloads that fail are logged a line each; the lines of one batch go out in
// one write, not one each (a reset member with a full queue made 256 writes).
enum class Failure { WriteFails, QueuedBehindTheClose };

std::string nameOf(Failure f) {
    return f == Failure::WriteFails ? "WriteFails" : "QueuedBehindTheClose";
}
void PrintTo(Failure f, std::ostream* os) {
    *os << nameOf(f);
}

class PollerFailedBatch : public PollerTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(PollerFailedBatch, IsLoggedALinePerMessageInOneWrite) {
    CapturedLog log;
    int peer = -1;
    auto c = open(peer);
    if (GetParam() == Failure::WriteFails) {
        ASSERT_EQ(::shutdown(peer, SHUT_RDWR), 0);  // the next write fails
    } else {
        c->conn.hubClose(1000, "bye");  // no data frame may follow it
        ctx_.poll();
    }
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
        const std::string text = "m" + std::to_string(i);
        Payload* p = Payload::create(text.size());
        std::memcpy(p->data(), text.data(), text.size());
        p->setSize(text.size());
        p->sealFrame(2);
        ASSERT_NE(c->send.push(p), SendQueue::Push::Full);
    }
    c->conn.wake();
    ctx_.poll();
    const std::string prefix = "[peer] Error writing message: ";
    int lines = 0;
    for (const std::string& m : log.messages()) lines += m.rfind(prefix, 0) == 0;
    int writes = 0;
    for (const std::string& w : log.writes()) writes += w.find(prefix) != std::string::npos;
    EXPECT_EQ(lines, kMessages);
    EXPECT_EQ(writes, 1);
    c->conn.cancel();
    ctx_.poll();
}

INSTANTIATE_TEST_SUITE_P(Failures, PollerFailedBatch,
                         ::testing::Values(Failure::WriteFails, Failure::QueuedBehindTheClose),
                         [](const auto& tp) { return nameOf(tp.param); });

}  // namespace
}  // namespace quelvant
