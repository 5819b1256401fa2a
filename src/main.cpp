// Start-up, in order: banner, configuration, hub, I/O threads, start line,
// the admin listener and the drain when configured, then the listener on this
// thread until it fails (or the drain stops it).
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "admin/server.hpp"
#include "auth/jwt.hpp"
#include "banner.hpp"
#include "cluster/node.hpp"
#include "config.hpp"
#include "connection/limits.hpp"
#include "connection/registry.hpp"
#include "counters.hpp"
#include "drain.hpp"
#include "hub/hub.hpp"
#include "io_pool.hpp"
#include "leak_check.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "memory_trim.hpp"
#include "readiness.hpp"

namespace {

// An exception that nothing catches (no descriptors left for the I/O threads at
// start-up, say) ends the process with a fatal line instead of an abort.
[[noreturn]] void fatalOnUncaught() {
    std::optional<std::string> what;
    if (auto e = std::current_exception()) what = quelvant::exceptionText(e);
    quelvant::logFatal(what ? *what : "internal error: uncaught exception");
}

// With "auth", the key every token is checked against, made once here: a key that cannot be
// made is a section that cannot be honoured, and the node does not start.
std::optional<quelvant::auth::JwtKey> makeJwtKey(const quelvant::Config& config) {
    using namespace quelvant;
    if (!config.auth) return std::nullopt;
    const AuthConfig& a = *config.auth;
    const bool hmac = a.algorithm == AuthConfig::Algorithm::HS256;
    const auth::Algorithm alg = hmac ? auth::Algorithm::HS256
                                : a.algorithm == AuthConfig::Algorithm::RS256
                                    ? auth::Algorithm::RS256
                                    : auth::Algorithm::ES256;
    auto made = auth::makeKey(alg, hmac ? a.secret : a.publicKeyFile);
    if (const auto* err = std::get_if<std::string>(&made)) {
        logFatal(std::string("Failed to parse config file: ") +
                 (hmac ? "auth.secret: " : "auth.publicKeyFile: ") + *err);
    }
    return std::get<auth::JwtKey>(std::move(made));
}

// A node asked to cluster never runs alone: Redis within 5 s, or the fatal line.
void connectCluster(quelvant::cluster::Node& node, quelvant::Hub& hub,
                    quelvant::Readiness& readiness, const quelvant::ClusterConfig& c) {
    using namespace quelvant;
    std::string redis =
        c.redisHost.find(':') == std::string::npos ? c.redisHost : "[" + c.redisHost + "]";
    redis += ":";
    redis += std::to_string(c.redisPort);
    node.attach(hub);
    node.reportTo(readiness);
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
    const std::optional<auth::JwtKey> jwtKey = makeJwtKey(config);
    if (config.shutdown)
        blockStopSignals();    // before any other thread: only the drain's takes them
    startLeakCheckOnSignal();  // sanitizer builds only; before any other thread
    startMemoryTrim();

    IoPool io(std::max(1u, std::thread::hardware_concurrency()));
    Readiness readiness;
    // Cluster mode: this node's directory and broker, on the first I/O thread.
    std::unique_ptr<cluster::Node> node;
    if (config.cluster) node = std::make_unique<cluster::Node>(*config.cluster, io.context(0));
    auto hub = NewHub(io, node.get(), node.get());
    std::optional<Limits> limits;
    if (config.limits) {
        limits.emplace(*config.limits);
        hub->closeDroppedMembers(config.limits->closeDroppedMembers);
    }
    // Counted only for the admin listener: each thread into its own block.
    std::unique_ptr<CounterRegistry> counters;
    if (config.admin) {
        counters = std::make_unique<CounterRegistry>();
        hub->timeEvents();
        ThreadCounters::setCurrent(&counters->add());  // this thread accepts
        for (std::size_t t = 0; t < io.size(); ++t) {
            // Runs first on each I/O thread once it starts.
            asio::post(io.context(t), [b = &counters->add()] { ThreadCounters::setCurrent(b); });
        }
    }
    // The hub threads, before any connection: two, so that while one writes the
    // log lines of the event it ran, the other takes the hub's queue.
    for (int i = 0; i < 2; ++i) std::thread([&h = *hub] { h.Run(); }).detach();
    io.start();
    if (node) connectCluster(*node, *hub, readiness, *config.cluster);

    std::string addr = ":";  // appended: GCC 12 warns falsely on the concatenation here
    addr += std::to_string(config.Port);
    logLine("WebSocket relay server started on ", addr);
    std::unique_ptr<admin::Server> adminServer;
    if (config.admin) {
        admin::Sources sources{*hub, *counters, readiness};
        if (node) sources.cluster = [&n = *node] { return n.counts(); };
        adminServer = std::make_unique<admin::Server>(*config.admin, std::move(sources));
        if (auto err = adminServer->listen()) logFatal(*err);
        logLine("Admin server started on ", adminServer->address());
        adminServer->start();
    }
    std::unique_ptr<ConnRegistry> conns;
    if (config.shutdown) {
        conns = std::make_unique<ConnRegistry>(io.size());
        startDrain(config.shutdown->drain, io, *conns, readiness);
    }
    Services services{*hub, config};
    if (limits) services.limits = &*limits;
    if (jwtKey) services.jwt = &*jwtKey;
    services.conns = conns.get();
    std::string error = listenAndServe(addr, services, io);
    if (conns && conns->closing()) {
        for (;;) ::pause();  // the drain ends the process
    }
    logFatal(error);
}
