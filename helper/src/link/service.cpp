/*
 * Installs, removes and queries the helper's systemd unit by writing one unit file and running
 * systemctl, each call under a time limit. service_account picks the account, service_precheck
 * looks at the pairings and ends in install, which writes the file and has systemd reload, enable
 * and start it. No state is kept in the process: systemctl and the file system are asked anew, and
 * environment variables steer the folder, the account and whether this run counts as the service.
 * Failures come back as text ready to print.
 */
#include "helper/src/link/service.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/home/secret.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

constexpr char kNoManager[] = "Could not reach systemd (run it with sudo): {}";

// Trims the end only; leading blanks stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// One call of systemctl with its output, or the reason it could not be asked.
struct Answer {
    // True only when systemctl ran, ended within the limit and reported success. `out` can hold
    // text even when this is false, as after a timeout or a failing exit.
    bool ok = false;
    std::string out;
    std::string problem;  // the failure as text, when !ok
};

// Callers look this up before they touch anything, so a computer without systemctl gets one clear
// reason and no half-made service.
std::expected<fs::path, Error> systemctl() {
    auto program = platform::find_program("systemctl");
    if (!program) return fail("systemctl was not found on the search path");
    return *program;
}

Answer systemctl_call(fs::path const& program, std::vector<std::string> args, std::chrono::milliseconds limit) {
    platform::ProcessOptions options;
    options.argv.push_back(program.string());
    for (auto& a : args) options.argv.push_back(std::move(a));
    auto result = platform::run(options, "", limit);
    if (!result) return {false, "", result.error().text};
    // Tested before the status, so a call that ran out of time is reported as such. The division
    // gives whole seconds: a limit of 5000 ms reads as 5 s.
    if (result->timed_out) return {false, result->out, fmt::format("systemctl did not answer within {} s", limit.count() / 1000)};
    if (!result->status.success()) {
        auto why = trimmed(result->err);
        // systemctl's own words come first. When it printed no error, the exit code stands in, or
        // the signal when the code is negative.
        if (why.empty()) why = result->status.code >= 0 ? fmt::format("systemctl ended with exit code {}", result->status.code)
                                                        : fmt::format("systemctl ended by signal {}", result->status.signal);
        return {false, result->out, why};
    }
    return {true, result->out, ""};
}

// LoadState and ActiveState of the unit.
struct UnitState {
    std::string load;
    std::string active;
};

// `systemctl show` also succeeds for a unit systemd does not know and then names a load state of
// "not-found". An error from here therefore means that systemd could not be asked, not that the
// unit is absent.
std::expected<UnitState, Error> query_unit(fs::path const& program) {
    auto answer = systemctl_call(program, {"show", "--property=LoadState,ActiveState", kUnitName}, kServiceQueryLimit);
    if (!answer.ok) return fail(answer.problem);
    UnitState state;
    std::string_view rest = answer.out;
    // Takes one line per round and does not depend on the order of the two properties. One that is
    // not printed leaves its field empty, which service_status reports separately.
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        // 10 and 12 are the lengths of "LoadState=" and "ActiveState=", so "LoadState=loaded"
        // leaves "loaded".
        if (line.starts_with("LoadState=")) state.load = trimmed(std::string(line.substr(10)));
        if (line.starts_with("ActiveState=")) state.active = trimmed(std::string(line.substr(12)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return state;
}

// A word of a unit file's command line, quoted by systemd's rules ("%" and "$" doubled).
std::string unit_quote(std::string_view word) {
    // The outer quotes keep a path with blanks one word: /srv/my 50% becomes "/srv/my 50%%".
    // Undoubled, systemd would read % as the start of a specifier and $ as a variable.
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            // A raw line break would end the ExecStart line and leave the rest of the path to be
            // read as a line of its own.
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> account_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A missing account gives 0 with `found` still null, so both tests are needed. The name points
    // into `buf` and has to be copied before this returns.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

// Root gives 0, a valid id: test whether the optional is set, not its value. A failed lookup and
// an unknown name look the same to the caller.
std::optional<uid_t> account_uid(std::string const& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
}

// The account that asked pkexec for this run: PKEXEC_UID, a user id.
std::optional<std::string> pkexec_account() {
    char const* uid = std::getenv("PKEXEC_UID");
    if (uid == nullptr || *uid == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long const value = std::strtoul(uid, &end, 10);
    // errno shows overflow and `end` shows trailing text, as in "1000x". The upper bound keeps the
    // cast from wrapping: with a 32-bit uid_t, 4294967296 would turn into 0, which is root.
    if (errno != 0 || *end != '\0' || value > static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
    return account_name(static_cast<uid_t>(value));
}

}  // namespace

// install, uninstall and the write test in service_account all go through here, so they agree on
// one folder. An empty variable counts as unset.
fs::path unit_folder() {
    if (char const* dir = std::getenv("PALVENOR_HELPER_UNIT_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
    return fs::path(kUnitFolder);
}

bool service_installed() {
    auto program = systemctl();
    if (!program) return false;
    auto state = query_unit(*program);
    // systemd says "loaded" for a unit whose file it found and read; "masked" or "not-found" gives
    // false.
    return state && state->load == "loaded";
}

bool started_as_system_service() {
    char const* value = std::getenv("PALVENOR_HELPER_SERVICE");
    if (!value || !text::is_valid_utf8(value)) return false;
    std::string_view v(value);
    // The two known values answer at once. Other valid text falls through to asking systemd
    // whether the unit is installed.
    if (v == "system") return true;
    if (v == "user") return false;
    return service_installed();
}

ServiceAccount service_account(std::optional<std::string> const& user) {
    ServiceAccount result;
    result.home = helper_home();
    // Returning here leaves the account absent, which is not the same as empty: install answers
    // absent with advice to use sudo, and empty with advice to name an account with --user.
    if (::access(unit_folder().c_str(), W_OK) != 0) return result;
    if (user && !user->empty()) {
        result.account = *user;
    } else if (char const* sudo_user = std::getenv("SUDO_USER"); sudo_user != nullptr && *sudo_user != '\0') {
        result.account = sudo_user;
    } else if (auto const asker = pkexec_account()) {
        result.account = *asker;
    } else if (::geteuid() != 0) {
        // Reached without sudo or pkexec, by a user who can write the unit folder. An id with no
        // account entry gives the empty name.
        result.account = account_name(::geteuid()).value_or("");
    } else {
        result.account = "";
    }
    return result;
}

std::expected<std::string, Error> service_precheck(fs::path const& program, fs::path const& home,
                                                   std::optional<std::string> const& account) {
    auto const paired = paired_workspaces(home);
    if (paired.empty())
        return fail(fmt::format("No helper is paired in {}: pair it first with palvenor-helper pair <workspace>",
                                home.string()));
    // Without an account, install only refuses, so the user hears about sudo before any complaint
    // about how the workspaces are paired.
    if (!account) return install(program, home, account);
    std::vector<PairedWorkspace> shared;
    for (auto const& p : paired)
        if (is_shared(p.config)) shared.push_back(p);
    // These two refusals have two lines each, so they are made as errors of their own rather than
    // through `fail`, which keeps a text to one line.
    if (shared.empty())
        return std::unexpected(Error{
            "A service for the whole computer takes jobs from the workspaces that paired this computer for the team, "
            "and none did.\nA personal helper installs without sudo, and starts when you sign in."});
    // One shared pairing with its secret elsewhere refuses the whole install, while personal
    // pairings are not looked at.
    for (auto const& p : shared) {
        if (p.config.secret_store != kStoreFile)
            return std::unexpected(Error{fmt::format(
                "The helper's secret is in the keychain, which a service started with the computer cannot read.\n"
                "A shared helper moves it to {} the next time it runs: run `palvenor-helper run` once as the account "
                "that paired it, then install again.",
                text::escape_controls((p.dir.dir / kSecretFile).string()))});
    }
    return install(program, home, account);
}

std::string unit_text(fs::path const& program, fs::path const& home, std::string const& account, bool managed) {
    // The options stand before the subcommand, giving for example "/opt/h" --home "/home/a"
    // --managed service run. The home is spelled out because the service does not inherit the
    // environment of whoever installs it.
    std::string command = unit_quote(program.string()) + " --home " + unit_quote(home.string());
    if (managed) command += " --managed";
    command += " service run";
    // StartLimitIntervalSec=0 turns off systemd's limit on repeated starts, so Restart=on-failure
    // keeps trying every kServiceRestartSeconds instead of giving up after a quick series of
    // crashes.
    return fmt::format(
        "# {description}\n"
        "[Unit]\n"
        "Description={display}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "User={account}\n"
        "ExecStart={command}\n"
        "Restart=on-failure\n"
        "RestartSec={restart}\n"
        "KillMode=control-group\n"
        "TimeoutStopSec=15\n"
        "NoNewPrivileges=yes\n"
        "PrivateTmp=yes\n"
        "ProtectSystem=full\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectControlGroups=yes\n"
        "RestrictSUIDSGID=yes\n"
        "LockPersonality=yes\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        fmt::arg("description", kServiceDescription), fmt::arg("display", kServiceDisplayName),
        fmt::arg("account", account), fmt::arg("command", command), fmt::arg("restart", kServiceRestartSeconds));
}

std::expected<std::string, Error> install(fs::path const& program, fs::path const& home,
                                          std::optional<std::string> const& account) {
    if (!account) return fail("Run it with sudo: a system service is set up for the whole computer.");
    auto const uid = account->empty() ? std::nullopt : account_uid(*account);
    // The id is compared as well as the name, so another account name that maps to id 0 is refused
    // like root. This and the other refusals come before the first write.
    if (account->empty() || (uid && *uid == 0))
        return fail("The service runs as the account that paired this computer, never as root: name it with --user.");
    auto manager = systemctl();
    if (!manager) return fail(fmt::format(kNoManager, manager.error().text));
    if (!uid) return fail(fmt::format("Could not create the service: there is no account {}", *account));

    auto const unit = unit_folder() / kUnitName;
    std::error_code ec;
    // An existing unit file is never overwritten: replacing a service means uninstalling it first.
    if (fs::exists(unit, ec))
        return fail(fmt::format("Could not create the service: {} already exists", unit.string()));
    auto const temp = platform::unique_temp_path(unit);
    if (auto written = platform::replace_file(unit, temp, unit_text(program, home, *account, is_managed())); !written)
        return fail(fmt::format("Could not create the service: {}", written.error().text));
    // Mode 0644: the owner writes, everyone reads. The outcome in `ec` does not stop the install.
    fs::permissions(unit, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    // The reload comes first so that systemd knows the new file when the unit is enabled and
    // started. Only enable takes the unit's name.
    for (auto const* step : {"daemon-reload", "enable"}) {
        std::vector<std::string> args{step};
        if (std::string_view(step) == "enable") args.push_back(kUnitName);
        auto answer = systemctl_call(*manager, args, kServiceQueryLimit);
        if (!answer.ok) return fail(fmt::format("Could not create the service: {}", answer.problem));
    }
    // Starting gets the longer limit. A failure here leaves the unit written and enabled, which is
    // why the message says that it was created.
    auto started = systemctl_call(*manager, {"start", kUnitName}, kServiceStartLimit);
    if (!started.ok) return fail(fmt::format("Created the service, but could not start it: {}", started.problem));
    return fmt::format(
        "Installed the system service {} (systemd): it runs from when the computer starts, and again after a "
        "crash.\nIts log: {}",
        kUnitName, (home / kLogFile).string());
}

std::expected<std::string, Error> uninstall() {
    auto manager = systemctl();
    if (!manager) return fail(fmt::format(kNoManager, manager.error().text));
    auto const unit = unit_folder() / kUnitName;
    std::error_code ec;
    auto state = query_unit(*manager);
    bool const known = state && state->load == "loaded";
    // Either sign is enough to go on: systemd may still hold a unit whose file is gone, or the
    // file may lie there unread. When systemd cannot be asked, the file alone decides.
    if (!known && !fs::exists(unit, ec)) return std::string("No helper service is installed here.");
    // Covers in-between states such as "activating" too. With --no-block the call need not sit out
    // the unit's 15 s stop timeout, which is longer than the 5 s query limit.
    if (state && state->active != "inactive" && state->active != "failed")
        (void)systemctl_call(*manager, {"stop", "--no-block", kUnitName}, kServiceQueryLimit);
    (void)systemctl_call(*manager, {"disable", kUnitName}, kServiceQueryLimit);
    // The file goes after the disable call, which reads its [Install] section to find the links to
    // take away. A file already gone gives false without an error and counts as removed.
    if (!fs::remove(unit, ec) && ec)
        return fail(fmt::format("Could not remove the service: {}", platform::os_error_text(ec.value())));
    (void)systemctl_call(*manager, {"daemon-reload"}, kServiceQueryLimit);
    return fmt::format("Removed the system service {}.", kUnitName);
}

std::string service_status() {
    auto manager = systemctl();
    if (!manager) return "unknown (systemd did not answer)";
    auto state = query_unit(*manager);
    if (!state) return "unknown (systemd did not answer)";
    if (state->load != "loaded") return "not installed";
    if (state->active.empty()) return fmt::format("installed, state unknown: {}", "systemctl named no ActiveState");
    if (state->active == "active") return "running";
    // Takes in every other state, such as "failed", "inactive" and "activating".
    return "installed, not running";
}

}  // namespace palvenor::helper
