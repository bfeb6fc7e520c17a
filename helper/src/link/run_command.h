#pragma once
// The command line's `run` command: the runners of the chosen or of every paired workspace through
// one runner set, in this process, until they have ended (outside the service) or for ever (under it).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "helper/src/link/runner_set.h"

namespace palvenor::helper {

struct RunCommandOptions {
    RunnerSetOptions set{};
    std::chrono::milliseconds pass{3'000};     // between passes of the runner set
    bool interrupt_handler = true;             // take console interrupts (Ctrl-C ends with 130)
};

// The process exit code: 0, 1, 3 or 4 by how the runners ended, 2 when the choice fails or nothing
// is paired (outside the service).
int run_command(std::filesystem::path const& home, std::optional<std::string> const& workspace,
                RunCommandOptions const& options);

}  // namespace palvenor::helper
