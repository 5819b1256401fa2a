// Start-up, in order: banner, configuration, hub, I/O threads, start line,
// then the listener on this thread until it fails.
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "banner.hpp"
#include "cluster/node.hpp"
#include "config.hpp"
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

// A node asked to cluster never runs alone: Redis within 5 s, or the fatal line.
void connectCluster(quelvant::cluster::Node& node, quelvant::Hub& hub,
                    const quelvant::ClusterConfig& c) {
    using namespace quelvant;
    std::string redis =
        c.redisHost.find(':') == std::string::npos ? c.redisHost : "[" + c.redisHost + "]";
    redis += ":";
    redis += std::to_string(c.redisPort);
    node.attach(hub);
    std::optional<std::string> configError;
    if (auto err = node.connect(std::chrono::seconds(5), configError)) {
        logFatal("Cluster: cannot reach " + redis + ": " + *err);
    }
    if (configError) logFatal("Failed to parse config file: " + *configError);
    logLine("Cluster: connected to ", redis, " as node ", Escaped{c.nodeId});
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
    // Cluster mode: this node's directory and broker, on the first I/O thread.
    std::unique_ptr<cluster::Node> node;
    if (config.cluster) node = std::make_unique<cluster::Node>(*config.cluster, io.context(0));
    auto hub = NewHub(io, node.get(), node.get());
    // The hub threads, before any connection: two, so that while one writes the
    // log lines of the event it ran, the other takes the hub's queue.
    for (int i = 0; i < 2; ++i) std::thread([&h = *hub] { h.Run(); }).detach();
    io.start();
    if (node) connectCluster(*node, *hub, *config.cluster);

    std::string addr = ":";  // appended: GCC 12 warns falsely on the concatenation here
    addr += std::to_string(config.Port);
    logLine("WebSocket relay server started on ", addr);
    Services services{*hub, config};
    logFatal(listenAndServe(addr, services, io));
}
