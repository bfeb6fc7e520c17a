#pragma once
// The lifecycle commands of the command line, each in its own source file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "helper/src/cli/cli.h"
#include "helper/src/link/pairing.h"

namespace palvenor::helper {

// `pair`: asks for a pairing, shows the code, waits for the approval (`wait`'s periods; tests shorten
// them), then runs (unless --no-run). Ctrl-C during the wait ends it with 130, the pairing pending.
int pair_command(std::filesystem::path const& home, Command::Pair const& pair, PairingTimings const& wait = {});
// `run`: the runners until they end (3, 4 ...) or Ctrl-C (130).
int run_cli_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
// `unpair`.
int unpair_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
// `update` and `update --check`.
int update_command(std::filesystem::path const& home, bool check);
// `service run`, after PALVENOR_HELPER_SERVICE and the quiet log are in place.
int service_run_command();

}  // namespace palvenor::helper
