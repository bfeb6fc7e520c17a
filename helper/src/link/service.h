#pragma once
// The computer-wide service of the helper. On Linux it is the systemd unit "palvenor-helper.service",
// written into the unit folder and driven through `systemctl`: installing, removing and querying it,
// and the service process itself (`service run`), which takes the jobs of every paired workspace
// until systemd stops it with SIGTERM.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace palvenor::helper {

inline constexpr char kServiceName[] = "palvenor-helper";
inline constexpr char kUnitName[] = "palvenor-helper.service";
inline constexpr char kServiceDisplayName[] = "Palvenor helper";
inline constexpr char kServiceDescription[] = "Runs things on this computer for a Palvenor workspace.";
// The unit folder, unless PALVENOR_HELPER_UNIT_DIR names another (the tests do).
inline constexpr char kUnitFolder[] = "/etc/systemd/system";

inline constexpr std::chrono::milliseconds kServiceQueryLimit{5'000};
inline constexpr std::chrono::milliseconds kServiceStartLimit{30'000};
inline constexpr int kServiceRestartSeconds = 5;

// The folder the unit file goes in.
std::filesystem::path unit_folder();

// True when systemd answers and knows the unit; any failure on the way gives false.
bool service_installed();

// Whether this process is the computer-wide service (PALVENOR_HELPER_SERVICE).
bool started_as_system_service();

// The account the service is to run as (absent when this process may not create services: the unit
// folder is not writable) and the helper home. The account is `user` when given, else the one that
// ran sudo, else the one that asked pkexec (PKEXEC_UID), else this process's own account when that is
// not root; empty when none of them fits.
struct ServiceAccount {
    std::optional<std::string> account;
    std::filesystem::path home;
};
ServiceAccount service_account(std::optional<std::string> const& user);

// The checks before installing (a pairing, a shared one, its secret in a file), then install.
// Answers the text for standard output, or the failure text for standard error.
std::expected<std::string, Error> service_precheck(std::filesystem::path const& program,
                                                   std::filesystem::path const& home,
                                                   std::optional<std::string> const& account);
// Writes the unit, reloads systemd, enables and starts the unit.
std::expected<std::string, Error> install(std::filesystem::path const& program, std::filesystem::path const& home,
                                          std::optional<std::string> const& account);
// Stops the unit (without waiting), disables it and removes its file.
std::expected<std::string, Error> uninstall();
// "running", "installed, not running", "not installed", "installed, state unknown: {}" or
// "unknown (systemd did not answer)".
std::string service_status();

// The unit file's text for the program, the home and the account.
std::string unit_text(std::filesystem::path const& program, std::filesystem::path const& home,
                      std::string const& account, bool managed);

}  // namespace palvenor::helper
