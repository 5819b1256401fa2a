// What the load generator reads from /proc: the server process's CPU time used (utime +
// stime) and resident memory (VmRSS), both -1 when the pid is gone, and the kernel's
// ephemeral port range.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quelvant::bench {

// utime + stime of `pid` in seconds.
inline double proc_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');  // the command name may hold blanks and parentheses
    if (paren == std::string::npos) return -1;
    std::istringstream in(s.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15 (proc(5)).
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    long hz = sysconf(_SC_CLK_TCK);
    return double(utime + stime) / double(hz > 0 ? hz : 100);
}

// VmRSS of `pid` in KiB.
inline long proc_rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The kernel's ephemeral port range, which the load generator's threads share out among
// themselves.
inline void local_port_range(uint16_t& lo, uint16_t& hi) {
    unsigned a = 32768, b = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &a, &b) != 2) a = 32768, b = 60999;
        std::fclose(f);
    }
    lo = uint16_t(std::min(a, 65535u));
    hi = uint16_t(std::min(std::max(a, b), 65535u));
}

}  // namespace quelvant::bench
