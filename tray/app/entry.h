#pragma once
// The tray app's start and end: its shared state, the hidden start, the shell's hooks, and the exit
// that stops the helper's work.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tray/app/options.h"
#include "tray/core/state.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr int kStartFailedExitCode = 101;

// Makes the home (failures ignored), opens the log, moves an old single-workspace home into its
// workspace folder and makes the runner set of every paired workspace; the state keeps `options`.
std::unique_ptr<AppState> app_state_new(std::filesystem::path const& home, AppOptions options = {});
// Whether at least one workspace is paired.
bool has_pairings(AppState const& state);
// The tray app for a start whose words are no command line, with `options`: answers the process exit
// code.
int app_main(std::vector<std::string> const& words, DesktopShell& shell, AppOptions options = default_app_options());
// A start of the tray app that cannot go ahead: says "could not start Palvenor Helper: {text}" on
// standard error and answers the exit code, kStartFailedExitCode.
int start_failed(Error const& error);
// The app's end: runners stopped, running actions killed, agents supervisors stopped, agent locks gone.
void on_app_exit(App& app);

}  // namespace palvenor::tray
