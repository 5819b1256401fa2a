// What every connection of this node shares beyond its own socket: the hub and
// the node's settings. Made once at start-up by main and alive until the
// process ends, so connections hold it by reference.
#pragma once

#include "config.hpp"

namespace quelvant {

class Hub;
struct Limits;

struct Services {
    Hub& hub;
    const Config& config;
    Limits* limits = nullptr;  // "limits" in config.json; null when absent
};

}  // namespace quelvant
