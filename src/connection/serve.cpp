// serveWebSocket, readPump and the teardown, on the connection's I/O thread.
// The writer is WsConn::writePump, run on the same thread whenever the send
// queue or the layer has frames for it.
#include "connection/serve.hpp"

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

// Hands the client back to the hub, then closes the connection.
asio::awaitable<void> teardown(const ClientPtr& c, Hub& hub) {
    co_await hub.unregister(c);
    const bool ok = co_await c->conn.close(ws::kNormalClosure, ws::kReasonDisconnected);
    if (!ok) logLine("[" + c->ip + "] Error closing connection");
}

asio::awaitable<void> readPump(ClientPtr c, Hub& hub) {
    WsConn& conn = c->conn;
    ReadResult r = co_await conn.read();
    if (!r.ok) {
        logLine("[" + c->ip + "] Read handshake error: " + r.error);
        co_await teardown(c, hub);
        co_return;
    }
    const std::string_view raw = r.payload->view();
    logLine("[" + c->ip + "] Received Handshake Raw: " + escapeControl(raw));
    InitPayload init;
    if (auto err = decodeInitPayload(raw, init)) {
        logLine("[" + c->ip + "] Handshake JSON parse error: " + *err);
        co_await teardown(c, hub);
        co_return;
    }
    r.payload.reset();
    c->roomID = std::move(init.RoomID);
    c->isBackend = init.IsBackend;
    conn.keepPayloads(c->isBackend);  // a client's messages are only counted

    // Resumes once the hub has decided; roomID is stable from here on.
    co_await hub.register_(c);
    conn.writeAck(kAck);

    std::vector<Message> batch;
    for (;;) {
        r = co_await conn.read();
        if (!r.ok) break;
        if (!c->isBackend) continue;
        // Everything one read brought in goes over in one hand-off, in order.
        batch.clear();
        do {
            // The frame header is written once; every member shares these bytes.
            r.payload->sealFrame(ws::kBinary);
            batch.push_back(Message{c->roomID, std::move(r.payload), c.get()});
        } while (batch.size() < kMaxBatch && conn.readBuffered(r) && r.ok);
        co_await hub.broadcast(batch);
        batch.clear();
        if (!r.ok) break;
    }
    logLine("[" + c->ip + "] Read message error: " + r.error);
    co_await teardown(c, hub);
}

}  // namespace

asio::awaitable<void> serveWebSocket(Hub& hub, tcp::socket socket, std::string initial,
                                     std::string ip, std::size_t io) {
    auto c = std::make_shared<Client>(std::move(socket), std::move(initial), std::move(ip), io);
    co_await readPump(c, hub);
    c->conn.cancel();  // the connection context: ends the writer and the transport
}

std::string peerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    const std::string port = std::to_string(ep.port());
    return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
}

}  // namespace quelvant
