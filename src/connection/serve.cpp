// serveWebSocket, the reader (readPump for the handshake, then relay) and the
// teardown, on the connection's I/O thread. The writer is WsConn::writePump,
// run on the same thread whenever the send queue or the layer has frames for it.
#include "connection/serve.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "connection/client.hpp"
#include "connection/close_reasons.hpp"
#include "connection/handshake.hpp"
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
asio::awaitable<void> teardown(ClientPtr c, Hub& hub) {
    const MemberPtr m = c;  // named: see Hub's hand-offs
    co_await hub.unregister(m);
    const bool ok = co_await c->conn.close(ws::kNormalClosure, ws::kReasonDisconnected);
    if (!ok) logLine("[", c->ip, "] Error closing connection");
    c->conn.cancel();
}

// The reader has ended: the teardown, on a task of its own.
void startTeardown(const ClientPtr& c, Hub& hub) {
    asio::co_spawn(c->conn.executor(), teardown(c, hub), LogTaskException{});
}

// A read failed while relaying: log it, then the teardown.
void endRelay(const ClientPtr& c, Hub& hub, const std::string& error) {
    logLine("[", c->ip, "] Read message error: ", error);
    startTeardown(c, hub);
}

// The reader once the connection is registered. Driven by completions, not a
// coroutine: an idle connection then holds no coroutine frames, only its
// Client and one pending wait for readability.
void relay(const ClientPtr& c, Hub& hub) {
    WsConn& conn = c->conn;
    conn.newTurn();  // entered only from a completion: a turn of its own
    ReadResult r;
    // Bounded, so that a peer that never stops sending cannot hold the thread.
    for (int round = 0; round < kReadsPerTurn; ++round) {
        if (c->readFailure) {
            endRelay(c, hub, *c->readFailure);
            return;
        }
        if (!conn.tryRead(r)) {
            conn.receiveThen([c, &hub] { relay(c, hub); });
            return;
        }
        if (!r.ok) {
            endRelay(c, hub, r.error);
            return;
        }
        if (!c->isBackend) continue;  // a client's messages are read and dropped
        // Everything one read brought in goes over in one hand-off, in order.
        do {
            // The frame header is written once; every member shares these bytes.
            r.payload->sealFrame(ws::kBinary);
            c->batch.push_back(Message{c->roomID, std::move(r.payload), c.get()});
        } while (c->batch.size() < kMaxBatch && conn.readBuffered(r) && r.ok);
        if (!r.ok) c->readFailure = std::move(r.error);
        hub.broadcast(c->batch, asio::bind_executor(conn.executor(), [c, &hub] {
                          c->batch.clear();
                          relay(c, hub);
                      }));
        return;
    }
    asio::post(conn.executor(), [c, &hub] { relay(c, hub); });
}

// A room id over limits.maxRoomIdBytes: refused before the hub sees it, and on
// the wire as the hub refuses a second backend (the close frame, then the
// acknowledgement's write fails), the connection cut off from every room.
// True when refused: the reader then goes on as after a refusal by the hub.
bool roomIdTooLong(const ClientPtr& c, const InitPayload& init, Services& svc) {
    if (!svc.limits || svc.limits->config.maxRoomIdBytes == 0) return false;
    const std::size_t n = init.RoomID.size();
    if (n <= svc.limits->config.maxRoomIdBytes) return false;
    logLine("[", c->ip, "] Room id too long (", std::to_string(n), " bytes)");
    c->isBackend = init.IsBackend;
    c->conn.keepPayloads(c->isBackend);
    c->refused = true;  // the room id stays empty: cut off from every room
    c->requestClose(ws::kPolicyViolation, ws::kReasonRoomIdTooLong);
    // Behind the close, as the hub's completion would come.
    asio::post(c->conn.executor(), [c, &hub = svc.hub] {
        c->conn.writeAck(kAck);
        relay(c, hub);
    });
    return true;
}

// The handshake: the first message, its decoding, the registration and the
// acknowledgement, then the relay. Driven by completions like the relay: a
// coroutine frame per connection for these few steps cost more than the steps.
void readPump(const ClientPtr& c, Services& svc) {
    Hub& hub = svc.hub;
    WsConn& conn = c->conn;
    conn.newTurn();
    ReadResult r;
    if (!conn.tryRead(r)) {
        conn.receiveThen([c, &svc] { readPump(c, svc); });
        return;
    }
    conn.handshakeRead();
    if (!r.ok) {
        logLine("[", c->ip, "] Read handshake error: ", r.error);
        startTeardown(c, hub);
        return;
    }
    const std::string_view raw = r.payload->view();
    logLine("[", c->ip, "] Received Handshake Raw: ", Escaped{raw});
    InitPayload init;
    if (auto err = decodeInitPayload(raw, init)) {
        logLine("[", c->ip, "] Handshake JSON parse error: ", *err);
        startTeardown(c, hub);
        return;
    }
    if (roomIdTooLong(c, init, svc)) return;
    r.payload.reset();
    c->roomID = std::move(init.RoomID);
    c->isBackend = init.IsBackend;
    conn.keepPayloads(c->isBackend);  // a client's messages are only counted

    // Resumes once the hub has decided; roomID is stable from here on.
    hub.register_(c, asio::bind_executor(conn.executor(), [c, &hub] {
                      c->conn.writeAck(kAck);
                      relay(c, hub);  // from here on the connection lives in its completions
                  }));
}

}  // namespace

void serveWebSocket(Services& svc, Socket socket, std::string initial, std::string ip,
                    std::size_t io, Arrival arrival) {
    const Timeouts& timeouts = svc.limits ? svc.limits->timeouts : kDefaultTimeouts;
    auto c = std::make_shared<Client>(std::move(socket), std::move(initial), std::move(ip), io,
                                      timeouts);
    if (svc.limits) {
        c->slot = std::move(arrival.slot);
        c->conn.startDeadlines(arrival.at);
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
