#pragma once
// Self-update: asking the workspaces for a newer build, comparing versions, downloading and checking
// a build (SHA-256 and a minisign signature of the release key), putting it in place of the program
// file beside the running one, the process-wide update state and "update.json", and starting the
// updated helper.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "helper/src/api/api.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

inline constexpr std::string_view kUpdateUserAgent = "palvenor-helper/0.2.27";
inline constexpr char kUpdateFile[] = "update.json";
// Stands for the uninstall entry's DisplayVersion of an installed copy: one line in the helper home.
inline constexpr char kInstalledVersionFile[] = "installed-version";
inline constexpr char kUninstaller[] = "uninstall.exe";

// Limits of downloads and of the programs the update code starts; tests shorten them and bring
// their own release key.
struct UpdateSettings {
    // The minisign public key (its two-line text form, or the base64 line alone); nullopt: the key
    // this build was made with.
    std::optional<std::string> public_key;
    std::uint64_t file_cap = 209'715'200;
    std::uint64_t signature_cap = 4'096;
    std::chrono::milliseconds download_limit{600'000};   // each download, from the start until its end
    std::chrono::milliseconds download_idle_limit{60'000};   // each wait for more of a download's body
    // How long an installed program may take to answer "--version".
    std::chrono::milliseconds version_limit{10'000};
    // How long a successor started by start_updated_helper waits for this process to end before it
    // starts anyway.
    std::chrono::milliseconds successor_wait{30'000};
    // Renames during the swap (empty: the file system's); answers the failure, if any.
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename;
};

// An update offer as a workspace makes it ("update" of the answer to GET /self/update).
struct UpdateOffer {
    std::string version;
    std::string kind;     // "app" or "binary": the kind that was asked for
    std::string url;
    std::string sha256;   // 64 lower-case hexadecimal digits
    friend bool operator==(UpdateOffer const&, UpdateOffer const&) = default;
};

// Where an update goes.
struct UpdateTarget {
    enum class Kind {
        Plain,      // not managed: the running program's own path
        Installed,  // managed, with "uninstall.exe" beside the program: the installed program's path
        Blocked,    // managed without "uninstall.exe": this process does not update itself
    };
    Kind kind = Kind::Plain;
    std::filesystem::path path;   // empty for Blocked
};

// What apply_update came to for one workspace.
struct UpdateOutcome {
    enum class Kind { CouldNotAsk, Failed, Done };
    Kind kind = Kind::Done;
    std::string text;   // CouldNotAsk: the request's failure; Failed: "Could not update to {}: {}"
};

// The first word, cut at "+", split at every non-digit: the first four numbers (a number too long
// for 64 bits is dropped but still counts among the four).
std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether a is older than b (numbers compared in order; a prefix is older).
bool version_less(std::string_view a, std::string_view b);

// The program path itself when a file "uninstall.exe" sits beside it; none without a folder or file.
std::optional<std::filesystem::path> installed_folder(std::filesystem::path const& program);
UpdateTarget managed_install_folder(std::filesystem::path const& program);
// The version a program file reports: the first program asked about in a process is taken to be this
// build; later answers are cached by the file's modification time. "--version" is given at most
// `version_limit`.
std::optional<std::string> installed_version(std::filesystem::path const& program,
                                             UpdateSettings const& settings = {});
// The installed program's version now, when it is newer than the one it had when first asked.
std::optional<std::string> newer_installed_version(std::filesystem::path const& program,
                                                   UpdateSettings const& settings = {});
// Whether `version` is newer than this build, the build put in place in this process and the
// installed program.
bool offer_is_newer(std::filesystem::path const& program, std::string_view version,
                    UpdateSettings const& settings = {});
// The usable offer of an update answer for the requested kind, or none.
std::optional<UpdateOffer> read_update_offer(json::Value const& answer, std::string_view kind);

// The file's object; a missing, unreadable or non-object file is the empty object.
json::Value read_update_file(std::filesystem::path const& home);
// Sets "checked" to now (whole seconds since 1970). Failures are ignored.
void record_update_check(std::filesystem::path const& home);
// Removes "version" and "folder"; deletes the file when nothing remains. Failures are ignored.
void clear_staged_update(std::filesystem::path const& home);

// Asks the workspace for an offer of the kind this process installs and installs a newer build,
// logging its own lines.
UpdateOutcome apply_update(ApiClient const& client, std::filesystem::path const& home,
                           std::filesystem::path const& program, UpdateSettings const& settings = {});
// One update check of every paired workspace (the tray app's); returns at once when one runs.
void check_updates(std::filesystem::path const& home, std::filesystem::path const& program,
                   UpdateSettings const& settings = {});

// Where a streamed download goes: `begin` once the answer's head says 200 to 299 (before any of the
// body), then `piece` for each piece of the body as it arrives. An error of either stops the download
// and is its answer.
struct DownloadSink {
    std::function<std::expected<void, Error>()> begin;
    std::function<std::expected<void, Error>(std::string_view)> piece;
};

// GET of `url` with the update user agent, `limit` for the whole call and `idle` for each wait for
// more of the body; more than `cap` bytes fail. Errors: the HTTP client's text, "could not download
// {}: {}", "could not download {}: no data for {} s", "{} is larger than it can be".
std::expected<std::string, Error> http_get_capped(std::string const& url, std::uint64_t cap,
                                                  std::chrono::milliseconds limit, std::chrono::milliseconds idle);
// The same, handing the body to `sink` as it arrives instead of keeping it: at most `cap` bytes reach
// the sink (reading stops at the byte after them).
std::expected<void, Error> http_get_capped(std::string const& url, std::uint64_t cap, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds idle, DownloadSink const& sink);
// Downloads the offer into ".{name}.new" beside `target` (created afresh, never through a link, 0600,
// hashed as it is written), checks its sum and its signature, then gives it the target's mode and
// swaps it in through "{name}.old", rolling back when the last rename fails. A refused or failed
// download leaves no ".new" behind.
std::expected<void, Error> download_update(UpdateOffer const& offer, std::filesystem::path const& target,
                                           UpdateSettings const& settings = {});
// download_update, then (Installed only) the installed-version record, then the staged version.
std::expected<void, Error> record_installed_version(UpdateTarget const& target, UpdateOffer const& offer,
                                                    UpdateSettings const& settings = {});

std::string program_file_name(std::filesystem::path const& path);
std::filesystem::path old_program_path(std::filesystem::path const& program);
// Deletes the old file of the program, and a new file that an interrupted update left (one that
// another update is still writing stays); failures are ignored.
void remove_old_program(std::filesystem::path const& program);
// ".{name}.new" beside the program.
std::filesystem::path new_program_path(std::filesystem::path const& program);
// A build was put in place in this process, or the installed program reports a newer version.
bool newer_build_ready(std::filesystem::path const& program, UpdateSettings const& settings = {});
// 75 when PALVENOR_HELPER_SERVICE is set; otherwise starts `program` (a folder: this program's file
// name in it) with this process's arguments once this process has ended, and answers 0, or logs
// "Could not start the updated helper: {}" and answers 1.
int start_updated_helper(std::filesystem::path const& program, UpdateSettings const& settings = {});

// The update view: ready, blocked, can_check, checking, failed, held, checked. `anything_running`
// tells whether jobs or agent tasks run now.
json::Value update_state(std::filesystem::path const& home, std::filesystem::path const& program,
                         std::function<bool()> const& anything_running, UpdateSettings const& settings = {});
bool begin_update_check();
void finish_update_check(std::string_view failed);
void remember_restart_error(std::string_view text);
void restart_when_idle();
// The version put in place during this process ("" when none).
std::string staged_version();
// Forgets the process-wide update state (a check under way, its failure, a restart asked for, the
// version put in place, the first look at an installed copy, the versions read), as a new process
// starts without it; tests begin with it.
void forget_update_state();

}  // namespace palvenor::helper
