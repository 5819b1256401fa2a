#include "drain.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "connection/client.hpp"
#include "connection/close_reasons.hpp"
#include "connection/registry.hpp"
#include "io_pool.hpp"
#include "log.hpp"
#include "readiness.hpp"

namespace quelvant {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a close may take once its frame is queued: the wait for the peer's close frame.
constexpr auto kCloseWait = std::chrono::seconds(5);

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Every I/O thread's connections, each taken on its own thread: clients (and
// connections still in their handshake) first, backends last.
std::vector<ConnRegistry::Entry> takeAll(IoPool& io, ConnRegistry& conns) {
    std::vector<std::future<std::vector<ConnRegistry::Entry>>> parts;
    for (std::size_t t = 0; t < io.size(); ++t) {
        auto task = std::make_shared<std::packaged_task<std::vector<ConnRegistry::Entry>()>>(
            [&conns, t] { return conns.takeThread(t); });
        parts.push_back(task->get_future());
        asio::post(io.context(t), [task] { (*task)(); });
    }
    std::vector<ConnRegistry::Entry> clients, backends;
    for (auto& p : parts) {
        for (auto& e : p.get()) (e.backend ? backends : clients).push_back(std::move(e));
    }
    clients.insert(clients.end(), std::make_move_iterator(backends.begin()),
                   std::make_move_iterator(backends.end()));
    return clients;
}

void drain(Clock::time_point began, std::chrono::milliseconds span, IoPool& io,
           ConnRegistry& conns) {
    const std::vector<ConnRegistry::Entry> all = takeAll(io, conns);
    logLine("Shutting down: draining ", std::to_string(all.size()), " connections over ",
            std::to_string(span.count()), " ms");
    // The i-th close at i/n of the span: the last one leaves its close wait inside the bound.
    const std::size_t n = all.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_until(began + span * static_cast<long>(i) / static_cast<long>(n));
        if (auto c = all[i].client.lock()) c->conn.hubClose(ws::kGoingAway, ws::kReasonGoingAway);
    }
    conns.waitEmpty(began + span + kCloseWait);
    logLine("Shutdown complete");
    ::_exit(0);  // the other threads are mid-work: no destructor may run under them
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startDrain(std::chrono::milliseconds span, IoPool& io, ConnRegistry& conns,
                Readiness& readiness) {
    std::thread([span, &io, &conns, &readiness] {
        const sigset_t set = stopSignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        const auto began = Clock::now();
        readiness.set(Readiness::Draining);
        conns.beginClosing();  // the listener stops; nothing new is let in
        std::thread([began, span, &io, &conns] { drain(began, span, io, conns); }).detach();
        while (sigwait(&set, &sig) != 0) {
        }
        ::_exit(1);  // asked twice: no more waiting
    }).detach();
}

}  // namespace quelvant
