#pragma once
// Runs a body in each of several child processes at once and collects their exit codes.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace palvenor::test {

// Each child runs body(i) and ends with its answer as exit code; -1 when a child ended otherwise.
inline std::vector<int> run_forked(int count, std::function<int(int)> const& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(body(i));
        pids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

}  // namespace palvenor::test
