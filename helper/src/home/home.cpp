/*
 * Locates the helper's home and the workspace folders under it, and resolves what a user names to
 * one of them. An address goes through `normalize_workspace_url` to an origin and through
 * `workspace_slug` to a folder name, so a folder is found again only if both steps stay stable.
 * Lookups build on each other: `list_workspaces` finds folders with a settings file,
 * `paired_workspaces` keeps those that load and have a helper id, and `pick_workspace` chooses
 * among them, turning to `first_unreadable` to explain a miss. The only state kept between calls
 * is the managed flag.
 */
#include "helper/src/home/home.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::helper {

namespace {

namespace fs = std::filesystem;

// Bounds the wait in `computer_name`, so a `hostname` command that hangs costs three seconds at
// most before the fallbacks are tried.
constexpr std::chrono::milliseconds kHostnameLimit{3000};

// Atomic, so threads may set and read it without a lock. Nothing here clears it again.
std::atomic<bool> g_managed{false};

// A value that is not valid UTF-8 counts as unset, so the caller moves on to its next source. The
// text is copied because a later change to the environment may alter what `getenv` returned.
std::optional<std::string> env_text(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string join_addresses(std::vector<PairedWorkspace> const& paired) {
    std::string out;
    for (auto const& p : paired) {
        if (!out.empty()) out += ", ";
        out += p.config.workspace;
    }
    return out;
}

}  // namespace

// Orders by home, then by folder. `path::compare` promises only the sign of its result, so the
// sign is mapped to an ordering. `list_workspaces` sorts by this.
std::strong_ordering operator<=>(WorkspaceDir const& a, WorkspaceDir const& b) {
    if (int c = a.home.compare(b.home); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    int c = a.dir.compare(b.dir);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The first source found wins. The variable names the home itself, with nothing appended; the last
// fallback is relative and so depends on the current directory.
fs::path helper_home() {
    if (char const* home = std::getenv("PALVENOR_HELPER_HOME")) return fs::path(home);
    if (auto folder = platform::config_folder()) return *folder / "palvenor-helper";
    return fs::path(".") / "palvenor-helper";
}

std::expected<std::string, Error> normalize_workspace_url(std::string_view text) {
    std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return fail(fmt::format("Name the workspace, for example {}", kExampleWorkspace));
    std::string candidate;
    // A scheme the user typed is kept. Without one, local names get http and others https. Both
    // local names are nine characters long, so one length test serves them, and "localhost:8080"
    // matches by its first nine.
    if (trimmed.find("://") != std::string_view::npos) {
        candidate = std::string(trimmed);
    } else if (trimmed.size() >= 9 && (trimmed.substr(0, 9) == "localhost" || trimmed.substr(0, 9) == "127.0.0.1")) {
        candidate = fmt::format("http://{}", trimmed);
    } else {
        candidate = fmt::format("https://{}", trimmed);
    }
    // Quotes the text as the user gave it, not the trimmed form or the one with a scheme added.
    auto not_an_address = [&] { return fail(fmt::format("{} is not a web address", text)); };
    // Measured before parsing and without the added scheme, so an overlong text is turned away
    // early.
    if (trimmed.size() > kWorkspaceAddressLimit) return not_an_address();
    auto url = paths::parse_url(candidate);
    if (!url) return not_an_address();
    // Needed because a typed scheme is passed through above: an ftp address may parse but is
    // refused here.
    if (url->scheme() != "http" && url->scheme() != "https") return not_an_address();
    if (!url->has_host() || url->hostname().empty()) return not_an_address();
    // A workspace is reached by a name the DNS can hold (its folder here is named after it).
    if (url->hostname().size() > kWorkspaceHostLimit) return not_an_address();
    // The origin drops path and query, so different pages of one workspace give the same address
    // and the same folder.
    return url->origin();
}

// Makes a folder name from the host: ASCII letters are lowered, and what is not a letter, digit,
// "-" or "." becomes "-". The text "My Team!" turns into "my-team-" and, once trimmed, "my-team".
// An address that does not parse is used whole, without a port.
std::string workspace_slug(std::string_view address) {
    std::string host;
    std::optional<std::uint16_t> port;
    if (auto url = paths::parse_url(address)) {
        host = url->hostname();
        port = url->port_number();
    } else {
        host = std::string(address);
    }
    std::string name;
    for (std::size_t i = 0; i < host.size();) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') name.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') name.push_back(static_cast<char>(c));
            else name.push_back('-');
            ++i;
            continue;
        }
        // One "-" for each character, whatever its encoded length (an invalid byte counts as one).
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The lead byte only suggests a length. If the character would run past the end or is not
        // valid, one byte is consumed, so the loop always advances and stays inside `host`.
        if (i + len > host.size() || !text::is_valid_utf8(std::string_view(host).substr(i, len))) len = 1;
        name.push_back('-');
        i += len;
    }
    // Trimming dots also keeps "." and ".." from becoming folder names: such a text ends up empty
    // and is replaced by "workspace".
    auto start = name.find_first_not_of("-.");
    name = start == std::string::npos ? std::string() : name.substr(start, name.find_last_not_of("-.") - start + 1);
    if (name.empty()) name = "workspace";
    // Keeps two workspaces on one host but different ports in separate folders.
    if (port) return fmt::format("{}-{}", name, *port);
    return name;
}

// Only works out the path; it creates nothing.
WorkspaceDir workspace_dir(fs::path const& home, std::string_view address) {
    return WorkspaceDir{home, home / "workspaces" / workspace_slug(address)};
}

// A trailing slash leaves an empty last component, so the loop steps up until there is a name:
// "workspaces/a/" gives "a". A path ending in "." or ".." has no usable name and gives an empty
// key.
std::string workspace_key(WorkspaceDir const& dir) {
    fs::path p = dir.dir;
    while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    auto name = p.filename();
    if (name == "." || name == "..") return {};
    return text::decode_utf8_lossy(name.native());
}

std::vector<WorkspaceDir> list_workspaces(fs::path const& home) {
    std::vector<WorkspaceDir> out;
    std::error_code ec;
    fs::directory_iterator it(home / "workspaces", ec);
    // A home without a "workspaces" folder has no workspaces; it is not an error.
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        // Uses its own error code, so an entry that cannot be examined is simply left out.
        if (fs::is_regular_file(it->path() / kConfigFile, fec)) out.push_back(WorkspaceDir{home, it->path()});
    }
    // Directory order is unspecified; sorting makes lists, messages and the first unreadable
    // folder the same from call to call.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<PairedWorkspace> paired_workspaces(fs::path const& home) {
    std::vector<PairedWorkspace> out;
    for (auto& dir : list_workspaces(home)) {
        auto config = load_config(dir.dir);
        // Settings that fail to load are passed over silently here; `unreadable_pairing` is the
        // way to learn of them.
        if (!config || config->helper_id.empty()) continue;
        out.push_back(PairedWorkspace{std::move(dir), std::move(*config)});
    }
    return out;
}

namespace {

// The load error of the first listed folder whose "config.json" does not load and that `names` takes.
template <class Names>
std::optional<Error> first_unreadable(fs::path const& home, Names const& names) {
    for (auto const& dir : list_workspaces(home)) {
        // The filter runs first, so folders the caller did not mean are not loaded and cannot
        // supply the error.
        if (!names(dir)) continue;
        if (auto config = load_config(dir.dir); !config) return with_kind(config.error(), PickFailure::unreadable_pairing);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> unreadable_pairing(fs::path const& home) {
    return first_unreadable(home, [](WorkspaceDir const&) { return true; });
}

// A choice of only white space counts as none. With no choice, exactly one pairing is needed; two
// or more end in an error that lists them.
std::expected<PairedWorkspace, Error> pick_workspace(fs::path const& home, std::optional<std::string_view> choice) {
    auto paired = paired_workspaces(home);
    std::string_view trimmed = choice ? text::trim_white_space(*choice) : std::string_view();
    if (trimmed.empty()) {
        if (paired.empty()) {
            // `paired_workspaces` left out folders that do not load, so an empty list may hide a
            // damaged pairing. That error is more useful than "not paired" and goes first.
            if (auto unreadable = unreadable_pairing(home)) return std::unexpected(std::move(*unreadable));
            return fail(kNotPaired);
        }
        if (paired.size() == 1) return std::move(paired.front());
        return fail(fmt::format("This computer is paired with {}: name one with --workspace.", join_addresses(paired)));
    }
    std::string key;
    // The choice may be an address or a folder name. "localhost:8080" becomes the key
    // "localhost-8080", and the typed text is compared as well.
    if (auto normalized = normalize_workspace_url(trimmed)) key = workspace_slug(*normalized);
    else key = std::string(trimmed);
    for (auto& p : paired) {
        auto folder = workspace_key(p.dir);
        if (folder == trimmed || folder == key || p.config.workspace == trimmed) return std::move(p);
    }
    // Settings that do not load give no address to compare, so only the folder name can tell that
    // this was the one meant.
    if (auto unreadable = first_unreadable(home, [&](WorkspaceDir const& dir) {
            auto const folder = workspace_key(dir);
            return folder == trimmed || folder == key;
        }))
        return std::unexpected(std::move(*unreadable));
    if (paired.empty()) return fail(kNotPaired);
    return fail(fmt::format("This computer is not paired with {}; it is paired with {}.", trimmed, join_addresses(paired)));
}

// A path set in the config wins over the default and is used as written, so a relative one depends
// on the current directory.
fs::path actions_folder(WorkspaceDir const& dir, Config const& config) {
    auto trimmed = text::trim_white_space(config.actions);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
    return dir.dir / "actions";
}

std::expected<fs::path, Error> make_actions_folder(WorkspaceDir const& dir, Config const& config) {
    auto folder = actions_folder(dir, config);
    TRY_VOID(platform::create_dirs(folder));
    return folder;
}

// An exact match: an empty or unknown mode counts as not shared.
bool is_shared(Config const& config) { return config.mode == "shared"; }

// Only a hint, so each failure on the way, from a missing file to a member of the wrong type,
// gives an empty string instead of an error.
std::string desktop_workspace_hint() {
    auto folder = platform::config_folder();
    if (!folder) return {};
    auto text = platform::read_file(*folder / "com.palvenor.desktop" / "config.json");
    if (!text || !text::is_valid_utf8(*text)) return {};
    auto value = json::read_strict(*text);
    if (!value || !value->is_object()) return {};
    auto it = value->find("workspace_url");
    if (it == value->end() || !it->is_string()) return {};
    auto normalized = normalize_workspace_url(it->get_ref<std::string const&>());
    return normalized ? *normalized : std::string();
}

std::string computer_name() {
    platform::ProcessOptions options;
    options.argv = {"hostname"};
    // Output is used only from a run that ended in time, since a command cut off may have printed
    // part of a name.
    if (auto ran = platform::run(options, "", kHostnameLimit); ran && !ran->timed_out) {
        auto name = text::decode_utf8_lossy(ran->out);
        // The command ends its output with a line feed, which must not become part of the name.
        auto trimmed = text::trim_white_space(name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto name = env_text("COMPUTERNAME")) return *name;
    if (auto name = env_text("HOSTNAME")) return *name;
    return "this computer";
}

// `exchange` sets the flag and returns what it was, so the first caller gets false and later ones
// true, even when threads race.
bool mark_managed() { return g_managed.exchange(true); }
bool is_managed() { return g_managed.load(); }

}  // namespace palvenor::helper
