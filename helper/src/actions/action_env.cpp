/*
 * Builds the environments that actions and the manifest reader run with. Each starts from
 * clean_env, a short list of the helper's own variables plus a search path, and is then overlaid
 * layer by layer, a later layer replacing equal names. action_env ends with the facts of the job,
 * manifest_env with the Python module path. env_entries turns a finished map into "NAME=value"
 * strings.
 */
#include "helper/src/actions/action_env.h"

#include <cstdlib>

#include "helper/src/home/config.h"
#include "helper/src/actions/scripts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::helper {

namespace {

// The parts of a ":"-separated search path; empty parts are kept.
std::vector<std::string> split_search_path(std::string const& text) {
    // "a::b" gives "a", "" and "b"; an empty text gives one empty part.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(':', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// The variables of a desktop session that programs rely on; everything else of the helper's own
// environment stays behind.
std::vector<std::string> const& kept_variables() {
    // A name added here reaches both the actions and the manifest reader, since both start from
    // clean_env. PATH is left out because clean_env sets it separately.
    static std::vector<std::string> const names{
        "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
        "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "TZ", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY",
        "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",
        "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS",
    };
    return names;
}

std::string platform_path() { return platform::system_search_path(); }

EnvMap clean_env() {
    EnvMap env;
    for (auto const& name : kept_variables()) {
        char const* value = std::getenv(name.c_str());
        // Unset variables and values that are not valid UTF-8 are left out; an empty value is
        // kept.
        if (value && text::is_valid_utf8(value)) env[name] = value;
    }
    env["PATH"] = platform_path();
    return env;
}

// Anything but a non-empty string leaves the map as it is, so a value from an earlier layer stays.
void set_env_text(EnvMap& env, std::string const& name, json::Value const& value) {
    if (!value.is_string()) return;
    auto text = value.get<std::string>();
    if (text.empty()) return;
    // A NUL would end the "NAME=value" entry early for the started program.
    std::erase(text, '\0');
    env[name] = std::move(text);
}

EnvMap action_env(json::Value const& job, ActionContext const& context, EnvMap const* further) {
    EnvMap env = clean_env();
    // Settings of the context replace the kept desktop variables, and `further` replaces both.
    for (auto const& [name, value] : context.env) env[name] = value;
    if (further)
        for (auto const& [name, value] : *further) env[name] = value;

    // A missing part gives null, from which the lookups below again get null, and set_env_text
    // skips it. A job without a task or board therefore needs no checks of its own.
    json::Value const& ctx = json::member_or_null(job, "context");
    json::Value const& task = json::member_or_null(ctx, "task");
    json::Value const& board = json::member_or_null(ctx, "board");
    set_env_text(env, "PALVENOR_URL", json::Value(context.workspace));
    set_env_text(env, "PALVENOR_HELPER_ID", json::Value(context.helper_id));
    set_env_text(env, "PALVENOR_JOB_ID", json::member_or_null(job, "id"));
    set_env_text(env, "PALVENOR_REQUESTED_BY",
                 json::member_or_null(json::member_or_null(ctx, "requested_by"), "name"));
    set_env_text(env, "PALVENOR_TASK_ID", json::member_or_null(task, "id"));
    set_env_text(env, "PALVENOR_TASK_KEY", json::member_or_null(task, "key"));
    set_env_text(env, "PALVENOR_TASK_TITLE", json::member_or_null(task, "title"));
    set_env_text(env, "PALVENOR_BOARD_ID", json::member_or_null(task, "board_id"));
    set_env_text(env, "PALVENOR_BOARD_NAME", json::member_or_null(task, "board_name"));
    // Comes after the task's "board_id", so the board's own id wins when both are present; the
    // same holds for the name at the end.
    set_env_text(env, "PALVENOR_BOARD_ID", json::member_or_null(board, "id"));
    json::Value const& folder = json::member_or_null(job, "folder");
    if (folder.is_string()) {
        auto const trimmed = std::string(paths::trim_white_space(folder.get<std::string>()));
        // A folder of nothing but white space sets no variable.
        if (!trimmed.empty())
            set_env_text(env, "PALVENOR_FOLDER", json::Value(text::decode_utf8_lossy(expand_home(trimmed).string())));
    }
    set_env_text(env, "PALVENOR_BOARD_NAME", json::member_or_null(board, "name"));
    return env;
}

void python_path(EnvMap& env, std::filesystem::path const& package_folder) {
    // The package folder goes first, so Python finds its modules before equal names elsewhere:
    // "/p" with an old value "a:b" gives "/p:a:b". The old parts were split at ":", so only the
    // package folder can fail the check below, and then the map stays unchanged.
    std::vector<std::string> entries{package_folder.string()};
    if (auto it = env.find("PYTHONPATH"); it != env.end())
        for (auto& part : split_search_path(it->second)) entries.push_back(std::move(part));
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A ":" inside an entry would split it in two for Python: such a path cannot be put on the list.
        if (entries[i].find(':') != std::string::npos) return;
        if (i) joined += ':';
        joined += entries[i];
    }
    env["PYTHONPATH"] = std::move(joined);
}

EnvMap manifest_env(ActionsSetup const& setup, EnvMap const& computer_env) {
    EnvMap env = clean_env();
    for (auto const& [name, value] : computer_env) env[name] = value;
    // Must follow the computer's variables: a PYTHONPATH among them is extended here, while in the
    // other order it would replace the package folder.
    python_path(env, setup.package_folder);
    return env;
}

ActionScan script_env(ActionsSetup const& setup, Computer const& computer) {
    // The scan belongs to no job, so none of the job's variables are set for it.
    return read_manifest(setup, manifest_env(setup, EnvMap(computer.env.begin(), computer.env.end())));
}

std::vector<std::string> env_entries(EnvMap const& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (auto const& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace palvenor::helper
