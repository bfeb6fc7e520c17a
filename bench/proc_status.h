#pragma once
// What the benchmarks read of their own process: one "/proc/self/status" figure in KiB ("VmRSS:",
// "VmHWM:"), 0 when it is not there.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace palvenor::bench {

inline long status_kib(char const* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

}  // namespace palvenor::bench
