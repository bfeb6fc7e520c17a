/*
 * Turns settings JSON into plain records and back. Reading has two steps: `json::read_shaped`
 * checks a value against a shape and fills in defaults, then a converter ending in `_of` copies
 * the members out by lookups that rely on that check. A converter must therefore be given only a
 * checked value, and a new member needs its shape, its converter and, for the two records kept on
 * disk, its text writer changed together. `load` and `save` hold the file handling that both disk
 * records share, while the `_from_value` readers start from JSON that is already parsed.
 */
#include "helper/src/home/config.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

namespace fs = std::filesystem;
using json::string_field;
using json::strings_value;
using json::Value;

// Built at the first call and then shared by the shapes that nest it. C++ runs the initialiser of
// a function-local static once, even when threads meet here.
json::ShapePtr strings_shape() {
    static auto const s = json::sequence(json::string());
    return s;
}
// Keys are free but each value is checked as a string, which `string_map` counts on when it
// converts them.
json::ShapePtr string_map_shape() {
    static auto const s = json::map(json::string());
    return s;
}

// An entry that gives only `id`, `name` and `path` passes and comes out with version "", no args
// and no env, so `computer_of` can look up all six members.
json::ShapePtr configured_app_shape() {
    static auto const s = json::record("ConfiguredApp", {
        json::required("id", json::string()),
        json::required("name", json::string()),
        json::required("path", json::string()),
        json::with_default("version", json::string(), ""),
        json::with_default("args", strings_shape(), Value::array()),
        json::with_default("env", string_map_shape(), Value::object()),
    });
    return s;
}

// No member is required, so an empty object passes; `load` depends on this when the file is
// missing. `updates` may be null, which carries "not set" to `computer_of` as something other than
// true or false.
json::Shape const& computer_shape() {
    static auto const s = json::record("Computer", {
        json::with_default("apps", json::sequence(configured_app_shape()), Value::array()),
        json::with_default("hidden_apps", strings_shape(), Value::array()),
        json::with_default("env", string_map_shape(), Value::object()),
        json::with_default("python", strings_shape(), Value::array()),
        json::with_default("interpreters", json::map(strings_shape()), Value::object()),
        json::with_default("updates", json::optional_boolean(), nullptr),
    });
    return *s;
}

// As in `computer_shape`, no member may become required while `load` uses this for a missing file.
// `mode` and `secret_store` are checked only as strings, so other words than the expected ones
// reach the caller unchanged.
json::Shape const& config_shape() {
    static auto const s = json::record("Config", {
        json::with_default("workspace", json::string(), ""),
        json::with_default("helper_id", json::string(), ""),
        json::with_default("name", json::string(), ""),
        json::with_default("mode", json::string(), ""),
        json::with_default("secret_store", json::string(), ""),
        json::with_default("actions", json::string(), ""),
        json::with_default("roots", string_map_shape(), Value::object()),
    });
    return *s;
}

// `tool_paths_of` looks up the same seven names by hand, so a name changed here must be changed
// there too.
char const* const kToolPathNames[] = {"claude_code", "codex_cli", "cursor_cli", "grok_cli", "cursor", "vscode", "zed"};

// The fields come from a loop, so a lambda that runs once builds them for the static.
json::ShapePtr tool_paths_shape() {
    static auto const s = [] {
        std::vector<json::Field> fields;
        for (auto name : kToolPathNames) fields.push_back(json::with_default(name, json::string(), ""));
        return json::record("ToolPaths", std::move(fields));
    }();
    return s;
}

// The lists of texts and the tool paths are read by their own readers (`strings_from_value`,
// `tool_paths_from_value`) once the record's shape has been checked.
json::Shape const& workspace_settings_shape() {
    // `json::any()` lets `clone_roots` and `tool_paths` through at this level, so a fault inside
    // them is reported by the second reading in `workspace_settings_of`. The other defaults repeat
    // the member initialisers of `WorkspaceSettings`: false, 0 and true.
    static auto const s = json::record("WorkspaceSettings", {
        json::with_default("clone_roots", json::any(), Value::array()),
        json::with_default("clone_on_demand", json::boolean(), false),
        json::with_default("task_limit", json::u32(), 0),
        json::with_default("keep_awake", json::boolean(), true),
        json::with_default("tool_paths", json::any(), Value::object()),
    });
    return *s;
}

// Conversions from a value the shapes above have already checked.
std::vector<std::string> strings(Value const& v) { return v.get<std::vector<std::string>>(); }
// The result is ordered by key, so the order of the members in the JSON is not kept.
StringMap string_map(Value const& v) {
    StringMap out;
    for (auto const& [key, value] : v.items()) out[key] = value.get<std::string>();
    return out;
}
Computer computer_of(Value const& v) {
    Computer c;
    for (auto const& app : v.at("apps")) {
        // Filled by position: the order must follow the fields of `ConfiguredApp`, and swapping
        // two of the strings would still compile.
        c.apps.push_back(ConfiguredApp{string_field(app, "id"), string_field(app, "name"),
                                       string_field(app, "path"), string_field(app, "version"),
                                       strings(app.at("args")), string_map(app.at("env"))});
    }
    c.hidden_apps = strings(v.at("hidden_apps"));
    c.env = string_map(v.at("env"));
    c.python = strings(v.at("python"));
    for (auto const& [key, value] : v.at("interpreters").items()) c.interpreters[key] = strings(value);
    // Null leaves the optional unset, and `computer_text` then writes no member, so a load
    // followed by a save does not turn "not set" into a choice.
    if (auto const& u = v.at("updates"); u.is_boolean()) c.updates = u.get<bool>();
    return c;
}

Config config_of(Value const& v) {
    // Also by position. Six of the seven values are strings, so the compiler will not notice a
    // wrong order.
    return Config{string_field(v, "workspace"), string_field(v, "helper_id"), string_field(v, "name"),
                  string_field(v, "mode"), string_field(v, "secret_store"), string_field(v, "actions"),
                  string_map(v.at("roots"))};
}

ToolPaths tool_paths_of(Value const& v) {
    return ToolPaths{string_field(v, "claude_code"), string_field(v, "codex_cli"),
                     string_field(v, "cursor_cli"), string_field(v, "grok_cli"),
                     string_field(v, "cursor"), string_field(v, "vscode"), string_field(v, "zed")};
}

// Starting from an object makes an empty map come out as `{}`, which the map shape accepts when it
// is read again.
Value map_value(StringMap const& map) {
    Value out = Value::object();
    for (auto const& [k, v] : map) out[k] = v;
    return out;
}

// The file's text of `path` as UTF-8, or std::nullopt when it is not there.
std::expected<std::optional<std::string>, Error> read_text(fs::path const& path) {
    auto bytes = TRY(platform::read_file_or_missing(path));
    // A missing file skips this test and leaves as an empty optional. An empty file is different:
    // it is a text that is there, and it goes on to the JSON reader.
    if (bytes && !text::is_valid_utf8(*bytes))
        return fail(fmt::format("could not read {}: stream did not contain valid UTF-8", path.string()));
    return bytes;
}

// `T` appears only in the return type and cannot be deduced, so callers name it, as in
// `load<Computer>`.
template <class T, class Convert>
std::expected<T, Error> load(fs::path const& dir, json::Shape const& shape, Convert convert) {
    auto const path = dir / kConfigFile;
    auto text = TRY(read_text(path));
    // The result is dereferenced unchecked, which holds only while each member of `shape` has a
    // default.
    if (!text) return convert(*json::read_shaped(Value::object(), shape));
    // The view marks this as text to parse; `read_shaped` is also called in this file with a value
    // that is parsed already.
    auto value = json::read_shaped(std::string_view(*text), shape);
    if (!value) return fail(fmt::format("{} is not valid: {}", path.string(), value.error().text));
    return convert(*value);
}

// The folder is made first because a first save may come before it exists. The text then goes to a
// temporary file that replaces the target, so a reader does not meet a half-written one.
std::expected<void, Error> save(fs::path const& dir, std::string const& text) {
    TRY_VOID(platform::create_dirs(dir));
    auto const path = dir / kConfigFile;
    return platform::replace_file_naming_target(path, platform::unique_temp_path(path), text);
}

}  // namespace

// `apps` and `env` are written even when empty, the other members only when they hold something.
// Leaving those out loses nothing, since `computer_shape` supplies the same empty value at the
// next load.
std::string computer_text(Computer const& c) {
    Value v = Value::object();
    Value apps = Value::array();
    for (auto const& app : c.apps) {
        apps.push_back(Value::object({{"id", app.id},
                                      {"name", app.name},
                                      {"path", app.path},
                                      {"version", app.version},
                                      {"args", strings_value(app.args)},
                                      {"env", map_value(app.env)}}));
    }
    v["apps"] = std::move(apps);
    if (!c.hidden_apps.empty()) v["hidden_apps"] = strings_value(c.hidden_apps);
    v["env"] = map_value(c.env);
    if (!c.python.empty()) v["python"] = strings_value(c.python);
    if (!c.interpreters.empty()) {
        Value interpreters = Value::object();
        for (auto const& [k, list] : c.interpreters) interpreters[k] = strings_value(list);
        v["interpreters"] = std::move(interpreters);
    }
    // This asks whether the optional is set, not what it holds: an explicit false is written, and
    // only an unset one is left out.
    if (c.updates) v["updates"] = *c.updates;
    return json::write_pretty(v) + "\n";
}

// `mode`, `actions` and `roots` are left out when empty and come back empty from the defaults of
// `config_shape`; the other four members are written in any case.
std::string config_text(Config const& c) {
    Value v = Value::object();
    v["workspace"] = c.workspace;
    v["helper_id"] = c.helper_id;
    v["name"] = c.name;
    if (!c.mode.empty()) v["mode"] = c.mode;
    v["secret_store"] = c.secret_store;
    if (!c.actions.empty()) v["actions"] = c.actions;
    if (!c.roots.empty()) v["roots"] = map_value(c.roots);
    return json::write_pretty(v) + "\n";
}

std::expected<Computer, Error> load_computer(fs::path const& home) {
    return load<Computer>(home, computer_shape(), computer_of);
}

std::expected<Config, Error> load_config(fs::path const& dir) { return load<Config>(dir, config_shape(), config_of); }

std::expected<void, Error> save_computer(fs::path const& home, Computer const& computer) {
    return save(home, computer_text(computer));
}

std::expected<void, Error> save_config(fs::path const& dir, Config const& config) { return save(dir, config_text(config)); }

// Shares shape and converter with `load_computer`, so defaults and checks are the same. The error
// carries no file path, as none is known here.
std::expected<Computer, Error> computer_from_value(json::Value const& value) {
    auto v = TRY(json::read_shaped(value, computer_shape()));
    return computer_of(v);
}

std::expected<ToolPaths, Error> tool_paths_from_value(json::Value const& value) {
    auto v = TRY(json::read_shaped(value, *tool_paths_shape()));
    return tool_paths_of(v);
}

std::expected<std::vector<std::string>, Error> strings_from_value(json::Value const& value) {
    auto v = TRY(json::read_shaped(value, *strings_shape()));
    return strings(v);
}

namespace {

// A record that `workspace_settings_shape` has checked, with its list and tool paths read.
std::expected<WorkspaceSettings, Error> workspace_settings_of(Value const& v) {
    // Braced initialisers run from left to right, so when both are bad, `clone_roots` is reported
    // and `tool_paths` is not read.
    return WorkspaceSettings{TRY(strings_from_value(v.at("clone_roots"))), v.at("clone_on_demand").get<bool>(),
                             v.at("task_limit").get<std::uint32_t>(), v.at("keep_awake").get<bool>(),
                             TRY(tool_paths_from_value(v.at("tool_paths")))};
}

}  // namespace

std::expected<WorkspaceSettings, Error> workspace_settings_from_value(json::Value const& value) {
    return workspace_settings_of(TRY(json::read_shaped(value, workspace_settings_shape())));
}

std::expected<WorkspaceSettings, Error> workspace_settings_from_text(std::string_view text) {
    return workspace_settings_of(TRY(json::read_shaped(text, workspace_settings_shape())));
}

}  // namespace palvenor::helper
