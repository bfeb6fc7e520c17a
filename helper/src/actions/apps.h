#pragma once
// The apps this computer offers: the built-in catalogue searched with path patterns, the apps the
// workspace declares and those the user added, and the user's edits of that list.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

struct ConfiguredApp;

// One app this computer offers.
struct App {
    std::string id;
    std::string app;
    std::string name;
    std::string version;
    std::string path;
    std::string icon;                            // icon key of its picture, "" when none
    std::vector<std::string> args;
    std::string source;                          // "found", "workspace" or "added"
    std::map<std::string, std::string> env;
    bool documents = false;
    bool operator==(App const&) const = default;
};

// {id, app, name, version, path, icon}; icon left out when empty.
json::Value app_json(App const& app);

// One row of the built-in catalogue.
struct CatalogueApp {
    std::string id;
    std::string name;
    std::vector<std::string> macos;
    std::vector<std::string> windows;
    std::vector<std::string> linux;
    bool documents = false;
};

// The twelve rows, in order.
std::vector<CatalogueApp> const& app_catalogue();
// The column this build searches (linux here).
std::vector<std::string> const& catalogue_patterns(CatalogueApp const& row);

using Placeholders = std::map<std::string, std::vector<std::string>>;

struct PathMatch {
    std::filesystem::path path;
    std::optional<std::string> capture;          // the entry the first wildcard name matched
};

Placeholders app_placeholders();
std::vector<PathMatch> expand_path_pattern(std::string const& pattern, Placeholders const& placeholders);
bool glob_match(std::string const& wildcard, std::string const& name);
std::string app_slug(std::string const& text);
std::string version_from_name(std::string const& text);
std::string stem_name(std::filesystem::path const& path);

// Every app: found, workspace (`declared`, the workspace's apps value) and added, repeats removed,
// icons set. Never fails.
std::vector<App> list_apps(std::filesystem::path const& home, std::vector<ConfiguredApp> const& added,
                           json::Value const& declared);
// list_apps with its catalogue and placeholders given (tests search a fake program tree).
std::vector<App> list_apps_with(std::filesystem::path const& home, std::vector<CatalogueApp> const& catalogue,
                                Placeholders const& placeholders, std::vector<ConfiguredApp> const& added,
                                json::Value const& declared);
// The apps whose path is not hidden.
std::vector<App> visible_apps(std::vector<App> const& apps, std::vector<std::string> const& hidden);

// The user's edits of Computer.apps and Computer.hidden_apps.
std::expected<ConfiguredApp, Error> add_app(std::filesystem::path const& home, std::string const& name,
                                            std::string const& path);
std::expected<void, Error> remove_app(std::filesystem::path const& home, std::string const& id);
std::expected<void, Error> hide_app(std::filesystem::path const& home, std::string const& path);
std::expected<void, Error> restore_app(std::filesystem::path const& home, std::string const& path);

}  // namespace palvenor::helper
