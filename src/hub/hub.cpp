#include "hub/hub.hpp"

#include <algorithm>
#include <cstring>

#include "io_pool.hpp"
#include "log.hpp"
#include "relay/close.hpp"

namespace quelvant {

namespace {

std::vector<asio::io_context*> contextsOf(IoPool& io) {
    std::vector<asio::io_context*> out;
    for (std::size_t t = 0; t < io.size(); ++t) out.push_back(&io.context(t));
    return out;
}

RoomDirectory& localDirectory() {
    static LocalDirectory local;  // holds nothing: one serves every hub
    return local;
}

}  // namespace

std::unique_ptr<Hub> NewHub(IoPool& io, RoomDirectory* directory, Broker* broker) {
    return std::make_unique<Hub>(contextsOf(io), directory, broker);
}

Hub::Hub(std::vector<asio::io_context*> threads, RoomDirectory* directory, Broker* broker)
    : fanout_(std::move(threads)),
      directory_(directory ? *directory : localDirectory()),
      broker_(broker) {}

void Hub::Run() {
    serial_.run();
}  // nothing calls serial_.stop(): it never returns

void Hub::snapshot(std::function<void(const HubSnapshot&)> done) {
    serial_.submit([this, done = std::move(done)]() noexcept {
        done(HubSnapshot{stats_, rooms.size(), backend.size()});
    });
}

void Hub::largestRooms(std::size_t limit, std::function<void(std::vector<RoomInfo>)> done) {
    serial_.submit([this, limit, done = std::move(done)]() noexcept {
        // Only the room ids that make the list are copied: the scan keeps pointers.
        using Entry = std::pair<std::size_t, const std::string*>;
        auto larger = [](const Entry& a, const Entry& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        };
        std::vector<Entry> top;  // a heap whose front is the smallest kept
        top.reserve(std::min(limit, rooms.size()) + 1);
        for (const auto& [id, set] : rooms) {
            if (limit == 0) break;
            top.emplace_back(set.size(), &id);
            std::push_heap(top.begin(), top.end(), larger);
            if (top.size() > limit) {
                std::pop_heap(top.begin(), top.end(), larger);
                top.pop_back();
            }
        }
        std::sort_heap(top.begin(), top.end(), larger);
        std::vector<RoomInfo> out;
        out.reserve(top.size());
        for (const auto& [n, id] : top) out.push_back(RoomInfo{*id, n, backend.contains(*id)});
        done(std::move(out));
    });
}

void Hub::answer(const MemberPtr& c, bool yes) {
    const auto a = yes ? RoomDirectory::Answer::Yes : RoomDirectory::Answer::No;
    serial_.submit([this, c, a]() noexcept { onAnswer(c, a); });
}

void Hub::answerUnavailable(const MemberPtr& c) {
    serial_.submit([this, c]() noexcept { onAnswer(c, RoomDirectory::Answer::Unavailable); });
}

void Hub::deliver(std::vector<Delivery> parts, std::function<void()> taken) {
    serial_.submit(
        [this, p = std::move(parts), t = std::move(taken)]() mutable noexcept { onDeliver(p, t); });
}

void Hub::endRoom(std::string room, RoomEnd why) {
    serial_.submit([this, r = std::move(room), why]() noexcept { onEndRoom(r, why); });
}

void Hub::leaseLost(std::string room, MemberPtr lost) {
    serial_.submit(
        [this, r = std::move(room), b = std::move(lost)]() noexcept { onLeaseLost(r, b.get()); });
}

void Hub::addMember(MemberSet& set, const MemberPtr& c) {
    c->memberIndex = static_cast<std::uint32_t>(set.size());
    set.push_back(c);
    ++stats_.members;
}

// Removes `c` from its member set and closes its send queue: the two happen together.
void Hub::removeMember(MemberSet& set, Member& c) {
    const std::uint32_t i = c.memberIndex;
    c.memberIndex = Member::kNoIndex;
    --stats_.members;
    if (c.send.close()) fanout_.wake(set[i]);  // the writer sees the end
    if (i + 1 != set.size()) {
        set[i] = std::move(set.back());
        set[i]->memberIndex = i;
    }
    set.pop_back();
}

void Hub::onRegister(const MemberPtr& c, HandOff& done) {
    EventTimer timer(*this);
    // The directory is asked only about rooms without a backend here.
    const std::string& room = c->roomID;
    RoomDirectory::Answer a = RoomDirectory::Answer::No;
    if (c->isBackend) {
        if (!backend.contains(room)) a = directory_.claim(room, c);
    } else {
        a = backend.contains(room) ? RoomDirectory::Answer::Yes : directory_.lookup(room, c);
    }
    if (a == RoomDirectory::Answer::Later) {
        awaiting_.emplace(c.get(), done.later());
        return;
    }
    admit(c, a);
}

void Hub::onAnswer(const MemberPtr& c, RoomDirectory::Answer a) {
    EventTimer timer(*this);
    using Answer = RoomDirectory::Answer;
    auto it = awaiting_.find(c.get());
    if (it == awaiting_.end()) return;
    Later done = std::move(it->second);
    awaiting_.erase(it);
    // The room may have gained or lost a backend here meanwhile: this hub's own
    // entry comes first.
    if (backend.contains(c->roomID)) a = c->isBackend ? Answer::No : Answer::Yes;
    admit(c, a);
    done();
}

// The registration's outcome: Yes when the member may join its room.
void Hub::admit(const MemberPtr& c, RoomDirectory::Answer a) {
    const std::string& room = c->roomID;
    const bool yes = a == RoomDirectory::Answer::Yes;
    if (a == RoomDirectory::Answer::Unavailable) {
        logLine("[", c->ip, "] Cluster unavailable: ", Escaped{room});
        if (!rooms.contains(room)) directory_.vacated(room);
        if (c->isBackend) {
            c->roomID.clear();
            c->refused = true;
        }
        c->requestClose(ws::kTryAgainLater, ws::kReasonClusterUnavailable);
        return;
    }
    if (c->isBackend) {
        if (!yes) {
            ++stats_.registrations[1][HubStats::BackendExists];
            logLine("[", c->ip, "] RoomId Exists");
            c->roomID.clear();
            c->refused = true;  // the empty room id is a valid one, so the mark is separate
            c->requestClose(ws::kPolicyViolation, ws::kReasonBackendExists);
            return;
        }
        ++stats_.registrations[1][HubStats::Accepted];
        logLine("[", c->ip, "] Registering backend for room ", Escaped{room});
        backend.emplace(room, c);
    } else {
        if (!yes) {
            ++stats_.registrations[0][HubStats::NoBackend];
            logLine("[", c->ip, "] RoomId Not Exists: ", Escaped{room});
            if (!rooms.contains(room)) directory_.vacated(room);
            c->requestClose(ws::kPolicyViolation, ws::kReasonNoBackend);
            return;
        }
        ++stats_.registrations[0][HubStats::Accepted];
        logLine("[", c->ip, "] Registering client for room ", Escaped{room});
    }
    auto it = rooms.find(room);
    if (it == rooms.end()) it = rooms.emplace(room, MemberSet{}).first;
    addMember(it->second, c);
    fanout_.flush();
}

void Hub::releaseBackend(RoomMap<MemberPtr>::iterator b) {
    directory_.release(b->first);
    backend.erase(b);
}

void Hub::onUnregister(const MemberPtr& c) {
    EventTimer timer(*this);
    if (c->refused) return;
    const std::string& room = c->roomID;
    auto it = rooms.find(room);
    if (it == rooms.end()) {
        // A backend whose room was emptied by drops and removed meanwhile: it
        // still gives up its entry, so that no departed connection blocks the room id.
        if (c->isBackend) {
            auto b = backend.find(room);
            if (b != backend.end() && b->second == c) releaseBackend(b);
        }
        return;
    }
    MemberSet& set = it->second;
    if (c->memberIndex != Member::kNoIndex) removeMember(set, *c);
    if (c->isBackend) {
        auto b = backend.find(room);
        if (b != backend.end() && b->second == c) {
            releaseBackend(b);
            // The hub only decides these closes; each connection carries its own out,
            // so a silent member never holds up the hub. Members stay until they unregister.
            closeMembers(room, set, ws::kNormalClosure, ws::kReasonBackendLeft);
        }
    }
    if (set.empty()) {
        logLine("[", c->ip, "] Unregistering backend for room ", Escaped{room});
        rooms.erase(it);
        directory_.vacated(room);
    }
    fanout_.flush();
}

// Too far behind: dropped from the room, with no log line. Left open, what it
// took before the bound still written; or, when dropped members are closed, its
// close frame goes out ahead of the full queue (the layer's frames come first)
// and what is queued is given back unwritten.
void Hub::dropSlow(MemberSet& set, Member& c) {
    removeMember(set, c);
    if (closeDropped_) {
        ++stats_.tooSlowCloses;
        c.requestDroppedClose(ws::kPolicyViolation, ws::kReasonTooSlow);
    }
}

void Hub::closeMembers(const std::string& room, const MemberSet& set, std::uint16_t code,
                       std::string_view reason) {
    for (const MemberPtr& m : set) {
        logLine("[", m->ip, "] Closing connection for client in room ", Escaped{room});
        m->requestClose(code, reason);
    }
}

void Hub::onDeliver(std::vector<Delivery>& parts, std::function<void()>& taken) {
    EventTimer timer(*this);
    bool rest = false;
    for (Delivery& d : parts) {
        auto it = d.messages.empty() || backend.contains(d.room) ? rooms.end() : rooms.find(d.room);
        if (it == rooms.end() || it->second.empty()) {
            d.messages.clear();
            continue;
        }
        // At most kMaxDelivery messages a part (a run is never split; a reader
        // seals none longer); without `taken` nobody waits: all at once.
        relay_.clear();
        std::size_t k = 0, n = 0;
        for (; k < d.messages.size(); ++k) {
            const Message& m = d.messages[k];
            const std::size_t count = m.count();
            if (taken && k > 0 && n + count > kMaxDelivery) break;
            relay_.push_back(Piece{m.Data.get(), m.messages, m.ends, m.payloadBytes});
            n += count;
        }
        relayMessages_ = n;
        relayTo(it->second, nullptr);
        d.messages.erase(d.messages.begin(), d.messages.begin() + static_cast<std::ptrdiff_t>(k));
        rest = rest || !d.messages.empty();
    }
    if (!taken) return fanout_.flush();
    if (!rest) return fanout_.flushFenced(std::move(taken));
    // The rest once this part's writers have run: a later event of its own.
    std::erase_if(parts, [](const Delivery& d) { return d.messages.empty(); });
    fanout_.flushFenced([this, p = std::move(parts), t = std::move(taken)]() mutable {
        deliver(std::move(p), std::move(t));
    });
}

void Hub::onEndRoom(const std::string& room, RoomEnd why) {
    EventTimer timer(*this);
    if (backend.contains(room)) return;
    auto it = rooms.find(room);
    if (it == rooms.end()) return;
    if (why == RoomEnd::BackendLeft) {
        closeMembers(room, it->second, ws::kNormalClosure, ws::kReasonBackendLeft);
    } else {
        closeMembers(room, it->second, ws::kTryAgainLater, ws::kReasonRelayInterrupted);
    }
}

void Hub::onLeaseLost(const std::string& room, const Member* lost) {
    auto b = backend.find(room);
    if (b == backend.end() || b->second.get() != lost) return;
    MemberPtr c = std::move(b->second);
    backend.erase(b);  // no release: the claim is no longer this hub's to end
    logLine("[", c->ip, "] Lease lost for room ", Escaped{room});
    // Cut off like a refused backend: what it still sends is held back, and its
    // unregistration has nothing left to do.
    c->refused = true;
    auto it = rooms.find(room);
    if (it != rooms.end()) {
        MemberSet& set = it->second;
        if (c->memberIndex != Member::kNoIndex) removeMember(set, *c);
        closeMembers(room, set, ws::kNormalClosure, ws::kReasonBackendLeft);
        if (set.empty()) {
            logLine("[", c->ip, "] Unregistering backend for room ", Escaped{room});
            rooms.erase(it);
            directory_.vacated(room);
        }
    }
    c->requestClose(ws::kTryAgainLater, ws::kReasonLeaseLost);
    fanout_.flush();
}

void Hub::onBroadcast(std::vector<Message>& batch, HandOff& done) {
    EventTimer timer(*this);
    if (batch.empty() || batch.front().sender->refused) return;
    std::size_t messages = 0;
    for (const Message& m : batch) messages += m.count();
    stats_.messagesReceived += messages;
    bool held = false;
    if (broker_) {
        if (!broker_->publish(batch)) {
            onLeaseLost(std::string(batch.front().RoomID), batch.front().sender);
            return;
        }
        // The broker's bound holds the sender instead of this hub's writers.
        held = broker_->holdUntilDrained(done);
    }
    auto it = rooms.find(batch.front().RoomID);
    if (it == rooms.end() || it->second.empty()) return;
    MemberSet& set = it->second;
    relay_.clear();
    for (Message& m : batch)
        relay_.push_back(Piece{m.Data.get(), m.messages, m.ends, m.payloadBytes});
    relayMessages_ = messages;
    relayTo(set, batch.front().sender);
    if (held) {
        fanout_.flush();
    } else {
        fanout_.flushFenced(done);
    }
}

namespace {

// Frames up to this size are copied back to back into shared buffers of up to
// kSealBytes: a writer then gathers one piece per buffer instead of one per
// message, and the kernel's per-piece cost of a gather write outweighed the
// copy many times over for small frames. Larger frames go out as they are:
// for them the piece costs little beside its bytes, and a copy would not.
constexpr std::size_t kSealFrameMax = 4 * 1024;
constexpr std::size_t kSealBytes = 64 * 1024;

}  // namespace

// The payload bytes of a run's first `n` messages: each frame less its header
// (2 bytes up to 125 payload bytes, else 4; payloads never exceed 65535 bytes).
std::uint64_t Hub::payloadBytes(const FrameRun& r, std::size_t n) {
    std::uint64_t bytes = 0;
    std::uint32_t from = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t len = r.ends[k] - from;
        bytes += len - (len <= 127 ? 2 : 4);
        from = r.ends[k];
    }
    return bytes;
}

// relay_ as frame runs in runs_: consecutive small frames sealed into one
// buffer (a lone carved one too), a run a reader sealed as it is, any other
// frame a run of its own.
void Hub::sealRuns() {
    runs_.clear();
    runBytes_.clear();
    sealed_.clear();
    ends_.resize(relay_.size());  // not resized again: the runs point into it
    std::size_t i = 0;
    while (i < relay_.size()) {
        if (relay_[i].messages > 0) {
            const Piece& r = relay_[i];
            runs_.push_back(FrameRun{r.p, static_cast<std::uint32_t>(Payload::kHeadroom),
                                     static_cast<std::uint32_t>(r.p->size()), r.messages, r.ends});
            runBytes_.push_back(r.payloadBytes);
            ++i;
            continue;
        }
        // The run that starts at i: [i, j), its frames' bytes in `bytes`.
        std::size_t j = i, bytes = 0;
        std::uint64_t payload = 0;
        while (j < relay_.size() && relay_[j].messages == 0) {
            const std::size_t sz = relay_[j].p->frame().size();
            if (j > i && (sz > kSealFrameMax || bytes + sz > kSealBytes)) break;
            bytes += sz;
            payload += relay_[j].p->size();
            ++j;
            if (sz > kSealFrameMax) break;
        }
        runBytes_.push_back(payload);
        // A lone frame goes out as it is, unless it was carved: a carved payload
        // would hold its whole block for as long as a member's queue holds it.
        if (j - i == 1 && !relay_[i].p->carved()) {
            ends_[i] = static_cast<std::uint32_t>(bytes);
            runs_.push_back(FrameRun::of(relay_[i].p, ends_[i]));
            i = j;
            continue;
        }
        Payload* buf = Payload::create(bytes);
        sealed_.emplace_back(buf);
        std::size_t at = 0;
        for (std::size_t k = i; k < j; ++k) {
            const auto f = relay_[k].p->frame();
            std::memcpy(buf->data() + at, f.data(), f.size());
            at += f.size();
            ends_[k] = static_cast<std::uint32_t>(at);
        }
        buf->setSize(bytes);
        runs_.push_back(FrameRun{buf, static_cast<std::uint32_t>(Payload::kHeadroom),
                                 static_cast<std::uint32_t>(bytes),
                                 static_cast<std::uint32_t>(j - i), &ends_[i]});
        i = j;
    }
}

// Pushes relay_'s payloads, as frame runs, into every member's send queue.
void Hub::relayTo(MemberSet& set, const Member* sender) {
    sealRuns();
    // One reference per member up front; a member that does not take a run gives it back.
    for (const FrameRun& r : runs_) r.buf->addRef(static_cast<std::uint32_t>(set.size()));
    std::uint64_t batchBytes = 0;
    for (const std::uint64_t b : runBytes_) batchBytes += b;
    // Counted for the whole batch, less what dropped members did not take.
    stats_.deliveries += set.size() * relayMessages_;
    stats_.deliveryBytes += set.size() * batchBytes;
    // A member that took only the first `taken` messages gives the rest back, uncounted.
    const auto giveBack = [this](std::size_t taken) {
        stats_.deliveries -= relayMessages_ - taken;
        std::size_t first = 0;  // the run's first message
        for (std::size_t q = 0; q < runs_.size(); ++q) {
            const FrameRun& r = runs_[q];
            if (first >= taken) {
                r.buf->release();  // a run taken in part is the queue's
                stats_.deliveryBytes -= runBytes_[q];
            } else if (first + r.msgs > taken) {
                stats_.deliveryBytes -= runBytes_[q] - payloadBytes(r, taken - first);
            }
            first += r.msgs;
        }
    };
    // Pushes the batch to set[i]; false when that took it out of the set (the
    // member that was last is at i now).
    const auto deliver = [&](std::size_t i) {
        Member& c = *set[i];
        std::size_t taken = 0;
        switch (c.send.push(runs_.data(), runs_.size(), &taken)) {
            case SendQueue::Push::Queued:
                return true;
            case SendQueue::Push::QueuedWake:
                fanout_.wake(set[i]);
                return true;
            case SendQueue::Push::Full:
                // Too far behind: dropped from the room. What it took before the bound
                // is still written.
                giveBack(taken);
                ++stats_.membersDropped;
                dropSlow(set, c);
                return false;
            case SendQueue::Push::Closed:
                giveBack(taken);
                removeMember(set, c);
                return false;
        }
        return true;
    };
    // The sender's own copy is written first: a backend that paces itself on its
    // copies sends its next messages while the rest of the room is written, instead
    // of after it.
    const Member* first = nullptr;
    if (sender != nullptr && sender->memberIndex < set.size() &&
        set[sender->memberIndex].get() == sender) {
        first = sender;
        deliver(sender->memberIndex);
    }
    for (std::size_t i = 0; i < set.size();) {
        if (set[i].get() == first || deliver(i)) ++i;
    }
    sealed_.clear();  // the hub's own reference of each sealed buffer
}

}  // namespace quelvant
