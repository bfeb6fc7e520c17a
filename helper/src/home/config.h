#pragma once
// The helper's two settings files, both named "config.json": the computer's settings (`Computer`)
// in the helper home and each workspace's pairing (`Config`) in its folder; and the readers of the
// agent settings the workspace sends (`ToolPaths`, `WorkspaceSettings`).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

using StringMap = std::map<std::string, std::string>;

// An app the user added to the app list.
struct ConfiguredApp {
    std::string id;
    std::string name;
    std::string path;
    std::string version;
    std::vector<std::string> args;
    StringMap env;

    friend bool operator==(ConfiguredApp const&, ConfiguredApp const&) = default;
};

// The computer-wide settings.
struct Computer {
    std::vector<ConfiguredApp> apps;
    std::vector<std::string> hidden_apps;
    StringMap env;
    std::vector<std::string> python;
    std::map<std::string, std::vector<std::string>> interpreters;
    std::optional<bool> updates;  // unset means on

    friend bool operator==(Computer const&, Computer const&) = default;
};

// One workspace's pairing.
struct Config {
    std::string workspace;     // the normalised address
    std::string helper_id;     // empty until the workspace approves the pairing
    std::string name;
    std::string mode;          // "personal", "shared" or ""
    std::string secret_store;  // "keychain", "file" or ""
    std::string actions;
    StringMap roots;

    friend bool operator==(Config const&, Config const&) = default;
};

// Program paths the owner set in the workspace.
struct ToolPaths {
    std::string claude_code;
    std::string codex_cli;
    std::string cursor_cli;
    std::string grok_cli;
    std::string cursor;
    std::string vscode;
    std::string zed;

    friend bool operator==(ToolPaths const&, ToolPaths const&) = default;
};

// The workspace's agent settings for this computer.
struct WorkspaceSettings {
    std::vector<std::string> clone_roots;
    bool clone_on_demand = false;
    std::uint32_t task_limit = 0;
    bool keep_awake = true;
    ToolPaths tool_paths;

    friend bool operator==(WorkspaceSettings const&, WorkspaceSettings const&) = default;
};

inline constexpr char kConfigFile[] = "config.json";

// Missing file: every field at its default (nothing is created). Errors: "could not read {}: {}",
// "{} is not valid: {}" (with " at line {} column {}").
std::expected<Computer, Error> load_computer(std::filesystem::path const& home);
std::expected<Config, Error> load_config(std::filesystem::path const& dir);
// Through ".config.json.{pid}.{n}.tmp" and a rename. Errors: "could not create {}: {}",
// "could not write {}: {}".
std::expected<void, Error> save_computer(std::filesystem::path const& home, Computer const& computer);
std::expected<void, Error> save_config(std::filesystem::path const& dir, Config const& config);

// The file text of each record (pretty form, one line feed at the end).
std::string computer_text(Computer const& computer);
std::string config_text(Config const& config);
// A Computer read from a JSON value by the file's rules (used on the old single-file layout).
std::expected<Computer, Error> computer_from_value(json::Value const& value);

std::expected<ToolPaths, Error> tool_paths_from_value(json::Value const& value);
std::expected<WorkspaceSettings, Error> workspace_settings_from_value(json::Value const& value);
// The same record read from a file's text (white space around it only; a member given twice rejects).
std::expected<WorkspaceSettings, Error> workspace_settings_from_text(std::string_view text);
std::expected<std::vector<std::string>, Error> strings_from_value(json::Value const& value);

}  // namespace palvenor::helper
