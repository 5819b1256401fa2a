// The hub's decisions and its fan-out, without sockets or threads: fake members
// (a send queue and a writer that takes what is queued), the I/O threads and the
// senders as io_contexts this test runs by hand, and the hub's log lines read
// from standard error.
#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quelvant {
namespace {

// A member whose writer takes everything queued, then parks; a stalled one
// takes nothing and stays unparked, like a writer waiting for room in its socket.
class FakeMember final : public Member {
  public:
    FakeMember(std::string peer, std::uint32_t io) : Member(std::move(peer), io) {}

    void requestClose(std::uint16_t code, std::string_view reason) override {
        closes.push_back(std::to_string(code) + " " + std::string(reason));
    }
    std::size_t wakeWriter() override {
        ++wakes;
        if (turns) turns->push_back(ip);
        return stalled ? 0 : drain();
    }
    // The writer's turn: takes what is queued, then parks or sees the end.
    std::size_t drain() {
        std::vector<TakenFrames> out;
        const std::size_t messages = send.take(out, SIZE_MAX, SIZE_MAX);
        const std::size_t before = got.size();
        std::size_t bytes = 0;
        for (const TakenFrames& t : out) {
            readFrames(t.bytes());
            bytes += t.len;
        }
        EXPECT_EQ(got.size() - before, messages);
        if (!send.park() && send.closedAndEmpty()) ended = true;
        return bytes;
    }
    // The payloads of the server frames in `b` (unmasked, FIN, binary), as a peer reads them.
    void readFrames(std::span<const std::uint8_t> b) {
        while (!b.empty()) {
            ASSERT_GE(b.size(), 2u);
            ASSERT_EQ(b[0], 0x82);
            std::size_t len = b[1], head = 2;
            if (len == 126) {
                ASSERT_GE(b.size(), 4u);
                len = std::size_t{b[2]} << 8 | b[3];
                head = 4;
            }
            ASSERT_GE(b.size(), head + len);
            got.emplace_back(reinterpret_cast<const char*>(b.data()) + head, len);
            b = b.subspan(head + len);
        }
    }

    std::vector<std::string> closes;  // "code reason"
    std::vector<std::string> got;     // payloads written, in order
    int wakes = 0;
    std::vector<std::string>* turns = nullptr;  // where each writer's turn is noted, in order
    bool stalled = false;
    bool ended = false;  // the queue was closed and drained: dropped from its room
};

using FakePtr = std::shared_ptr<FakeMember>;

PayloadRef payloadOf(std::string_view text) {
    Payload* p = Payload::create(text.size());
    std::memcpy(p->data(), text.data(), text.size());
    p->setSize(text.size());
    p->sealFrame(2);
    return PayloadRef(p);
}

// Server frames back to back, as nextRun leaves them, with their ends.
struct SealedRun {
    PayloadRef buf;
    std::vector<std::uint32_t> ends;
    std::uint64_t bytes = 0;
    std::uint32_t messages() const { return static_cast<std::uint32_t>(ends.size()); }
};
SealedRun runOf(const std::vector<std::string_view>& ps) {
    std::string frames;
    SealedRun r;
    for (std::string_view p : ps) {
        frames += char(0x82);
        if (p.size() <= 125) {
            frames += static_cast<char>(p.size());
        } else {
            frames +=
                {char(126), static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xff)};
        }
        frames += p;
        r.ends.push_back(static_cast<std::uint32_t>(frames.size()));
        r.bytes += p.size();
    }
    r.buf.reset(Payload::create(frames.size()));
    std::memcpy(r.buf->data(), frames.data(), frames.size());
    r.buf->setSize(frames.size());
    return r;
}

// The messages of the log lines written meanwhile, without their time stamps.
class LogCapture {
  public:
    LogCapture() { ::testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> lines() {
        taken_ = true;
        std::istringstream in(::testing::internal::GetCapturedStderr());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
        return out;
    }

  private:
    bool taken_ = false;
};

class HubTest : public ::testing::Test {
  protected:
    // Two I/O threads and the senders' own executor, all run by this test.
    asio::io_context io0, io1, sender;
    Hub hub{std::vector<asio::io_context*>{&io0, &io1}};
    std::map<std::string, FakePtr> members;

    FakePtr member(const std::string& name, std::uint32_t io = 0) {
        auto& m = members[name];
        if (!m) m = std::make_shared<FakeMember>(name, io);
        return m;
    }

    // Runs every context until none has work left.
    void settle() {
        for (;;) {
            std::size_t ran = 0;
            for (asio::io_context* c : {&io0, &io1, &sender}) {
                c->restart();
                ran += c->poll();
            }
            if (ran == 0) return;
        }
    }

    // Hands the registration over; true when it has completed.
    bool join(const FakePtr& m, const std::string& room, bool backend, bool settleAll = true) {
        m->roomID = room;
        m->isBackend = backend;
        auto done = std::make_shared<bool>(false);
        hub.register_(m, asio::bind_executor(sender, [done] { *done = true; }));
        if (settleAll) settle();
        return *done;
    }
    void leave(const FakePtr& m) {
        const MemberPtr p = m;
        asio::co_spawn(sender, hub.unregister(p), asio::detached);
        settle();
    }

    // One hand-off of `from`'s messages; `done` is set when it completes.
    std::vector<Message> batchOf(const FakePtr& from, std::initializer_list<std::string_view> ps) {
        std::vector<Message> batch;
        for (std::string_view p : ps)
            batch.push_back(Message{from->roomID, payloadOf(p), from.get()});
        return batch;
    }
    void broadcast(std::vector<Message>& batch, bool* done = nullptr) {
        hub.broadcast(batch, asio::bind_executor(sender, [done] {
                          if (done) *done = true;
                      }));
    }
    void send(const FakePtr& from, std::initializer_list<std::string_view> ps) {
        auto batch = batchOf(from, ps);
        bool done = false;
        broadcast(batch, &done);
        settle();
        ASSERT_TRUE(done);
    }
};

// ---- decisions: who is admitted, refused and closed, and the lines logged -------------

struct Step {
    char op;  // 'b': registers as the backend, 'c': as a client, 'u': unregisters
    const char* who;
};

struct DecisionCase {
    const char* name;
    std::vector<Step> steps;  // all in room "r"
    std::vector<std::string> log;
    std::map<std::string, std::vector<std::string>> closes;  // the members closed, and how
};
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class HubDecisions : public HubTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(HubDecisions, LogsAndClosesAsDecided) {
    const DecisionCase& tc = GetParam();
    LogCapture log;
    for (const Step& s : tc.steps) {
        FakePtr m = member(s.who);
        if (s.op == 'u') {
            leave(m);
        } else {
            // Every registration completes, refused or not.
            ASSERT_TRUE(join(m, "r", s.op == 'b')) << s.who;
        }
    }
    EXPECT_EQ(log.lines(), tc.log);
    for (const auto& [name, m] : members) {
        auto want = tc.closes.find(name);
        EXPECT_EQ(m->closes, want == tc.closes.end() ? std::vector<std::string>{} : want->second)
            << name;
    }
}

const DecisionCase kDecisions[] = {
    {"BackendThenClients",
     {{'b', "b1"}, {'c', "c1"}, {'c', "c2"}},
     {"[b1] Registering backend for room r", "[c1] Registering client for room r",
      "[c2] Registering client for room r"},
     {}},
    {"SecondBackendRefusedAndItsLeavingTouchesNothing",
     {{'b', "b1"}, {'c', "c1"}, {'b', "b2"}, {'u', "b2"}, {'c', "c2"}},
     {"[b1] Registering backend for room r", "[c1] Registering client for room r",
      "[b2] RoomId Exists", "[c2] Registering client for room r"},
     {{"b2", {"1008 Backend already exists"}}}},
    {"ClientWithoutBackendRefused",
     {{'c', "c1"}, {'u', "c1"}, {'b', "b1"}},
     {"[c1] RoomId Not Exists: r", "[b1] Registering backend for room r"},
     {{"c1", {"1008 No backend"}}}},
    {"BackendLeavingClosesItsClientAndTheLastMemberRemovesTheRoom",
     {{'b', "b1"}, {'c', "c1"}, {'u', "b1"}, {'c', "c2"}, {'u', "c1"}, {'b', "b2"}},
     {"[b1] Registering backend for room r", "[c1] Registering client for room r",
      "[c1] Closing connection for client in room r", "[c2] RoomId Not Exists: r",
      "[c1] Unregistering backend for room r", "[b2] Registering backend for room r"},
     {{"c1", {"1000 Backend disconnected"}}, {"c2", {"1008 No backend"}}}},
    {"ClientLeavingFirstKeepsTheRoom",
     {{'b', "b1"}, {'c', "c1"}, {'u', "c1"}, {'c', "c2"}, {'u', "b1"}},
     {"[b1] Registering backend for room r", "[c1] Registering client for room r",
      "[c2] Registering client for room r", "[c2] Closing connection for client in room r"},
     {{"c2", {"1000 Backend disconnected"}}}},
    {"BackendAloneLeavesWithoutClosingAnyone",
     {{'b', "b1"}, {'u', "b1"}, {'b', "b2"}},
     {"[b1] Registering backend for room r", "[b1] Unregistering backend for room r",
      "[b2] Registering backend for room r"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Hub, HubDecisions, ::testing::ValuesIn(kDecisions),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(HubTest, BackendLeavingClosesEveryOtherMember) {
    FakePtr b = member("b");
    ASSERT_TRUE(join(b, "r", true));
    std::vector<std::string> closing;
    for (const char* name : {"c1", "c2", "c3"}) {
        ASSERT_TRUE(join(member(name, name[1] == '2' ? 1 : 0), "r", false));
        closing.push_back(std::string("[") + name + "] Closing connection for client in room r");
    }
    LogCapture log;
    leave(b);
    std::vector<std::string> lines = log.lines();
    std::sort(lines.begin(), lines.end());  // the members' order is the hub's own
    EXPECT_EQ(lines, closing);
    EXPECT_TRUE(b->closes.empty());
    for (const char* name : {"c1", "c2", "c3"})
        EXPECT_EQ(members[name]->closes, std::vector<std::string>{"1000 Backend disconnected"});
}

// ---- relay: order, the fence, drops at the bound --------------------------------------

TEST_F(HubTest, EveryMemberGetsEveryMessageInOrderAndTheRelayWaitsForItsWriters) {
    FakePtr b = member("b", 0), c0 = member("c0", 0), c1 = member("c1", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(c0, "r", false));
    ASSERT_TRUE(join(c1, "r", false));
    FakePtr other = member("o", 1);  // another room's backend hears nothing
    ASSERT_TRUE(join(other, "elsewhere", true));

    auto batch = batchOf(b, {"one", "two", "three"});
    bool done = false;
    broadcast(batch, &done);
    // The sender is let go only once the writers on both threads have run.
    sender.restart();
    sender.poll();
    EXPECT_FALSE(done);
    io0.restart();
    io0.poll();
    sender.restart();
    sender.poll();
    EXPECT_FALSE(done);
    EXPECT_EQ(c0->got.size(), 3u);
    EXPECT_TRUE(c1->got.empty());
    io1.restart();
    io1.poll();
    sender.restart();
    sender.poll();
    EXPECT_TRUE(done);

    send(b, {"four"});
    send(b, {"five", "six"});
    const std::vector<std::string> all{"one", "two", "three", "four", "five", "six"};
    for (const FakePtr& m : {b, c0, c1}) EXPECT_EQ(m->got, all) << m->ip;
    EXPECT_TRUE(other->got.empty());
    // Each member's references are given back: only the batch's own remains.
    for (const Message& m : batch) EXPECT_EQ(m.Data->refCount(), 1u);
}

// A backend's small messages are carved out of shared blocks. A lone one is
// copied out like a run of them, so that no member's queue holds the block: a
// stalled member would keep the whole block, and every message carved after
// it, alive for as long as it stalls.
TEST_F(HubTest, LoneCarvedMessageLeavesItsBlockToTheBackend) {
    FakePtr b = member("b"), c = member("c");
    join(b, "room", true);
    join(c, "room", false);
    c->stalled = true;
    Payload* p = Payload::carve(4);
    std::memcpy(p->data(), "solo", 4);
    p->setSize(4);
    p->sealFrame(2);
    std::vector<Message> batch;
    batch.push_back(Message{b->roomID, PayloadRef(p), b.get()});
    const std::uint32_t before = p->refCount();
    bool done = false;
    broadcast(batch, &done);
    settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(p->refCount(), before);  // queued, but not from the block
    c->stalled = false;
    c->drain();
    EXPECT_EQ(c->got, std::vector<std::string>{"solo"});
}

TEST_F(HubTest, RelayWithNothingToWakeCompletesAtOnce) {
    FakePtr b = member("b"), c = member("c");
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(c, "r", false));
    b->stalled = c->stalled = true;  // writers that wait for room are not woken again
    send(b, {"x"});
    auto batch = batchOf(b, {"y"});
    bool done = false;
    broadcast(batch, &done);
    sender.restart();
    sender.poll();  // no writer's post runs first
    EXPECT_TRUE(done);
    EXPECT_EQ(b->wakes, 1);
    EXPECT_EQ(c->wakes, 1);
}

TEST_F(HubTest, MemberTooFarBehindIsDroppedSilentlyAndGetsWhatItTookBeforeTheBound) {
    FakePtr b = member("b", 0), slow = member("slow", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(slow, "r", false));
    slow->stalled = true;

    LogCapture log;
    // Fill the slow member's queue to four short of the bound, then a batch of ten.
    std::vector<std::string> sent;
    for (std::size_t i = 0; i + 4 < SendQueue::kCapacity; ++i) {
        sent.push_back("m" + std::to_string(i));
        send(b, {sent.back()});
    }
    std::vector<Message> last;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("last" + std::to_string(i));
        last.push_back(Message{b->roomID, payloadOf(sent.back()), b.get()});
    }
    bool done = false;
    broadcast(last, &done);
    settle();
    EXPECT_TRUE(done);
    send(b, {"after"});
    EXPECT_TRUE(log.lines().empty());  // a drop logs nothing

    // Once it writes again, it gets what it had taken, then the end of its queue.
    slow->stalled = false;
    slow->drain();
    EXPECT_TRUE(slow->ended);
    const std::vector<std::string> upToBound(sent.begin(), sent.begin() + SendQueue::kCapacity);
    EXPECT_EQ(slow->got, upToBound);
    EXPECT_TRUE(slow->closes.empty());  // dropped from the room, connection left open
    sent.push_back("after");
    EXPECT_EQ(b->got, sent);
    // What the dropped member did not take was given back.
    for (const Message& m : last) EXPECT_EQ(m.Data->refCount(), 1u);

    // Its leaving is not the room's end: the backend is still a member.
    LogCapture leaving;
    leave(slow);
    EXPECT_TRUE(leaving.lines().empty());
}

// A batch mixing small and large frames goes out as runs (small ones sealed
// together, a large one alone); every member still reads the messages in
// order, and a bound that falls within a run cuts it at a message.
TEST_F(HubTest, MixedSizesKeepTheirOrderAndTheBoundCutsARunAtAMessage) {
    FakePtr b = member("b", 0), fast = member("fast", 1), slow = member("slow", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(fast, "r", false));
    ASSERT_TRUE(join(slow, "r", false));
    slow->stalled = true;
    std::vector<std::string> before;
    for (std::size_t i = 0; i + 3 < SendQueue::kCapacity; ++i) before.push_back(std::to_string(i));
    for (const std::string& m : before) send(b, {m});
    const std::string big(5000, 'x');
    const std::vector<std::string> batch{"s1", big, "s2", "s3", "s4", big, "s5"};
    auto msgs = batchOf(b, {});
    for (const std::string& m : batch) msgs.push_back(Message{b->roomID, payloadOf(m), b.get()});
    bool done = false;
    broadcast(msgs, &done);
    settle();
    EXPECT_TRUE(done);
    slow->stalled = false;
    slow->drain();
    std::vector<std::string> want = before;
    want.insert(want.end(), {"s1", big, "s2"});  // three places were left
    EXPECT_EQ(slow->got, want);
    EXPECT_TRUE(slow->ended);
    for (const FakePtr& m : {b, fast}) {
        ASSERT_GE(m->got.size(), batch.size());
        EXPECT_EQ(std::vector<std::string>(m->got.end() - 7, m->got.end()), batch) << m->ip;
    }
}

// Runs a backend's reader sealed itself (Message::messages) go out as they
// are, between single messages: every member reads all of it in order, a
// bound that falls within such a run cuts it at a message, and the counts see
// its messages and their payload bytes, less what the dropped member did not take.
TEST_F(HubTest, RunsSealedByTheReaderKeepOrderBoundAndCounts) {
    FakePtr b = member("b", 0), fast = member("fast", 1), slow = member("slow", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(fast, "r", false));
    ASSERT_TRUE(join(slow, "r", false));
    slow->stalled = true;
    const std::size_t fill = SendQueue::kCapacity - 4;
    for (std::size_t i = 0; i < fill; ++i) send(b, {"0123456789"});
    // The longest payload of the short header form and one of the longer form.
    const std::string edge(125, 'e'), mid(130, 'm'), big(5000, 'x');
    SealedRun first = runOf({"r1", edge, mid, "r3"}), second = runOf({"r4"});
    std::vector<Message> batch = batchOf(b, {"s0"});
    batch.push_back(Message{b->roomID, first.buf, b.get(), 4, first.ends.data(), first.bytes});
    batch.push_back(Message{b->roomID, payloadOf(big), b.get()});
    batch.push_back(Message{b->roomID, second.buf, b.get(), 1, second.ends.data(), second.bytes});
    bool done = false;
    broadcast(batch, &done);
    settle();
    EXPECT_TRUE(done);

    const std::vector<std::string> sent{"s0", "r1", edge, mid, "r3", big, "r4"};
    for (const FakePtr& m : {b, fast}) {
        ASSERT_EQ(m->got.size(), fill + sent.size()) << m->ip;
        EXPECT_EQ(std::vector<std::string>(m->got.end() - 7, m->got.end()), sent) << m->ip;
    }
    slow->stalled = false;
    slow->drain();
    EXPECT_TRUE(slow->ended);
    ASSERT_EQ(slow->got.size(), fill + 4);
    EXPECT_EQ(std::vector<std::string>(slow->got.end() - 4, slow->got.end()),
              (std::vector<std::string>{"s0", "r1", edge, mid}));
    // Every member's references are back.
    EXPECT_EQ(first.buf->refCount(), 2u);  // the batch's and this test's
    EXPECT_EQ(second.buf->refCount(), 2u);

    HubSnapshot snap;
    hub.snapshot([&](const HubSnapshot& s) { snap = s; });
    settle();
    const std::uint64_t batchBytes = 2 + 2 + 125 + 130 + 2 + 5000 + 2;
    EXPECT_EQ(snap.stats.messagesReceived, fill + 7);
    EXPECT_EQ(snap.stats.deliveries, 3 * fill + 7 + 7 + 4);
    EXPECT_EQ(snap.stats.deliveryBytes, 3 * fill * 10 + 2 * batchBytes + 2 + 2 + 125 + 130);
}

// What the hub counts for /metrics: every copy queued, less what a dropped
// member did not take; registrations by role and outcome; members as they come
// and go; one timed event per hand-off.
TEST_F(HubTest, CountsCopiesLessWhatADroppedMemberDidNotTake) {
    hub.timeEvents();
    FakePtr b = member("b", 0), fast = member("fast", 1), slow = member("slow", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(fast, "r", false));
    ASSERT_TRUE(join(slow, "r", false));
    LogCapture quiet;
    ASSERT_TRUE(join(member("dup"), "r", true));
    ASSERT_TRUE(join(member("lost"), "none", false));
    slow->stalled = true;
    const std::size_t fill = SendQueue::kCapacity - 4;
    for (std::size_t i = 0; i < fill; ++i) send(b, {"0123456789"});  // 10 bytes each
    // Ten more in one hand-off: the slow member takes four, then is dropped.
    auto last = batchOf(b, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    broadcast(last);
    settle();
    send(b, {"after"});

    HubSnapshot snap;
    hub.snapshot([&](const HubSnapshot& s) { snap = s; });
    settle();
    const HubStats& st = snap.stats;
    EXPECT_EQ(st.messagesReceived, fill + 10 + 1);
    EXPECT_EQ(st.deliveries, 3 * fill + (10 + 10 + 4) + 2);
    EXPECT_EQ(st.deliveryBytes, 3 * fill * 10 + (10 + 10 + 4) + 2 * 5);
    EXPECT_EQ(st.membersDropped, 1u);
    EXPECT_EQ(st.members, 2u);
    EXPECT_EQ(snap.rooms, 1u);
    EXPECT_EQ(snap.backends, 1u);
    EXPECT_EQ(st.registrations[1][HubStats::Accepted], 1u);
    EXPECT_EQ(st.registrations[1][HubStats::BackendExists], 1u);
    EXPECT_EQ(st.registrations[0][HubStats::Accepted], 2u);
    EXPECT_EQ(st.registrations[0][HubStats::NoBackend], 1u);
    EXPECT_EQ(st.events.count, 5 + fill + 2);
    std::uint64_t inBuckets = 0;
    for (std::uint64_t n : st.events.buckets) inBuckets += n;
    EXPECT_LE(inBuckets, st.events.count);

    leave(fast);
    leave(b);
    hub.snapshot([&](const HubSnapshot& s) { snap = s; });
    settle();
    EXPECT_EQ(snap.stats.members, 0u);
    EXPECT_EQ(snap.rooms, 0u);
    EXPECT_EQ(snap.backends, 0u);
}

// With dropped members closed, the drop also asks for the close, once; the
// queue is ended as before and nothing is logged.
TEST_F(HubTest, DroppedMemberIsClosedTooSlowWhenAsked) {
    hub.closeDroppedMembers(true);
    FakePtr b = member("b", 0), slow = member("slow", 1), fine = member("fine", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(slow, "r", false));
    ASSERT_TRUE(join(fine, "r", false));
    slow->stalled = true;
    LogCapture log;
    for (std::size_t i = 0; i < SendQueue::kCapacity; ++i) send(b, {"m" + std::to_string(i)});
    EXPECT_TRUE(slow->closes.empty());  // at the bound, not past it
    send(b, {"over"});
    send(b, {"after"});
    EXPECT_EQ(slow->closes, std::vector<std::string>{"1008 Too slow"});
    EXPECT_TRUE(fine->closes.empty());
    EXPECT_EQ(fine->got.size(), SendQueue::kCapacity + 2);
    EXPECT_TRUE(log.lines().empty());
    slow->stalled = false;
    slow->drain();
    EXPECT_TRUE(slow->ended);
}

// The empty room id is a room id like any other: a refused backend, whose
// room id is cleared, must still reach no one.
TEST_F(HubTest, RefusedBackendReachesNoRoomNotEvenTheEmptyOne) {
    FakePtr b = member("b"), c = member("c"), dup = member("dup");
    ASSERT_TRUE(join(b, "", true));
    ASSERT_TRUE(join(c, "", false));
    ASSERT_TRUE(join(dup, "", true));
    ASSERT_EQ(dup->closes, std::vector<std::string>{"1008 Backend already exists"});
    send(dup, {"from the refused one"});
    send(b, {"from the backend"});
    for (const FakePtr& m : {b, c}) EXPECT_EQ(m->got, std::vector<std::string>{"from the backend"});
    EXPECT_TRUE(dup->got.empty());
}

// A backend dropped from its own room stays the room's backend; whichever of
// it and the room's last member leaves first, the room id is free afterwards.
class HubDroppedBackend : public HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HubDroppedBackend, GivesUpTheRoomIdWhenItLeaves) {
    const bool backendFirst = GetParam();
    FakePtr b = member("b", 0), c = member("c", 1);
    ASSERT_TRUE(join(b, "r", true));
    ASSERT_TRUE(join(c, "r", false));
    b->stalled = true;  // never reads its own copies
    for (std::size_t i = 0; i <= SendQueue::kCapacity; ++i) send(b, {"m"});
    EXPECT_EQ(c->got.size(), SendQueue::kCapacity + 1);

    LogCapture log;
    std::vector<std::string> want;
    if (backendFirst) {
        leave(b);
        leave(c);
        want = {"[c] Closing connection for client in room r",
                "[c] Unregistering backend for room r"};
        EXPECT_EQ(c->closes, std::vector<std::string>{"1000 Backend disconnected"});
    } else {
        leave(c);  // the set is empty: the room goes, the backend entry stays
        leave(b);
        want = {"[c] Unregistering backend for room r"};
        EXPECT_TRUE(c->closes.empty());
    }
    ASSERT_TRUE(join(member("b2"), "r", true));
    want.push_back("[b2] Registering backend for room r");
    EXPECT_EQ(log.lines(), want);
}

INSTANTIATE_TEST_SUITE_P(Hub, HubDroppedBackend, ::testing::Values(true, false),
                         [](const auto& tp) {
                             return std::string(tp.param ? "BackendLeavesFirst"
                                                         : "RoomRemovedFirst");
                         });

TEST_F(HubTest, WakeUpsOfALargeRoomLetOtherWorkOnTheirThreadIn) {
    FakePtr b = member("b");
    ASSERT_TRUE(join(b, "big", true));
    constexpr int kMembers = 600;
    {
        LogCapture quiet;  // 600 registration lines
        for (int i = 0; i < kMembers; ++i)
            ASSERT_TRUE(join(member("m" + std::to_string(i)), "big", false));
    }

    auto batch = batchOf(b, {"x"});
    broadcast(batch);
    // Work that arrives on the thread after the relay began runs before its end.
    std::size_t wokenWhenOtherRan = 0;
    asio::post(io0, [&] {
        for (const auto& [name, m] : members) wokenWhenOtherRan += m->got.size();
    });
    settle();
    EXPECT_GT(wokenWhenOtherRan, 0u);
    EXPECT_LT(wokenWhenOtherRan, static_cast<std::size_t>(kMembers));
    for (const auto& [name, m] : members) EXPECT_EQ(m->got.size(), 1u) << name;
}

// ---- what stands behind the hub -------------------------------------------------------

// A directory that answers claims and lookups later, through Hub::answer.
class LaterDirectory final : public RoomDirectory {
  public:
    Answer claim(std::string_view room, const MemberPtr&) override {
        asked.push_back("claim " + std::string(room));
        return Answer::Later;
    }
    Answer lookup(std::string_view room, const MemberPtr&) override {
        asked.push_back("lookup " + std::string(room));
        return Answer::Later;
    }
    void release(std::string_view room) override {
        asked.push_back("release " + std::string(room));
    }
    void vacated(std::string_view room) override { vacatedRooms.emplace_back(room); }
    std::vector<std::string> asked;
    std::vector<std::string> vacatedRooms;
};

class RecordingBroker final : public Broker {
  public:
    bool publish(std::span<const Message> batch) override {
        std::string s(batch.front().RoomID);
        for (const Message& m : batch) s += " " + std::string(m.Data->view());
        published.push_back(s);
        return !lapsed;
    }
    bool holdUntilDrained(HandOff& done) override {
        if (!hold) return false;
        held = done.later();
        return true;
    }
    std::vector<std::string> published;
    bool lapsed = false;  // the sender's claim lapsed
    bool hold = false;    // over its bound: takes the hand-off's completion
    Later held;
};

class HubBehind : public HubTest {
  protected:
    LaterDirectory directory;
    RecordingBroker broker;
    Hub behind{std::vector<asio::io_context*>{&io0, &io1}, &directory, &broker};

    bool relayBehind(const FakePtr& from, std::initializer_list<std::string_view> ps) {
        auto batch = batchOf(from, ps);
        bool done = false;
        behind.broadcast(batch, asio::bind_executor(sender, [&done] { done = true; }));
        settle();
        return done;
    }
    void leave(const FakePtr& m) {
        const MemberPtr p = m;
        asio::co_spawn(sender, behind.unregister(p), asio::detached);
        settle();
    }
    // A backend admitted here and a client of its room.
    std::pair<FakePtr, FakePtr> roomWithBackend(const std::string& room) {
        FakePtr b = member("b-" + room), c = member("c-" + room);
        joinBehind(b, room, true);
        behind.answer(b, true);
        settle();
        joinBehind(c, room, false);
        return {b, c};
    }

    // Messages of the room's backend elsewhere, a payload each.
    void deliverTo(std::string room, std::vector<PayloadRef> payloads,
                   std::function<void()> taken = {}) {
        std::vector<Hub::Delivery> one(1);
        one[0].room = std::move(room);
        for (PayloadRef& p : payloads) one[0].messages.push_back(Message{{}, std::move(p)});
        behind.deliver(std::move(one), std::move(taken));
    }

    // Hands the registration over; the flag is set when it completes.
    std::shared_ptr<bool> joinBehind(const FakePtr& m, const std::string& room, bool backend) {
        m->roomID = room;
        m->isBackend = backend;
        auto done = std::make_shared<bool>(false);
        behind.register_(m, asio::bind_executor(sender, [done] { *done = true; }));
        settle();
        return done;
    }
};

TEST_F(HubBehind, RegistrationWaitsForTheDirectorysAnswerWhileTheHubGoesOn) {
    LogCapture log;
    FakePtr b = member("b"), loser = member("loser"), c = member("c"), lone = member("lone");
    auto bDone = joinBehind(b, "r", true);
    auto loserDone = joinBehind(loser, "q", true);
    auto loneDone = joinBehind(lone, "nowhere", false);
    EXPECT_FALSE(*bDone || *loserDone || *loneDone);
    behind.answer(b, true);
    settle();
    EXPECT_TRUE(*bDone);
    EXPECT_FALSE(*loserDone || *loneDone);
    // A client of a room with a backend here is admitted without asking.
    EXPECT_TRUE(*joinBehind(c, "r", false));
    behind.answer(loser, false);
    behind.answer(lone, false);
    behind.answer(lone, true);  // a second answer finds no registration waiting
    settle();
    EXPECT_TRUE(*loserDone && *loneDone);
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"claim r", "claim q", "lookup nowhere"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[b] Registering backend for room r", "[c] Registering client for room r",
                  "[loser] RoomId Exists", "[lone] RoomId Not Exists: nowhere"}));
    EXPECT_EQ(loser->closes, std::vector<std::string>{"1008 Backend already exists"});
    EXPECT_EQ(lone->closes, std::vector<std::string>{"1008 No backend"});
}

// What this hub knows when the answer comes outranks the answer: one backend
// per room here, and a client of a room that has one here is admitted.
TEST_F(HubBehind, ThisHubsOwnEntryOutranksALateAnswer) {
    FakePtr b1 = member("b1"), b2 = member("b2"), c = member("c");
    auto b1Done = joinBehind(b1, "r", true);
    auto b2Done = joinBehind(b2, "r", true);
    auto cDone = joinBehind(c, "r", false);
    LogCapture log;
    behind.answer(b1, true);
    behind.answer(b2, true);
    behind.answer(c, false);
    settle();
    EXPECT_TRUE(*b1Done && *b2Done && *cDone);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[b1] Registering backend for room r", "[b2] RoomId Exists",
                                        "[c] Registering client for room r"}));
    EXPECT_EQ(b2->closes, std::vector<std::string>{"1008 Backend already exists"});
    EXPECT_TRUE(c->closes.empty());
}

TEST_F(HubBehind, TheBrokerGetsEveryRelayOfAnAdmittedBackendAndTheDirectoryItsRelease) {
    FakePtr b = member("b"), dup = member("dup");
    EXPECT_FALSE(*joinBehind(b, "r", true));
    behind.answer(b, true);
    settle();
    ASSERT_TRUE(*joinBehind(dup, "r", true));  // refused by this hub's own entry, unasked
    EXPECT_EQ(dup->closes, std::vector<std::string>{"1008 Backend already exists"});

    for (const auto& [from, text] :
         {std::pair{b, "a"}, std::pair{dup, "refused"}, std::pair{b, "b"}}) {
        auto batch = batchOf(from, {text, "+"});
        bool done = false;
        behind.broadcast(batch, asio::bind_executor(sender, [&done] { done = true; }));
        settle();
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(broker.published, (std::vector<std::string>{"r a +", "r b +"}));
    EXPECT_EQ(b->got, (std::vector<std::string>{"a", "+", "b", "+"}));

    const MemberPtr p = b;
    asio::co_spawn(sender, behind.unregister(p), asio::detached);
    settle();
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"claim r", "release r"}));
}

// The sender's own copy is written first, wherever the sender stands in its
// room's member list (last, when it was admitted after members that followed
// a backend elsewhere): a backend that paces itself on its own copies sends on
// while the rest of the room is written.
TEST_F(HubBehind, TheSendersOwnCopyIsWrittenFirst) {
    for (const bool backendJoinsFirst : {true, false}) {
        const std::string room = backendJoinsFirst ? "backend-first" : "backend-last";
        LogCapture quiet;  // the registrations' lines
        FakePtr b = member("b-" + room);
        std::vector<FakePtr> roomMembers{b};
        const auto admit = [&](const FakePtr& m, bool isBackend) {
            joinBehind(m, room, isBackend);
            behind.answer(m, true);  // none waits when the backend is here already
            settle();
        };
        if (backendJoinsFirst) admit(b, true);
        for (int i = 0; i < 3; ++i) {
            roomMembers.push_back(member(room + "-c" + std::to_string(i)));
            admit(roomMembers.back(), false);
        }
        if (!backendJoinsFirst) admit(b, true);
        std::vector<std::string> turns;
        for (const FakePtr& m : roomMembers) m->turns = &turns;
        ASSERT_TRUE(relayBehind(b, {"x"})) << room;
        ASSERT_EQ(turns.size(), roomMembers.size()) << room;
        EXPECT_EQ(turns.front(), b->ip) << room;
        for (const FakePtr& m : roomMembers) EXPECT_EQ(m->got, std::vector<std::string>{"x"});
    }
}

// Redis out of reach: the registration is refused with 1013, a backend cut off
// like a refused one, and the directory hears that the room has nobody here.
TEST_F(HubBehind, AnUnavailableDirectoryRefusesWith1013) {
    LogCapture log;
    FakePtr b = member("b"), c = member("c");
    auto bDone = joinBehind(b, "r", true);
    auto cDone = joinBehind(c, "q", false);
    behind.answerUnavailable(b);
    behind.answerUnavailable(c);
    settle();
    EXPECT_TRUE(*bDone && *cDone);
    EXPECT_EQ(b->closes, std::vector<std::string>{"1013 Cluster unavailable"});
    EXPECT_EQ(c->closes, std::vector<std::string>{"1013 Cluster unavailable"});
    EXPECT_TRUE(relayBehind(b, {"held back"}));
    EXPECT_TRUE(broker.published.empty());
    leave(b);
    EXPECT_EQ(directory.asked, (std::vector<std::string>{"claim r", "lookup q"}));
    EXPECT_EQ(directory.vacatedRooms, (std::vector<std::string>{"r", "q"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[b] Cluster unavailable: r",
                                                     "[c] Cluster unavailable: q"}));
}

// Messages of a backend elsewhere reach this hub's members in order; a room
// whose backend is here takes none (what comes from elsewhere is older).
TEST_F(HubBehind, MessagesFromElsewhereReachTheMembersUnlessTheBackendIsHere) {
    FakePtr c1 = member("c1"), c2 = member("c2", 1);
    for (const FakePtr& c : {c1, c2}) {
        joinBehind(c, "far", false);
        behind.answer(c, true);
    }
    auto [b, near] = roomWithBackend("near");
    deliverTo("far", {payloadOf("1"), payloadOf("2")});
    deliverTo("far", {payloadOf("3")});
    deliverTo("near", {payloadOf("stale")});
    deliverTo("empty", {payloadOf("nobody")});
    settle();
    for (const FakePtr& c : {c1, c2}) EXPECT_EQ(c->got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(near->got.empty());
    EXPECT_TRUE(b->got.empty());
}

// One read from elsewhere can bring more messages than a member's queue holds:
// they are relayed in parts, each once the writers of the last have run, so a
// member that keeps up gets them all while a stalled one is still dropped at
// the bound; the reads resume (`taken`) only after the last part.
TEST_F(HubBehind, ABurstFromElsewhereIsRelayedInPartsAsTheWritersTakeThem) {
    FakePtr fast = member("fast"), other = member("other", 1), stalled = member("stalled");
    stalled->stalled = true;
    for (const FakePtr& c : {fast, other, stalled}) {
        joinBehind(c, "far", false);
        behind.answer(c, true);
    }
    settle();
    std::vector<PayloadRef> burst;
    std::vector<std::string> sent;
    for (int i = 0; i < 600; ++i) {
        sent.push_back(std::to_string(i));
        burst.push_back(payloadOf(sent.back()));
    }
    int taken = 0;
    deliverTo("far", std::move(burst), [&taken] { ++taken; });
    settle();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(fast->got, sent);
    EXPECT_EQ(other->got, sent);
    EXPECT_EQ(stalled->memberIndex, Member::kNoIndex) << "dropped at the bound";
    stalled->stalled = false;
    stalled->drain();
    EXPECT_EQ(stalled->got, std::vector<std::string>(sent.begin(), sent.begin() + 256));
}

// What one read from elsewhere brought for several rooms is relayed in one
// event, every room's first part at once; a room's next part (a run the reader
// sealed is never split) follows once the writers of the last have run, and
// the reads resume only after the last part of every room.
TEST_F(HubBehind, SeveralRoomsFromOneReadAreRelayedTogetherInParts) {
    FakePtr wide = member("wide"), stalled = member("stalled", 1), small = member("small", 1);
    stalled->stalled = true;
    for (const FakePtr& c : {wide, stalled}) {
        joinBehind(c, "wide", false);
        behind.answer(c, true);
    }
    joinBehind(small, "small", false);
    behind.answer(small, true);
    auto [b, near] = roomWithBackend("near");
    settle();

    std::vector<std::string> toWide, toSmall;
    std::vector<Hub::Delivery> read(3);
    read[0].room = "wide";
    for (int i = 0; i < 600; ++i) {
        toWide.push_back("w" + std::to_string(i));
        read[0].messages.push_back(Message{{}, payloadOf(toWide.back())});
    }
    // 127 payloads of their own, then a run of 3 that does not fit the first part.
    read[1].room = "small";
    for (int i = 0; i < 127; ++i) {
        toSmall.push_back("s" + std::to_string(i));
        read[1].messages.push_back(Message{{}, payloadOf(toSmall.back())});
    }
    toSmall.insert(toSmall.end(), {"r0", "r1", "r2"});
    SealedRun run = runOf({"r0", "r1", "r2"});
    read[1].messages.push_back(
        Message{{}, run.buf, nullptr, run.messages(), run.ends.data(), run.bytes});
    toSmall.push_back("last");
    read[1].messages.push_back(Message{{}, payloadOf("last")});
    read[2].room = "near";
    read[2].messages.push_back(Message{{}, payloadOf("stale")});
    int taken = 0;
    behind.deliver(std::move(read), [&taken] { ++taken; });
    settle();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(wide->got, toWide);
    EXPECT_EQ(small->got, toSmall);
    EXPECT_TRUE(near->got.empty());
    EXPECT_EQ(stalled->memberIndex, Member::kNoIndex) << "dropped at the bound";
    stalled->stalled = false;
    stalled->drain();
    EXPECT_EQ(stalled->got, std::vector<std::string>(toWide.begin(), toWide.begin() + 256));
}

// The end of a backend elsewhere closes this hub's members of its room: 1000
// when it left, 1013 when messages were lost on the way; the lines as on one
// node. A room with a backend here is not touched.
TEST_F(HubBehind, TheEndOfABackendElsewhereClosesTheMembersHere) {
    struct Case {
        Hub::RoomEnd why;
        const char* close;
    };
    for (const Case& k : {Case{Hub::RoomEnd::BackendLeft, "1000 Backend disconnected"},
                          Case{Hub::RoomEnd::Interrupted, "1013 Relay interrupted"}}) {
        const std::string room = "far" + std::to_string(static_cast<int>(k.why));
        FakePtr c = member("c" + room);
        joinBehind(c, room, false);
        behind.answer(c, true);
        auto [b, near] = roomWithBackend("near" + room);
        LogCapture log;
        behind.endRoom(room, k.why);
        behind.endRoom("near" + room, k.why);
        settle();
        EXPECT_EQ(c->closes, std::vector<std::string>{k.close});
        EXPECT_TRUE(near->closes.empty() && b->closes.empty());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[c" + room +
                                           "] Closing connection for client in room " + room});
    }
}

// A backend whose lease lapsed gets 1013 "Lease lost", its members 1000; it is
// cut off (what it sends goes nowhere) and its claim is not released, since
// it is no longer this hub's. Told by the directory, or by the broker refusing
// a publish.
TEST_F(HubBehind, ALostLeaseEndsTheBackendAndItsMembers) {
    for (bool byBroker : {false, true}) {
        const std::string room = byBroker ? "refused-publish" : "timer";
        auto [b, c] = roomWithBackend(room);
        FakePtr other = member("other");
        LogCapture log;
        behind.leaseLost(room, other);  // not the room's backend: nothing happens
        settle();
        EXPECT_TRUE(b->closes.empty());
        if (byBroker) {
            broker.lapsed = true;
            EXPECT_TRUE(relayBehind(b, {"after the deadline"}));
            broker.lapsed = false;
        } else {
            behind.leaseLost(room, b);
            settle();
        }
        EXPECT_EQ(b->closes, std::vector<std::string>{"1013 Lease lost"}) << room;
        EXPECT_EQ(c->closes, std::vector<std::string>{"1000 Backend disconnected"}) << room;
        EXPECT_TRUE(c->got.empty()) << room;
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "[b-" + room + "] Lease lost for room " + room,
                      "[c-" + room + "] Closing connection for client in room " + room}));
        const std::size_t published = broker.published.size();
        EXPECT_TRUE(relayBehind(b, {"cut off"}));
        EXPECT_EQ(broker.published.size(), published);
        EXPECT_TRUE(c->got.empty());
        leave(b);
        leave(c);
        EXPECT_EQ(std::count(directory.asked.begin(), directory.asked.end(), "release " + room), 0);
        // The room is free here again.
        FakePtr next = member("next-" + room);
        joinBehind(next, room, true);
        EXPECT_EQ(directory.asked.back(), "claim " + room);
    }
}

// A broker over its bound holds the backend: the hand-off completes when the
// broker has drained, not when this hub's writers have run; the members here
// get the messages meanwhile.
TEST_F(HubBehind, ABrokerOverItsBoundHoldsTheSenderUntilItDrains) {
    auto [b, c] = roomWithBackend("r");
    broker.hold = true;
    auto batch = batchOf(b, {"1", "2"});
    bool done = false;
    behind.broadcast(batch, asio::bind_executor(sender, [&done] { done = true; }));
    settle();
    EXPECT_FALSE(done);
    EXPECT_EQ(c->got, (std::vector<std::string>{"1", "2"}));
    ASSERT_TRUE(broker.held);
    broker.hold = false;
    broker.held();  // drained
    settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(relayBehind(b, {"3"}));  // under the bound: the fence completes it as before
    EXPECT_EQ(c->got, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace quelvant
