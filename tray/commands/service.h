#pragma once
// Setting the background service up and taking it down from the window: this program runs once more
// with administrator rights (through pkexec, which asks for them) as "--managed --home {home} service
// install" (or "uninstall"), and the app's own runners are brought into line afterwards.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tray/core/page_command.h"
#include "tray/core/periods.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kElevationProgram[] = "pkexec";

// Runs this program elevated with `args` (an argument list, never a command string) and judges the
// end: exit 126 (the prompt dismissed) "Cancelled.", 0 success, else the trimmed standard error, else
// the trimmed standard output.
std::expected<void, Error> run_elevated(std::vector<std::string> const& args, ElevationLimits limits = {});
std::expected<void, Error> service_install_elevated(std::filesystem::path const& home, ElevationLimits limits = {});
std::expected<void, Error> service_remove_elevated(std::filesystem::path const& home, ElevationLimits limits = {});
// Why the program cannot be set up from where it runs; none on this platform.
std::optional<std::string> app_in_unmovable_place();

Task<PageAnswer> install_service_command(App& app, PageArgs args);
Task<PageAnswer> remove_service_command(App& app, PageArgs args);

}  // namespace palvenor::tray
