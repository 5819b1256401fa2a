// serveWebSocket, the reader (readPump for the handshake, then relay) and the
// teardown, on the connection's I/O thread. The writer is WsConn::writePump,
// run on the same thread whenever the send queue or the layer has frames for it.
#include "connection/serve.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/jwt.hpp"
#include "connection/client.hpp"
#include "connection/close_reasons.hpp"
#include "connection/handshake.hpp"
#include "connection/registry.hpp"
#include "counters.hpp"
#include "hub/hub.hpp"
#include "log.hpp"

namespace quelvant {

namespace {

constexpr std::string_view kAck = R"({"status":"ok"})";
// Messages of one hand-off at most: bounds the hub's time on one event.
constexpr std::size_t kMaxBatch = 128;
// Messages a reader handles before it lets the thread serve others.
constexpr int kReadsPerTurn = 64;

// Hands the client back to the hub, closes the connection, then cancels it
// (which ends the writer and the transport).
asio::awaitable<void> teardown(ClientPtr c, Services& svc) {
    const MemberPtr m = c;  // named: see Hub's hand-offs
    co_await svc.hub.unregister(m);
    const bool ok = co_await c->conn.close(ws::kNormalClosure, ws::kReasonDisconnected);
    if (!ok) logLine("[", c->ip, "] Error closing connection");
    c->conn.cancel();
    if (svc.conns) svc.conns->remove(c->ioIndex, *c);
}

// The reader has ended: the teardown, on a task of its own.
void startTeardown(const ClientPtr& c, Services& svc) {
    asio::co_spawn(c->conn.executor(), teardown(c, svc), LogTaskException{});
}

// A read failed while relaying: log it, then the teardown.
void endRelay(const ClientPtr& c, Services& svc, const std::string& error) {
    logLine("[", c->ip, "] Read message error: ", error);
    startTeardown(c, svc);
}

void relay(const ClientPtr& c, Services& svc);
void readPump(const ClientPtr& c, Services& svc);

// What the reader's wait resumes: a function and the services, no closure.
void resumeRelay(std::shared_ptr<ConnOwner> o, void* svc) {
    relay(std::static_pointer_cast<Client>(std::move(o)), *static_cast<Services*>(svc));
}
void resumeReadPump(std::shared_ptr<ConnOwner> o, void* svc) {
    readPump(std::static_pointer_cast<Client>(std::move(o)), *static_cast<Services*>(svc));
}

// The reader once the connection is registered. Driven by completions, not a
// coroutine: an idle connection then holds no coroutine frames, only its
// Client, waiting in the poller's set.
void relay(const ClientPtr& c, Services& svc) {
    WsConn& conn = c->conn;
    conn.newTurn();  // entered only from a completion: a turn of its own
    ReadResult r;
    // Bounded, so that a peer that never stops sending cannot hold the thread.
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (c->relaying && c->relaying->failure) {
            endRelay(c, svc, *c->relaying->failure);
            return;
        }
        if (!conn.tryRead(r)) {
            conn.receiveThen(resumeRelay, &svc);
            return;
        }
        if (!r.ok) {
            endRelay(c, svc, r.error);
            return;
        }
        if (!c->isBackend) continue;  // a client's messages are read and dropped
        // Everything one read brought in goes over in one hand-off, in order.
        if (!c->relaying) c->relaying = std::make_unique<Client::Relaying>();
        std::vector<Message>& batch = c->relaying->batch;
        std::size_t messages = 0;  // in the batch: a sealed run holds many
        const auto add = [&batch, &c, &messages](PayloadRef&& p) {
            // The frame header is written once; every member shares these bytes.
            p->sealFrame(ws::kBinary);
            batch.push_back(Message{c->roomID, std::move(p), c.get()});
            ++messages;
        };
        // The frames that follow are decoded straight into runs, as the hub seals
        // them, a small message just read taken in as the first: no payload each
        // and no copy in the hub.
        const auto addRuns = [&] {
            ws::SealedRun run;
            while (messages < kMaxBatch) {
                Message* last = batch.empty() ? nullptr : &batch.back();
                const Payload* lead = last && last->messages == 0 &&
                                              last->Data->size() <= ws::FrameReader::kRunFrameMax
                                          ? last->Data.get()
                                          : nullptr;
                if (!conn.takeRun(kMaxBatch - messages + (lead ? 1 : 0), ws::kBinary, lead, run))
                    return;
                if (lead) {
                    batch.pop_back();
                    --messages;
                }
                messages += run.messages;
                batch.push_back(Message{c->roomID, std::move(run.buf), c.get(), run.messages,
                                        run.ends, run.payloadBytes});
            }
        };
        // A read that filled the buffer left more in the socket: reading it now
        // fills the batch, so that each member's writer sends it in one call.
        do {
            add(std::move(r.payload));
            if (messages < kMaxBatch) {
                addRuns();
            }
        } while (messages < kMaxBatch && (conn.readBuffered(r) || conn.tryRead(r)) && r.ok);
        if (!r.ok) c->relaying->failure = std::move(r.error);
        svc.hub.broadcast(batch, asio::bind_executor(conn.executor(), [c, &svc] {
                              c->relaying->batch.clear();
                              relay(c, svc);
                          }));
        return;
    }
    asio::post(conn.executor(), [c, &svc] { relay(c, svc); });
}

// Cuts a connection off before the hub has seen it, as the hub cuts off a refused second
// backend for a room: close `reason` with 1008 first and alone, the acknowledgement never
// written, its messages read and held back from every room, its end unnoticed by the hub. The
// caller has logged why.
void refuseHandshake(const ClientPtr& c, Services& svc, std::string_view reason) {
    c->roomID.clear();
    // Hub-owned once handed over; nothing has been yet, and every later hand-off carries it.
    c->refused = true;
    c->requestClose(ws::kPolicyViolation, reason);
    // Behind the close, as the hub's completion of a refused registration: the close has begun
    // when the acknowledgement comes, so it is not written.
    asio::post(c->conn.executor(), [c, &svc] {
        c->conn.writeAck(kAck);
        relay(c, svc);
    });
}

// With "auth": whether the handshake's token admits the connection to its room in its role.
// Refuses the connection when not. A client needs a token only with "clients": true.
bool tokenAdmits(const ClientPtr& c, Services& svc, std::string_view token) {
    const AuthConfig& cfg = *svc.config.auth;
    if (!c->isBackend && !cfg.clients) return true;
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auth::Verdict v = auth::verify(*svc.jwt, token, c->roomID,
                                         c->isBackend ? auth::Role::Backend : auth::Role::Client,
                                         now, cfg.leeway.count());
    if (v.ok) return true;
    logLine("[", c->ip, "] Unauthorized: ", v.reason);
    ThreadCounters::count(Refusal::Unauthorized);
    refuseHandshake(c, svc, ws::kReasonUnauthorized);
    return false;
}

// A room id over limits.maxRoomIdBytes: refused before the hub sees it. True
// when refused.
bool roomIdTooLong(const ClientPtr& c, Services& svc) {
    if (!svc.limits || svc.limits->config.maxRoomIdBytes == 0) return false;
    const std::size_t n = c->roomID.size();
    if (n <= svc.limits->config.maxRoomIdBytes) return false;
    logLine("[", c->ip, "] Room id too long (", std::to_string(n), " bytes)");
    ThreadCounters::count(Refusal::RoomIdBytes);
    refuseHandshake(c, svc, ws::kReasonRoomIdTooLong);
    return true;
}

// The handshake: the first message, its decoding, the registration and the
// acknowledgement, then the relay. Driven by completions like the relay: a
// coroutine frame per connection for these few steps cost more than the steps.
void readPump(const ClientPtr& c, Services& svc) {
    WsConn& conn = c->conn;
    conn.newTurn();
    ReadResult r;
    if (!conn.tryRead(r)) {
        conn.receiveThen(resumeReadPump, &svc);
        return;
    }
    conn.handshakeRead();
    if (!r.ok) {
        logLine("[", c->ip, "] Read handshake error: ", r.error);
        startTeardown(c, svc);
        return;
    }
    // The handshake's line and the hub's answer to the registration go out in one
    // write when the hub decides at once (its turn is this deferral's).
    LogDeferral lines(LogDeferral::Order::None);
    const std::string_view raw = r.payload->view();
    const bool tokens = svc.jwt != nullptr;
    {
        // A token is a credential: with tokens configured, the log shows none.
        const auto redacted = tokens ? redactTokens(raw) : std::nullopt;
        // A cut line names the length received, as without tokens.
        logLine("[", c->ip,
                "] Received Handshake Raw: ", Escaped{redacted ? *redacted : raw, raw.size()});
    }
    InitPayload init;
    if (auto err = decodeInitPayload(raw, init, tokens)) {
        logLine("[", c->ip, "] Handshake JSON parse error: ", *err);
        startTeardown(c, svc);
        return;
    }
    r.payload.reset();
    c->roomID = std::move(init.RoomID);
    c->isBackend = init.IsBackend;
    conn.keepPayloads(c->isBackend);  // a client's messages are only counted
    // Refusals before the hub sees the registration, the room id's length first.
    if (roomIdTooLong(c, svc)) return;
    if (tokens && !tokenAdmits(c, svc, init.Token)) return;

    // Resumes once the hub has decided; roomID is stable from here on.
    svc.hub.register_(c, asio::bind_executor(conn.executor(), [c, &svc] {
                          c->conn.writeAck(kAck);
                          relay(c, svc);  // from here on the connection lives in its completions
                      }));
}

}  // namespace

void serveWebSocket(Services& svc, Socket socket, std::string initial, std::string ip,
                    std::size_t io, Arrival arrival) {
    Poller& poller = asio::use_service<Poller>(socket.get_executor().context());
    boost::system::error_code ec;
    const int fd = socket.release(ec);  // out of Asio's reactor, still open
    if (ec) return;                     // the socket closes with it
    serveWebSocket(svc, poller, fd, false, std::move(initial), std::move(ip), io,
                   std::move(arrival));
}

void serveWebSocket(Services& svc, Poller& poller, int fd, bool inPoller, std::string initial,
                    std::string ip, std::size_t io, Arrival arrival) {
    const Timeouts& timeouts = svc.limits ? svc.limits->timeouts : kDefaultTimeouts;
    auto c = std::make_shared<Client>(poller, fd, std::move(initial), std::move(ip), io, timeouts);
    c->conn.attach(inPoller);
    if (svc.limits) {
        if (arrival.slot.held()) c->slot = std::make_unique<ConnSlot>(std::move(arrival.slot));
        c->conn.startDeadlines(arrival.at);
    }
    if (svc.conns) {
        svc.conns->add(io, *c);
        // Upgraded once the drain has begun: closed at once, so that one upgraded
        // after its thread's list went to the drain is not left open. (One upgraded
        // just before that is closed by the drain too: its later close fails, as any
        // later close does.)
        if (svc.conns->closing()) c->conn.hubClose(ws::kGoingAway, ws::kReasonGoingAway);
    }
    readPump(c, svc);
}

std::string peerAddress(const tcp::endpoint& peer) {
    auto addr = peer.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string out;
    if (addr.is_v6()) out += '[';
    out += addr.to_string();
    if (addr.is_v6()) out += ']';
    out += ':';
    out += std::to_string(peer.port());
    return out;
}

}  // namespace quelvant
