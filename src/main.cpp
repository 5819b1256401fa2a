// Start-up, in order: banner, configuration, hub, I/O threads, start line,
// then the listener on this thread until it fails.
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "banner.hpp"
#include "config.hpp"
#include "connection/limits.hpp"
#include "hub/hub.hpp"
#include "io_pool.hpp"
#include "leak_check.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "memory_trim.hpp"

namespace {

// An exception that nothing catches (no descriptors left for the I/O threads at
// start-up, say) ends the process with a fatal line instead of an abort.
[[noreturn]] void fatalOnUncaught() {
    std::optional<std::string> what;
    if (auto e = std::current_exception()) what = quelvant::exceptionText(e);
    quelvant::logFatal(what ? *what : "internal error: uncaught exception");
}

}  // namespace

int main() {
    using namespace quelvant;
    std::set_terminate(fatalOnUncaught);
    ShowFiglet("Quelvant");
    const Config config = LoadConfig("config.json");
    startLeakCheckOnSignal();  // sanitizer builds only; before any other thread
    startMemoryTrim();

    IoPool io(std::max(1u, std::thread::hardware_concurrency()));
    auto hub = NewHub(io);
    std::optional<Limits> limits;
    if (config.limits) {
        limits.emplace(*config.limits);
        hub->closeDroppedMembers(config.limits->closeDroppedMembers);
    }
    // The hub threads, before any connection: two, so that while one writes the
    // log lines of the event it ran, the other takes the hub's queue.
    for (int i = 0; i < 2; ++i) std::thread([&h = *hub] { h.Run(); }).detach();
    io.start();

    std::string addr = ":";  // appended: GCC 12 warns falsely on the concatenation here
    addr += std::to_string(config.Port);
    logLine("WebSocket relay server started on ", addr);
    Services services{*hub, config, limits ? &*limits : nullptr};
    logFatal(listenAndServe(addr, services, io));
}
