#pragma once
// The lifecycle commands of the command line, each in its own source file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "helper/src/cli/cli.h"

namespace palvenor::helper {

// Periods of `pair`'s wait for the approval; tests shorten them.
struct PairWait {
    std::chrono::milliseconds poll{2'000};      // between two looks at the pending pairing
    std::chrono::milliseconds deadline{660'000};  // from when the code is shown; it has expired by then
};

// `pair`: asks for a pairing, shows the code, waits for the approval, then runs (unless --no-run).
int pair_command(std::filesystem::path const& home, Command::Pair const& pair, PairWait const& wait = {});
// `run`: the runners until they end (3, 4 ...) or Ctrl-C (130).
int run_cli_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
// `unpair`.
int unpair_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
// `update` and `update --check`.
int update_command(std::filesystem::path const& home, bool check);
// `service run`, after PALVENOR_HELPER_SERVICE and the quiet log are in place.
int service_run_command();

}  // namespace palvenor::helper
