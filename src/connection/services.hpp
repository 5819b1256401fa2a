// What every connection of this node shares beyond its own socket: the hub and
// the node's settings. Made once at start-up by main and alive until the
// process ends, so connections hold it by reference.
#pragma once

#include "config.hpp"

namespace quelvant {

class Hub;
class ConnRegistry;

struct Services {
    Hub& hub;
    const Config& config;
    ConnRegistry* conns = nullptr;  // with "shutdown": the connections the drain closes
};

}  // namespace quelvant
