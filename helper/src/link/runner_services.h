#pragma once
// The real operations behind the runners' services, and the entry points of the process's own
// forms that run with them: the `run` command, the runner set of the tray app and the service's worker.
#include <filesystem>
#include <optional>
#include <string>

#include "helper/src/home/channel.h"
#include "helper/src/link/interrupt.h"
#include "helper/src/link/run_command.h"

namespace palvenor::helper {

// The apps-and-actions subsystem's operations.
RunnerServices real_runner_services();

// run_command with the real services and the house periods.
int run_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);

// A runner set with the real services and the house periods.
std::unique_ptr<RunnerSet> new_run_context(std::filesystem::path home, ServeMode serve_mode,
                                           std::optional<std::filesystem::path> only);

// Runs the `run` command for every paired workspace of `home` with the real services and the rest of
// `options` (periods, interrupt handling); when it returns, sends Finished with its code.
void service_worker(Sender<ServiceEvent> events, std::filesystem::path const& home,
                    RunCommandOptions options);

}  // namespace palvenor::helper
