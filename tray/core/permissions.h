#pragma once
// The permissions of the page's commands: an allow and a deny permission for each of the 26 commands
// in the app's own manifest, the manifest table the access checker holds, and the one capability
// that grants the page the 26 allow permissions from window "main", local pages only.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::tray {

// The page's commands, in byte order.
inline constexpr std::array<std::string_view, 26> kPageCommands{
    "agent_sessions", "agents_off",     "agents_on",   "agents_tools",   "app_add",        "app_hide",
    "app_icons",      "app_pick",       "app_remove",  "app_restore",    "app_state",      "helper_rename",
    "hide_window",    "install_service", "open_page",  "pair_cancel",    "pair_start",     "remove_service",
    "reveal",         "set_autostart",  "set_paused",  "tool_link",      "tool_unlink",    "unpair",
    "update_check",   "update_restart",
};

// The manifest of the app's own commands, by the name the capability uses for it.
inline constexpr char kAppManifest[] = "app";

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allowed;   // command names
    std::vector<std::string> denied;
};

struct PermissionGroup {
    std::string identifier;               // "default"
    std::vector<std::string> permissions; // what it stands for
};

struct PermissionManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, CommandPermission> permissions;   // by identifier, byte order
};

// The manifests by name: the app's own alone (the page reaches no shell or plugin command).
using ManifestTable = std::map<std::string, PermissionManifest>;

// What the capability grants: "{manifest}:{permission}" names.
struct PageCapability {
    std::vector<std::string> windows;       // window label patterns
    std::vector<std::string> permissions;
    bool local_only = true;                 // no remote page is admitted
};

// "allow-" / "deny-" and the command with every "_" made "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The app's 52 permissions; it has no default group.
PermissionManifest app_manifest();
ManifestTable manifest_table();
// Window "main", local pages, the 26 allow permissions and nothing else.
PageCapability page_capability();

}  // namespace palvenor::tray
