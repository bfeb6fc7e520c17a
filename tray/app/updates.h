#pragma once
// Updates from the tray app: a check on a thread of its own, a restart into a newer version at a
// person's request, and the automatic start of a newer version while the window is hidden and
// nothing runs.
#include <filesystem>
#include <functional>

#include "tray/shell/shell.h"

namespace palvenor::tray {

// Where the update operations look; tests put stand-ins in their place.
struct UpdateSteps {
    std::function<std::optional<std::filesystem::path>()> program;
    std::function<std::optional<std::filesystem::path>(std::filesystem::path const&)> installed_folder;
    std::function<bool(std::filesystem::path const&)> newer_build_ready;
    std::function<bool()> anything_running;
    // Starts the program with the words once this process has ended; the system's text on a failure.
    std::function<std::expected<void, Error>(std::filesystem::path const&, std::vector<std::string> const&)> relaunch;
};
UpdateSteps real_update_steps();
void set_update_steps(UpdateSteps steps);

// Starts one update check of every paired workspace on a plain thread; returns at once.
void update_check(App& app);
// A person's request: the newer version in place starts (or waits for what runs) and the app ends 0.
void restart_to_update(App& app);
// The tray thread's pass: a newer version in place starts with "--hidden" when the window is hidden
// before and after the quiet period and nothing ran in it.
void launch_newer_version(App& app);
// The page's update commands: update_check and restart_to_update.
AppHooks update_hooks();

}  // namespace palvenor::tray
