#pragma once
// The helper home and its workspace folders: where the home is, how a workspace address is checked
// and normalised, the folder name made from it, the listing of paired workspaces and the choice of
// one, the actions folder, the desktop app's last workspace, the computer's name and the managed flag.
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/home/config.h"
#include "platform/error.h"

namespace palvenor::helper {

// Names one workspace folder. Ordered by `home`, then `dir` (component by component, each by bytes).
struct WorkspaceDir {
    std::filesystem::path home;
    std::filesystem::path dir;  // normally home / "workspaces" / slug

    friend bool operator==(WorkspaceDir const&, WorkspaceDir const&) = default;
    friend std::strong_ordering operator<=>(WorkspaceDir const& a, WorkspaceDir const& b);
};

// A workspace folder with the Config loaded from it.
struct PairedWorkspace {
    WorkspaceDir dir;
    Config config;
};

inline constexpr char kExampleWorkspace[] = "https://acme.palvenor.app";
// What the commands that need a paired workspace say when there is none.
inline constexpr char kNotPaired[] = "This computer is not paired yet. Run: palvenor-helper pair <workspace>";

// PALVENOR_HELPER_HOME as it stands, else "palvenor-helper" in the config folder, else in ".".
std::filesystem::path helper_home();
// The longest host name of a workspace address (the longest name the DNS holds), and the longest
// text taken for one (bytes, white space at the ends not counted).
inline constexpr std::size_t kWorkspaceHostLimit = 253;
inline constexpr std::size_t kWorkspaceAddressLimit = 4096;
// The origin of the address the user gave ("https://host[:port]"), or
// "Name the workspace, for example ..." / "{} is not a web address" (also for a text or a host name
// longer than those limits).
std::expected<std::string, Error> normalize_workspace_url(std::string_view text);
// The folder name of a workspace address (never empty).
std::string workspace_slug(std::string_view address);
WorkspaceDir workspace_dir(std::filesystem::path const& home, std::string_view address);
// The last component of `dir` (invalid UTF-8 repaired), "" when there is none.
std::string workspace_key(WorkspaceDir const& dir);
// Every folder under "workspaces" holding a regular "config.json", sorted.
std::vector<WorkspaceDir> list_workspaces(std::filesystem::path const& home);
// The listed folders whose Config loads and has a helper_id.
std::vector<PairedWorkspace> paired_workspaces(std::filesystem::path const& home);
// The kind of a failure to choose a workspace that is a workspace folder's "config.json" that does
// not load (its text the load's error, naming the file), rather than a choice that names no pairing.
enum class PickFailure : int { unreadable_pairing = 1 };
// The load error of the first listed workspace folder whose "config.json" does not load, of the kind
// `PickFailure::unreadable_pairing`; none when every one loads.
std::optional<Error> unreadable_pairing(std::filesystem::path const& home);
// The exit code of a failed choice of workspace: 1 when a pairing file does not load, else 2.
inline int pick_failure_code(Error const& error) { return is(error, PickFailure::unreadable_pairing) ? 1 : 2; }
// The workspace a command is about (the --workspace text, or none). Where the answer would be that
// this computer is not paired (with that workspace), a workspace folder whose "config.json" does not
// load (the one the choice names, or any without a choice) gives that file's load error instead.
std::expected<PairedWorkspace, Error> pick_workspace(std::filesystem::path const& home,
                                                    std::optional<std::string_view> choice);
// The Config's `actions` trimmed, else "actions" in the workspace folder.
std::filesystem::path actions_folder(WorkspaceDir const& dir, Config const& config);
// The actions folder, made with its missing parents when it is not there. Error: "could not create
// {folder}: {os error}".
std::expected<std::filesystem::path, Error> make_actions_folder(WorkspaceDir const& dir, Config const& config);
bool is_shared(Config const& config);
// The desktop app's last workspace address, normalised, or "".
std::string desktop_workspace_hint();
// This computer's name: `hostname`, else COMPUTERNAME, else HOSTNAME, else "this computer".
std::string computer_name();
// Sets the process-wide managed flag; answers its previous value.
bool mark_managed();
bool is_managed();

}  // namespace palvenor::helper
