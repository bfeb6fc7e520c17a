// The `run` command with shortened periods, for tests that end it from outside: run-driver HOME
// [WORKSPACE]. Its exit code is the command's.
#include <optional>
#include <string>

#include "helper/src/link/run_command.h"
#include "test_support/runner_options.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    palvenor::helper::RunCommandOptions options;
    options.set.runner = palvenor::test::fast_runner_options();
    options.set.restart_failed = std::chrono::milliseconds(300);
    options.pass = std::chrono::milliseconds(30);
    std::optional<std::string> workspace;
    if (argc > 2) workspace = argv[2];
    return palvenor::helper::run_command(argv[1], workspace, options);
}
