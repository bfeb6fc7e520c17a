/*
 * Turns one runner's offers into what others see of them: the manifest JSON for the workspace, the
 * lists in the local status, and log lines for actions left out. The manifest and the status lists
 * are read straight from the shared offers, while publishing takes the finished JSON, so its
 * network calls need no access to the offers. Filtering the apps comes first, because both views
 * read the filtered list.
 */
#include "helper/src/link/offers.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/link/run.h"
#include "platform/system.h"

namespace palvenor::helper {

// Keeps the listed order and any duplicates. A hidden path must equal the app's path: listed /a,
// /b, /c with hidden /b gives /a, /c, and a hidden path that matches no app changes nothing.
std::vector<App> offered_apps(std::vector<App> const& listed, std::vector<std::string> const& hidden) {
    std::vector<App> out;
    for (auto const& app : listed)
        if (std::find(hidden.begin(), hidden.end(), app.path) == hidden.end()) out.push_back(app);
    return out;
}

// Both shared pointers in the offers are dereferenced unchecked, so whoever replaces them must put
// a list there, if only an empty one, and never null.
json::Value build_manifest(Offers const& offers, bool shared, RunnerServices const& services) {
    json::Value m = json::Value::object();
    m["version"] = std::string(kHelperVersion);
    m["hostname"] = computer_name();
    m["os"] = std::string(platform::system_key());
    m["arch"] = std::string(platform::arch_key());
    json::Value apps = json::Value::array();
    for (auto const& app : *offers.apps) apps.push_back(services.app_json(app));
    m["apps"] = std::move(apps);
    json::Value actions = json::Value::array();
    // The number of offered apps and the shared flag go in with the scanned actions, so this list
    // can differ from the status's, which takes its names straight from the scan.
    for (auto const& decl : services.list_actions(offers.apps->size(), shared, offers.actions->actions)) actions.push_back(decl);
    m["actions"] = std::move(actions);
    m["roots"] = offers.root_names;
    json::Value mounts = json::Value::array();
    for (auto const& mount : offers.mounts) mounts.push_back(services.mount_json(mount));
    m["mounts"] = std::move(mounts);
    return m;
}

// Only a failed manifest request is returned as an error; a picture that cannot be sent is logged
// and the next one is tried.
ApiResult<void> publish_manifest(ApiClient const& client, std::filesystem::path const& home,
                                 json::Value const& manifest, RunnerServices const& services) {
    auto answer = client.put_manifest(manifest);
    if (!answer) return std::unexpected(answer.error());
    // An answer without a list of wanted pictures still counts as published.
    if (!answer->is_object()) return {};
    auto const missing = answer->find("missing_icons");
    if (missing == answer->end() || !missing->is_array()) return {};
    for (auto const& id : *missing) {
        if (!id.is_string()) continue;
        auto png = services.read_cached_icon(home, id.get<std::string>());
        if (!png) continue;
        if (auto sent = client.put_icon(id.get<std::string>(), *png); !sent)
            log_text(fmt::format("Could not hand the workspace an app's picture: {}", api_error_text(sent.error())));
    }
    return {};
}

// Each list is emptied or overwritten first, so a repeated call replaces the entries instead of
// adding to them.
void status_app_entries(Status& status, Offers const& offers) {
    status.apps.clear();
    for (auto const& app : *offers.apps) status.apps.push_back(app.name);
    status.app_list.clear();
    // Hidden apps stay in this list, unlike in the names above.
    for (auto const& app : offers.listed_apps)
        status.app_list.push_back(StatusApp{.id = app.id, .name = app.name, .path = app.path, .source = app.source,
                                            .icon = app.icon});
    status.actions.clear();
    for (auto const& decl : offers.actions->actions)
        if (decl.is_object())
            if (auto it = decl.find("name"); it != decl.end() && it->is_string()) status.actions.push_back(it->get<std::string>());
    status.roots = offers.root_names;
}

void status_online(LiveStatus& status, Offers const& offers) {
    status.online([&](Status& s) { status_app_entries(s, offers); });
}

void status_set_apps(LiveStatus& status, Offers const& offers) {
    status.set_apps([&](Status& s) { status_app_entries(s, offers); });
}

void log_offer_notes(ActionScan const& actions, bool shared) {
    for (auto const& entry : actions.errors) {
        // Stands in when an entry names no file: an empty "file" with the error "bad" logs
        // "Skipped the actions folder: bad".
        std::string file = "the actions folder";
        std::string error;
        if (entry.is_object()) {
            if (auto it = entry.find("file"); it != entry.end() && it->is_string() && !it->get<std::string>().empty())
                file = it->get<std::string>();
            if (auto it = entry.find("error"); it != entry.end() && it->is_string()) error = it->get<std::string>();
        }
        log_text(fmt::format("Skipped {}: {}", file, error));
    }
    if (!shared) return;
    for (auto const& decl : actions.actions) {
        if (!decl.is_object()) continue;
        auto it = decl.find("interactive");
        // Only a boolean true counts as interactive; a missing value or the text "true" logs
        // nothing.
        if (it == decl.end() || !it->is_boolean() || !it->get<bool>()) continue;
        std::string id;
        if (auto i = decl.find("id"); i != decl.end() && i->is_string()) id = i->get<std::string>();
        log_text(fmt::format("Not offered: {} opens a window, and this helper is shared.", id));
    }
}

}  // namespace palvenor::helper
