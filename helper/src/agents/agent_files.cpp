/*
 * Keeps two kinds of JSON files about the coding tools: one in the helper's home folder and one
 * for each workspace. A load turns text that is missing or rejected into a default record, so
 * callers get a usable value rather than an error. A change creates the folder, takes the file's
 * locks, loads the current content under them and only then replaces the file. The record, its
 * JSON form and the shape it is checked against must name the same keys.
 */
#include "helper/src/agents/agent_files.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// One mutex for each kind of file, not for each path: settings saves of two workspaces take turns
// within this process, while a change of the agents file does not wait for them.
std::mutex g_agents_file_mutex;
std::mutex g_settings_file_mutex;

json::Value all_false() {
    return {{"claude", false}, {"codex", false}, {"cursor", false}, {"grok", false}, {"antigravity", false}};
}

json::ShapePtr linked_shape() {
    static auto const shape = json::record("Linked", {json::with_default("claude", json::boolean(), false),
                                                      json::with_default("codex", json::boolean(), false),
                                                      json::with_default("cursor", json::boolean(), false),
                                                      json::with_default("grok", json::boolean(), false),
                                                      json::with_default("antigravity", json::boolean(), false)});
    return shape;
}

json::ShapePtr texts_shape(std::string name, std::vector<std::string> const& members) {
    std::vector<json::Field> fields;
    for (auto const& m : members) fields.push_back(json::with_default(m, json::string(), ""));
    return json::record(std::move(name), std::move(fields));
}

json::Value empty_texts(std::vector<std::string> const& members) {
    json::Value out = json::Value::object();
    for (auto const& m : members) out[m] = "";
    return out;
}

// The same keys are read in `agents_from` and written in `agents_config_text`; a new program has
// to be added in all three places.
std::vector<std::string> const kProgramMembers = {"claude_code", "codex_cli",  "cursor_cli",     "grok_cli",
                                                  "claude_acp",  "codex_acp", "antigravity_acp"};

// Defaults work on two levels: a missing "linked" becomes `all_false()`, while {"linked":
// {"codex": true}} keeps codex on and gets false for the other four. `agents_from` depends on
// this, since its `at` calls expect the keys to be there.
json::Shape const& agents_shape() {
    static auto const shape =
        json::record("AgentsConfig",
                     {json::with_default("linked", linked_shape(), all_false()),
                      json::with_default("programs", texts_shape("Programs", kProgramMembers), empty_texts(kProgramMembers)),
                      // Any value: only a text counts, anything else is the default ceiling.
                      json::with_default("permission_ceiling", json::any(), nullptr)});
    return *shape;
}

AgentsConfig agents_from(json::Value const& v) {
    AgentsConfig c;
    auto const& l = v.at("linked");
    // Designated initializers have to follow the declaration order of the struct, which is why
    // antigravity stands before cursor here and not in the JSON lists.
    c.linked = {.claude = l.at("claude").get<bool>(),
                .codex = l.at("codex").get<bool>(),
                .antigravity = l.at("antigravity").get<bool>(),
                .cursor = l.at("cursor").get<bool>(),
                .grok = l.at("grok").get<bool>()};
    auto const& p = v.at("programs");
    // Filled by position: the order must match the members of `Programs`. All are texts, so two
    // swapped entries would still compile and put one tool's path under another.
    c.programs = {json::string_field(p, "claude_code"), json::string_field(p, "codex_cli"),
                  json::string_field(p, "cursor_cli"), json::string_field(p, "grok_cli"),
                  json::string_field(p, "claude_acp"), json::string_field(p, "codex_acp"),
                  json::string_field(p, "antigravity_acp")};
    // Any text is kept, even one that is no known ceiling, so that a later save writes it back
    // unchanged; `permission_ceiling` decides whether it counts.
    if (auto const& ceiling = v.at("permission_ceiling"); ceiling.is_string())
        c.permission_ceiling = ceiling.get<std::string>();
    return c;
}

// The file's text when it can be read and is UTF-8.
std::optional<std::string> read_utf8(fs::path const& path) {
    auto bytes = platform::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The two locks of one file, taken in order: this process's mutex, then the lock file beside it.
struct FileGuard {
    // Members are destroyed in reverse order, so the file lock is released before the mutex, the
    // opposite of the order in which they were taken.
    std::unique_lock<std::mutex> mutex;
    platform::FileLock file;
};

// `limits.lock` bounds only the wait for the lock file; the wait for the mutex has no limit. When
// the file lock fails, the early return releases the mutex again. The caller must keep the
// returned guard alive until its write is done.
std::expected<FileGuard, Error> guard(std::mutex& mutex, fs::path const& file, AgentFileLimits limits) {
    std::unique_lock lock(mutex);
    auto held = TRY(platform::FileLock::on_file(detail::lock_file_beside(file), limits.lock));
    return FileGuard{std::move(lock), std::move(held)};
}

}  // namespace

namespace detail {

// The writer's message may name either path, so both starts are tried. With the temporary file
// "/h/a.tmp", "could not write /h/a.tmp: No space left" becomes "No space left"; a message with
// neither start is returned whole.
std::string system_reason(Error const& error, fs::path const& temp, fs::path const& target) {
    for (auto const* path : {&temp, &target}) {
        auto const start = fmt::format("could not write {}: ", path->string());
        if (std::string_view(error.text).starts_with(start)) return error.text.substr(start.size());
    }
    return error.text;
}

// For "/h/agents.json" this gives "/h/.agents.json.lock". The data file itself is replaced on each
// save, so the lock needs a file with a name of its own.
fs::path lock_file_beside(fs::path const& file) {
    return file.parent_path() / fmt::format(".{}.lock", file.filename().string());
}

}  // namespace detail

fs::path agent_host_home() {
    if (char const* env = std::getenv("PALVENOR_AGENT_HOST_HOME")) return fs::path(env);
    if (auto profile = platform::home_folder()) return *profile / ".palvenor" / "agent-host";
    return fs::path(".") / ".palvenor" / "agent-host";
}

AgentsConfig load_agents_config(fs::path const& folder) {
    auto text = read_utf8(folder / kAgentsFile);
    if (!text) return {};
    auto value = json::read_shaped(std::string_view(*text), agents_shape());
    if (!value) return {};
    return agents_from(*value);
}

std::string agents_config_text(AgentsConfig const& c) {
    json::Value v = json::Value::object();
    v["linked"] = {{"claude", c.linked.claude},
                   {"codex", c.linked.codex},
                   {"cursor", c.linked.cursor},
                   {"grok", c.linked.grok},
                   {"antigravity", c.linked.antigravity}};
    auto const& p = c.programs;
    v["programs"] = {{"claude_code", p.claude_code}, {"codex_cli", p.codex_cli}, {"cursor_cli", p.cursor_cli},
                     {"grok_cli", p.grok_cli},       {"claude_acp", p.claude_acp}, {"codex_acp", p.codex_acp},
                     {"antigravity_acp", p.antigravity_acp}};
    // The key is left out when there is no ceiling; on the next load the shape's null default then
    // gives an empty optional again.
    if (c.permission_ceiling) v["permission_ceiling"] = *c.permission_ceiling;
    return json::write_pretty(v);
}

std::expected<void, Error> save_agents_config(fs::path const& folder, AgentsConfig const& config) {
    auto const text = agents_config_text(config);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    auto const target = folder / kAgentsFile;
    // A fixed name in the same folder: two unlocked saves would write to the same temporary file,
    // so callers need the lock that `change_agents_config` holds.
    auto const temp = folder / ".agents.json.tmp";
    if (auto replaced = platform::replace_file(target, temp, text); !replaced)
        return fail(fmt::format("could not save {}: {}", target.string(),
                                detail::system_reason(replaced.error(), temp, target)));
    return {};
}

// `change` runs while the mutex is held, so it must not call this function again: the mutex is not
// recursive and the thread would block itself.
std::expected<void, Error> change_agents_config(fs::path const& folder, std::function<void(AgentsConfig&)> const& change,
                                                AgentFileLimits limits) {
    std::error_code ec;
    // The lock file lives in this folder, so the folder has to exist before the lock is taken.
    fs::create_directories(folder, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    auto const target = folder / kAgentsFile;
    auto held = guard(g_agents_file_mutex, target, limits);
    if (!held) return fail(fmt::format("could not save {}: {}", target.string(), held.error().text));
    // Loaded only after the lock is held; a copy read earlier could miss another writer's change
    // and the save would then undo it. `held` lives until the save has returned.
    auto config = load_agents_config(folder);
    change(config);
    return save_agents_config(folder, config);
}

bool is_linked(Linked const& linked, std::string_view brand) {
    if (brand == "claude") return linked.claude;
    if (brand == "codex") return linked.codex;
    if (brand == "cursor") return linked.cursor;
    if (brand == "grok") return linked.grok;
    if (brand == "antigravity") return linked.antigravity;
    return false;
}

bool set_linked(Linked& linked, std::string_view brand, bool on) {
    // The match is exact: "Codex" finds no flag, the pointer stays null and `linked` is left
    // untouched.
    bool* flag = brand == "claude"        ? &linked.claude
                 : brand == "codex"       ? &linked.codex
                 : brand == "cursor"      ? &linked.cursor
                 : brand == "grok"        ? &linked.grok
                 : brand == "antigravity" ? &linked.antigravity
                                          : nullptr;
    if (!flag) return false;
    *flag = on;
    return true;
}

// The comparison is exact too, so a file text of "Ask" gives "accept_edits", as does a missing
// one.
std::string permission_ceiling(AgentsConfig const& config) {
    if (config.permission_ceiling &&
        (*config.permission_ceiling == "ask" || *config.permission_ceiling == "accept_edits" ||
         *config.permission_ceiling == "autonomous"))
        return *config.permission_ceiling;
    return kDefaultCeiling;
}

fs::path workspace_settings_path(fs::path const& home, std::string_view workspace) {
    return workspace_dir(home, workspace).dir / kSettingsFile;
}

WorkspaceSettings load_workspace_settings(fs::path const& home, std::string_view workspace) {
    auto text = read_utf8(workspace_settings_path(home, workspace));
    if (!text) return {};
    return workspace_settings_from_text(*text).value_or(WorkspaceSettings{});
}

std::string workspace_settings_text(WorkspaceSettings const& s) {
    json::Value v = json::Value::object();
    // Set up front so that a workspace without clone roots is written with an empty array instead
    // of without the key.
    v["clone_roots"] = json::Value::array();
    for (auto const& root : s.clone_roots) v["clone_roots"].push_back(root);
    v["clone_on_demand"] = s.clone_on_demand;
    v["task_limit"] = s.task_limit;
    v["keep_awake"] = s.keep_awake;
    auto const& t = s.tool_paths;
    v["tool_paths"] = {{"claude_code", t.claude_code}, {"codex_cli", t.codex_cli}, {"cursor_cli", t.cursor_cli},
                       {"grok_cli", t.grok_cli},       {"cursor", t.cursor},       {"vscode", t.vscode},
                       {"zed", t.zed}};
    return json::write_pretty(v);
}

// Each failure ends in `report`, so the caller cannot tell from the call whether the settings were
// stored.
void save_workspace_settings(fs::path const& home, std::string_view workspace, WorkspaceSettings const& settings,
                             AgentFileLimits limits) {
    auto const path = workspace_settings_path(home, workspace);
    auto const report = [](std::string_view reason) {
        log_line(fmt::format("Agents: could not keep this workspace's settings: {}", reason));
    };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return report(platform::os_error_text(ec.value()));
    auto held = guard(g_settings_file_mutex, path, limits);
    if (!held) return report(held.error().text);
    // A missing file loads as the defaults, so default settings would compare equal and never be
    // written; the file check makes sure the first save creates it. The comparison runs under the
    // lock, so it sees the latest finished save.
    if (load_workspace_settings(home, workspace) == settings && fs::is_regular_file(path, ec)) return;
    auto const temp = platform::unique_temp_path(path);
    if (auto replaced = platform::replace_file(path, temp, workspace_settings_text(settings)); !replaced)
        report(detail::system_reason(replaced.error(), temp, path));
}

}  // namespace palvenor::helper
