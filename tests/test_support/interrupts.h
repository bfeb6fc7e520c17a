#pragma once
// Interrupting the built helper as the system does: the library of tests/preload/early_thread.c
// preloaded, so that the process has a thread started before its main with the interrupt signals
// unblocked (as a desktop library starts one); the signal sent to the process or to that thread alone;
// and the first moment a signal can be taken, when the process's handler for it is in place.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace palvenor::test {

inline std::filesystem::path early_thread_library() {
    return std::filesystem::path(PALVENOR_BINARY_DIR) / "tests/preload/early-thread.so";
}

// The environment entries that preload the early thread.
inline std::vector<std::pair<std::string, std::string>> early_thread_env() {
    return {{"LD_PRELOAD", early_thread_library().string()}};
}

// Who the signal goes to: the process (the system picks the thread) or only its early thread.
enum class SignalTo { Process, EarlyThread };

inline char const* to_text(SignalTo to) { return to == SignalTo::Process ? "the process" : "the early thread"; }

// The id of `pid`'s thread named `name`, if there is one.
inline std::optional<pid_t> thread_named(pid_t pid, std::string const& name) {
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return std::nullopt;
}

// Sends `sig`; false when it could not be sent.
inline bool send_signal(pid_t pid, int sig, SignalTo to) {
    if (to == SignalTo::Process) return ::kill(pid, sig) == 0;
    auto const thread = thread_named(pid, "early-thread");
    return thread && ::syscall(SYS_tgkill, pid, *thread, sig) == 0;
}

// Whether `pid` has a handler for `sig` (its status line "SigCgt"); waits up to `limit`. No program
// can take a signal before this: until then the default action applies.
inline bool wait_until_caught(pid_t pid, int sig, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    auto const bit = std::uint64_t{1} << (sig - 1);
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));   // polls another process's state
    }
}

// The processes below `pid` now (its children, theirs, ...).
inline std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            out.push_back(child);
            auto const below = descendants(child);
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    return out;
}

}  // namespace palvenor::test
