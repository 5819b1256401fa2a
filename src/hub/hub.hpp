// The relay hub: rooms, their members and their backends, changed one event at
// a time under the hub lock. Connections reach it only through the three
// hand-offs, each of which resumes the caller once the hub has handled the item;
// that wait is what holds back a backend faster than the hub.
//
// The hub is one serial executor (hub/serial.hpp): a hand-off that finds it idle,
// with nothing waiting, is handled at once on the thread that makes it; one that
// finds it busy waits in its queue, which the hub threads (`Run`) work through.
// Either way events are handled in the order they were handed over, never two at
// once. This file holds the hub's decisions; the wake-ups they cause are carried
// out by the fan-out (hub/fanout.hpp), and a hand-off may complete later than
// its event (hub/handoff.hpp).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/behind.hpp"
#include "hub/fanout.hpp"
#include "hub/handoff.hpp"
#include "hub/serial.hpp"
#include "hub/stats.hpp"
#include "relay/member.hpp"
#include "relay/message.hpp"

namespace quelvant {

class IoPool;

class Hub {
  public:
    // `threads`: one io_context per I/O thread, indexed by Member::ioIndex.
    // Without a directory the hub knows of no other hub (LocalDirectory);
    // without a broker no message goes anywhere but to this hub's members.
    explicit Hub(std::vector<asio::io_context*> threads, RoomDirectory* directory = nullptr,
                 Broker* broker = nullptr);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The hand-offs. Each completes, on the caller's executor, once the hub has
    // taken and handled the item. They take references and are called with named
    // values: GCC 12 mishandles non-trivial temporaries inside co_await expressions.
    template <class Token>
    auto register_(const MemberPtr& c, Token&& token) {
        return handOff([this, c](HandOff& h) { onRegister(c, h); }, std::forward<Token>(token));
    }
    asio::awaitable<void> unregister(const MemberPtr& c);
    // Messages of one backend that one read brought in, in order; the caller
    // keeps `batch` alive and untouched until the hand-off completes.
    template <class Token>
    auto broadcast(std::vector<Message>& batch, Token&& token) {
        return handOff([this, b = &batch](HandOff& h) { onBroadcast(*b, h); },
                       std::forward<Token>(token));
    }

    // The directory's answer for `c`, whose registration waits for it
    // (RoomDirectory::Answer::Later); from any thread.
    void answer(const MemberPtr& c, bool yes);
    // The directory cannot answer for `c` now: refused with 1013 "Cluster unavailable".
    void answerUnavailable(const MemberPtr& c);

    // From what stands behind the hub (any thread), each an event of its own.
    // A room with a backend on this hub takes none of them: what comes from
    // elsewhere about it is older than this hub's own entry.
    // Messages of rooms' backends elsewhere, in order, for this hub's members,
    // each room named at most once. With `taken`, each room's are relayed
    // kMaxDelivery at a time (a run never split), every room's part in the
    // same event and the next parts once the writers the last ones woke have
    // run, and `taken` runs after the last part: the messages of one read from
    // elsewhere never pile up in a member's queue faster than its writer takes
    // them.
    struct Delivery {
        std::string room;
        std::vector<Message> messages;  // payloads of their own, or sealed runs
    };
    void deliver(std::vector<Delivery> parts, std::function<void()> taken = {});
    enum class RoomEnd : std::uint8_t {
        BackendLeft,  // 1000 "Backend disconnected"
        Interrupted,  // 1013 "Relay interrupted": messages were lost on the way here
    };
    // Closes this hub's members of the room.
    void endRoom(std::string room, RoomEnd why);
    // This hub's backend of the room lost its claim: 1013 "Lease lost" to it,
    // its members closed as on its departure. Nothing when `lost` is no
    // longer the room's backend here.
    void leaseLost(std::string room, MemberPtr lost);

    // Whether a member dropped for a full queue is also closed (1008 "Too slow")
    // rather than left open. Set before the hub serves any event.
    void closeDroppedMembers(bool on) { closeDropped_ = on; }

    // The event loop for hand-offs that found the hub busy; runs on the calling
    // thread and never returns. Two threads run it: while one writes the log
    // lines of the event it ran, the other goes on with the queue.
    void Run();

    // Times every event from now on, into HubStats::events; called before the first.
    void timeEvents() { timed_ = true; }
    // Calls done(snapshot) inside a hub event, on whichever thread runs it: the
    // counts and sizes are read under the hub lock, and `done` must not block.
    void snapshot(std::function<void(const HubSnapshot&)> done);
    // The `limit` rooms with the most members, largest first (ties by room id),
    // handed to done(rooms) inside a hub event like snapshot().
    void largestRooms(std::size_t limit, std::function<void(std::vector<RoomInfo>)> done);

  private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    using RoomMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
    using MemberSet = std::vector<MemberPtr>;  // each member knows its index: O(1) removal

    template <class Work, class Token>
    auto handOff(Work work, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler, Work w) {
                auto ex = asio::get_associated_executor(handler);
                serial_.submit(HandOffEvent<Work, decltype(handler), decltype(ex)>(
                    std::move(w), std::move(handler), ex));
            },
            token, std::move(work));
    }

    void onRegister(const MemberPtr& c, HandOff& done);
    void onAnswer(const MemberPtr& c, RoomDirectory::Answer a);
    void admit(const MemberPtr& c, RoomDirectory::Answer a);
    void onDeliver(std::vector<Delivery>& parts, std::function<void()>& taken);
    static constexpr std::size_t kMaxDelivery = 128;
    void onEndRoom(const std::string& room, RoomEnd why);
    void onLeaseLost(const std::string& room, const Member* backend);
    void closeMembers(const std::string& room, const MemberSet& set, std::uint16_t code,
                      std::string_view reason);
    void sealRuns();
    static std::uint64_t payloadBytes(const FrameRun& r, std::size_t n);
    // The relay of runs_ to every member of `set`, the copy of `sender` (when
    // it is one of them) first.
    void relayTo(MemberSet& set, const Member* sender);
    void onUnregister(const MemberPtr& c);
    void onBroadcast(std::vector<Message>& batch, HandOff& done);
    void addMember(MemberSet& set, const MemberPtr& c);
    void removeMember(MemberSet& set, Member& c);
    void releaseBackend(RoomMap<MemberPtr>::iterator b);
    void dropSlow(MemberSet& set, Member& c);

    // Times the event it lives in, when the hub is timed.
    class EventTimer {
      public:
        explicit EventTimer(Hub& h) : h_(h) {
            if (h_.timed_) start_ = std::chrono::steady_clock::now();
        }
        ~EventTimer() {
            if (h_.timed_) h_.stats_.events.observe(std::chrono::steady_clock::now() - start_);
        }

      private:
        Hub& h_;
        std::chrono::steady_clock::time_point start_{};
    };

    Serial serial_;  // the hub lock: every event runs inside it

    FanOut fanout_;
    RoomDirectory& directory_;
    Broker* broker_;
    bool closeDropped_ = false;

    RoomMap<MemberSet> rooms;
    RoomMap<MemberPtr> backend;
    // Registrations waiting for the directory's answer, with their hand-offs.
    std::unordered_map<Member*, Later> awaiting_;
    // What the event relays: a message's payload (`messages` 0), or a run a
    // reader sealed (see Message).
    struct Piece {
        Payload* p;
        std::uint32_t messages = 0;
        const std::uint32_t* ends = nullptr;
        std::uint64_t payloadBytes = 0;
    };
    std::vector<Piece> relay_;
    std::size_t relayMessages_ = 0;  // messages in relay_
    // The same as frame runs (sealRuns), with their payloads' bytes, where each
    // message ends in its run and the buffers the runs were copied into.
    std::vector<FrameRun> runs_;
    std::vector<std::uint64_t> runBytes_;
    std::vector<std::uint32_t> ends_;
    std::vector<PayloadRef> sealed_;
    HubStats stats_;      // the hub's counts, written by its events
    bool timed_ = false;  // set once before any event
};

inline asio::awaitable<void> Hub::unregister(const MemberPtr& c) {
    return handOff([this, c](HandOff&) { onUnregister(c); }, asio::use_awaitable);
}

// The hub of the server's I/O threads, with what stands behind it (none: one node).
std::unique_ptr<Hub> NewHub(IoPool& io, RoomDirectory* directory = nullptr,
                            Broker* broker = nullptr);

}  // namespace quelvant
