// What every connection of this node shares beyond its own socket: the hub and
// the node's settings. Made once at start-up by main and alive until the
// process ends, so connections hold it by reference.
#pragma once

#include "auth/jwt.hpp"
#include "config.hpp"

namespace quelvant {

class Hub;
class ConnRegistry;
struct Limits;

struct Services {
    Hub& hub;
    const Config& config;
    const auth::JwtKey* jwt = nullptr;  // with "auth": the key every token is checked against
    ConnRegistry* conns = nullptr;      // with "shutdown": the connections the drain closes
    Limits* limits = nullptr;           // "limits" in config.json; null when absent
};

}  // namespace quelvant
