// Start-up, in order: banner, configuration, hub, I/O threads, start line,
// then the listener on this thread until it fails.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "auth/jwt.hpp"
#include "banner.hpp"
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

}  // namespace

int main() {
    using namespace quelvant;
    std::set_terminate(fatalOnUncaught);
    ShowFiglet("Quelvant");
    const Config config = LoadConfig("config.json");
    const std::optional<auth::JwtKey> jwtKey = makeJwtKey(config);
    startLeakCheckOnSignal();  // sanitizer builds only; before any other thread
    startMemoryTrim();

    IoPool io(std::max(1u, std::thread::hardware_concurrency()));
    auto hub = NewHub(io);
    // The hub threads, before any connection: two, so that while one writes the
    // log lines of the event it ran, the other takes the hub's queue.
    for (int i = 0; i < 2; ++i) std::thread([&h = *hub] { h.Run(); }).detach();
    io.start();

    std::string addr = ":";  // appended: GCC 12 warns falsely on the concatenation here
    addr += std::to_string(config.Port);
    logLine("WebSocket relay server started on ", addr);
    Services services{*hub, config};
    if (jwtKey) services.jwt = &*jwtKey;
    logFatal(listenAndServe(addr, services, io));
}
