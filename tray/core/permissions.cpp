/*
 * Derives the app's permission data from the single list kPageCommands. The manifest gets an allow
 * and a deny entry for each command, the capability only the allow names; both build their
 * identifiers through the same helper, so a granted name matches a manifest key.
 */
#include "tray/core/permissions.h"

#include <algorithm>

namespace palvenor::tray {

namespace {

std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    id += command;
    // Starts after the prefix, so only the command changes: "hide_window" becomes
    // "allow-hide-window".
    std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
    return id;
}

}  // namespace

std::string allow_permission(std::string_view command) { return permission_id("allow-", command); }
std::string deny_permission(std::string_view command) { return permission_id("deny-", command); }

PermissionManifest app_manifest() {
    PermissionManifest manifest;
    for (auto const command : kPageCommands) {
        auto allow = allow_permission(command);
        auto deny = deny_permission(command);
        manifest.permissions.emplace(allow, CommandPermission{allow, {std::string(command)}, {}});
        manifest.permissions.emplace(deny, CommandPermission{deny, {}, {std::string(command)}});
    }
    return manifest;
}

ManifestTable manifest_table() {
    ManifestTable table;
    table.emplace(kAppManifest, app_manifest());
    return table;
}

PageCapability page_capability() {
    PageCapability capability;
    capability.windows = {"main"};
    // The grants read like "app:allow-hide-window"; no deny permission is listed.
    for (auto const command : kPageCommands)
        capability.permissions.push_back(std::string(kAppManifest) + ":" + allow_permission(command));
    return capability;
}

}  // namespace palvenor::tray
