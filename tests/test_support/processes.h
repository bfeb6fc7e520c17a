#pragma once
// Watching processes a test started through the code under test, for tests that check that nothing
// a child started outlives it.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace palvenor::test {

// Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (std::exception const&) {
        return true;   // it went while its file was read (the read fails with "No such process")
    }
    auto const close = all.rfind(')');
    return !stat || close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z' ||
           all[close + 2] == 'X';
}

// Whether process `pid` has ended (as `process_gone` says); waits up to `limit`.
inline bool process_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace palvenor::test
