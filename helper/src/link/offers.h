#pragma once
// What this computer offers a workspace right now (apps, actions, storage roots, mounted network
// storage), the manifest built from it, its publishing together with the app pictures the workspace
// asks for, and the status lists filled from the same offers.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/src/actions/action_records.h"
#include "helper/src/api/api.h"
#include "helper/src/actions/apps.h"
#include "helper/src/actions/mounts.h"
#include "helper/src/home/status.h"
#include "platform/json.h"

namespace palvenor::helper {

class LiveStatus;
struct RunnerServices;

// One runner's offers, behind `mutex`. `apps` and `actions` are replaced whole, never changed in
// place, so a job that copied the references keeps what it copied.
struct Offers {
    std::mutex mutex;
    std::vector<App> listed_apps;                        // hidden ones included
    std::shared_ptr<std::vector<App> const> apps = std::make_shared<std::vector<App> const>();
    std::shared_ptr<ActionScan const> actions = std::make_shared<ActionScan const>();
    std::vector<std::string> root_names;
    std::vector<Mount> mounts;
    json::Value workspace_apps;                          // the `apps` of the last look at the workspace
};

// The listed apps whose path is none of the hidden paths.
std::vector<App> offered_apps(std::vector<App> const& listed, std::vector<std::string> const& hidden);

// The body of PUT /self/manifest. The caller holds the offers mutex.
json::Value build_manifest(Offers const& offers, bool shared, RunnerServices const& services);

// The manifest, then each picture of the answer's `missing_icons` that the picture cache holds.
ApiResult<void> publish_manifest(ApiClient const& client, std::filesystem::path const& home,
                                 json::Value const& manifest, RunnerServices const& services);

// The status lists `apps`, `app_list`, `actions` and `roots` from the offers.
void status_app_entries(Status& status, Offers const& offers);

// The live status "online" with its lists from the offers (the caller holds the offers mutex).
void status_online(LiveStatus& status, Offers const& offers);
// The live status's lists from the offers; state and message unchanged (the caller holds the offers
// mutex).
void status_set_apps(LiveStatus& status, Offers const& offers);

// Logs the actions that were skipped, and for a shared helper those not offered.
void log_offer_notes(ActionScan const& actions, bool shared);

}  // namespace palvenor::helper
