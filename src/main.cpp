// Start-up, in order: banner, configuration, hub, I/O threads, start line,
// then the listener on this thread until it fails.
#include <thread>

#include "banner.hpp"
#include "config.hpp"
#include "hub/hub.hpp"
#include "io_pool.hpp"
#include "leak_check.hpp"
#include "listener.hpp"
#include "log.hpp"

int main() {
    using namespace quelvant;
    ShowFiglet("Quelvant");
    const Config config = LoadConfig("config.json");
    startLeakCheckOnSignal();  // sanitizer builds only; before any other thread

    IoPool io(std::max(1u, std::thread::hardware_concurrency()));
    auto hub = NewHub(io);
    std::thread([&h = *hub] { h.Run(); }).detach();  // the hub thread, before any connection
    io.start();

    const std::string addr = ":" + std::to_string(config.Port);
    logLine("WebSocket relay server started on ", addr);
    logFatal(listenAndServe(addr, *hub, io));
}
