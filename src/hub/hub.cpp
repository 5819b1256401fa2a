#include "hub/hub.hpp"

#include "connection/close_reasons.hpp"
#include "log.hpp"

namespace quelvant {

namespace {
constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();
}  // namespace

std::unique_ptr<Hub> NewHub(IoPool& io) { return std::make_unique<Hub>(io); }

Hub::Hub(IoPool& io) : io_(io), wakes_(io.size()) {}

void Hub::Run() { serial_.run(); }  // nothing calls serial_.stop(): it never returns

void Hub::addMember(MemberSet& set, const ClientPtr& c) {
    c->memberIndex = static_cast<std::uint32_t>(set.size());
    set.push_back(c);
}

// Removes `c` from its member set and closes its send queue: the two happen together.
void Hub::removeMember(MemberSet& set, Client& c) {
    const std::uint32_t i = c.memberIndex;
    c.memberIndex = kNoIndex;
    if (c.send.close()) wakes_[c.ioIndex].push_back(set[i]);  // the writer sees the end
    if (i + 1 != set.size()) {
        set[i] = std::move(set.back());
        set[i]->memberIndex = i;
    }
    set.pop_back();
}

void Hub::onRegister(const ClientPtr& c) {
    const std::string& room = c->roomID;
    if (c->isBackend) {
        if (backend.contains(room)) {
            logLine("[", c->ip, "] RoomId Exists");
            c->roomID.clear();
            c->refused = true;  // the empty room id is a valid one, so the mark is separate
            c->conn.hubClose(ws::kPolicyViolation, ws::kReasonBackendExists);
            return;
        }
        logLine("[", c->ip, "] Registering backend for room ", Escaped{room});
        backend.emplace(room, c);
    } else {
        if (!backend.contains(room)) {
            logLine("[", c->ip, "] RoomId Not Exists: ", Escaped{room});
            c->conn.hubClose(ws::kPolicyViolation, ws::kReasonNoBackend);
            return;
        }
        logLine("[", c->ip, "] Registering client for room ", Escaped{room});
    }
    auto it = rooms.find(room);
    if (it == rooms.end()) it = rooms.emplace(room, MemberSet{}).first;
    addMember(it->second, c);
    flushWakes();
}

void Hub::onUnregister(const ClientPtr& c) {
    if (c->refused) return;
    const std::string& room = c->roomID;
    auto it = rooms.find(room);
    if (it == rooms.end()) {
        // A backend whose room was emptied by drops and removed meanwhile: it
        // still gives up its entry, so that no departed connection blocks the room id.
        if (c->isBackend) {
            auto b = backend.find(room);
            if (b != backend.end() && b->second == c) backend.erase(b);
        }
        return;
    }
    MemberSet& set = it->second;
    if (c->memberIndex != kNoIndex) removeMember(set, *c);
    if (c->isBackend) {
        auto b = backend.find(room);
        if (b != backend.end() && b->second == c) {
            backend.erase(b);
            // The hub only decides these closes; each connection carries its own out,
            // so a silent member never holds up the hub. Members stay until they unregister.
            for (const ClientPtr& m : set) {
                logLine("[", m->ip, "] Closing connection for client in room ", Escaped{room});
                m->conn.hubClose(ws::kNormalClosure, ws::kReasonBackendLeft);
            }
        }
    }
    if (set.empty()) {
        logLine("[", c->ip, "] Unregistering backend for room ", Escaped{room});
        rooms.erase(it);
    }
    flushWakes();
}

void Hub::onBroadcast(std::vector<Message>& batch) {
    if (batch.empty() || batch.front().sender->refused) return;
    auto it = rooms.find(batch.front().RoomID);
    if (it == rooms.end() || it->second.empty()) return;
    MemberSet& set = it->second;
    relay_.clear();
    // One reference per member up front; a member that does not take it gives it back.
    for (Message& m : batch) {
        m.Data->addRef(static_cast<std::uint32_t>(set.size()));
        relay_.push_back(m.Data.get());
    }
    for (std::size_t i = set.size(); i-- > 0;) {
        Client& c = *set[i];
        std::size_t taken = 0;
        switch (c.send.push(relay_.data(), relay_.size(), &taken)) {
            case SendQueue::Push::Queued:
                break;
            case SendQueue::Push::QueuedWake:
                wakes_[c.ioIndex].push_back(set[i]);
                break;
            case SendQueue::Push::Full:
            case SendQueue::Push::Closed:
                // Too far behind: dropped from the room, connection left open, no
                // log line. What it took before the bound is still written.
                for (std::size_t k = taken; k < relay_.size(); ++k) relay_[k]->release();
                removeMember(set, c);
                break;
        }
    }
    flushWakes(true);
}

namespace {

// Writers one wake-up post runs before it lets its thread serve others: a
// slice ends after this many writers or bytes, and the rest is posted again
// behind whatever arrived meanwhile, so that a room woken on the same thread
// waits for one slice, not for a whole fan-out pass of a large room.
constexpr std::size_t kSliceWriters = 128;
constexpr std::size_t kSliceBytes = 512 * 1024;

}  // namespace

// The writers of one wake-up post, run in slices.
struct Hub::WakeRun {
    WakeList list;
    std::size_t next = 0;
    std::shared_ptr<Fence> fence;

    void operator()() {
        std::size_t bytes = 0;
        {
            DeferredRelease::Scope scope;  // these writers mostly release the same payloads
            const std::size_t end = std::min(list.size(), next + kSliceWriters);
            while (next < end && bytes < kSliceBytes) bytes += list[next++]->conn.wake();
        }
        if (next < list.size()) {
            auto ex = list[next]->conn.executor();
            asio::post(ex, std::move(*this));
            return;
        }
        if (fence) fence->release();
    }
};

// One post per I/O thread wakes every writer that this event gave work to.
// Fenced: the event's sender is let go only after all of them have run.
void Hub::flushWakes(bool fenced) {
    for (std::size_t t = 0; t < wakes_.size(); ++t) {
        if (wakes_[t].empty()) continue;
        std::shared_ptr<Fence> fence;
        if (fenced) {
            if (!fence_) fence_ = std::make_shared<Fence>();
            fence = fence_;
            fence->left.fetch_add(1, std::memory_order_relaxed);
        }
        asio::post(io_.context(t), WakeRun{std::move(wakes_[t]), 0, std::move(fence)});
        wakes_[t].clear();  // moved from: empty, inline storage again
    }
}

}  // namespace quelvant
