#pragma once
// Whether a process is gone, for tests that check that nothing a child started outlives it.
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace palvenor::test {

// Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto const close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

}  // namespace palvenor::test
