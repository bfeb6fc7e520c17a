#pragma once
// The models each brand offers, as presence publishing collects them: from the live agent sessions of
// the tool overview, and for "codex" and "grok" also by a background fetch that starts the brand's
// adapter and reads the models of a scratch session. A brand with a list (from a session or a fetch)
// is not fetched again; a list from a live session is never replaced by a fetched one.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/setup/brand_models.h"
#include "platform/json.h"

namespace palvenor::agent {

// The brands whose models are fetched, in this order.
inline constexpr std::string_view kFetchedModelBrands[] = {"codex", "grok"};

struct ModelFetchLimits {
    Clock::duration every = std::chrono::seconds(600);  // at most one fetch start per brand this often
};

// Brand to model ids, written by the fetch tasks and read by the presence task; the lock is held only
// for one copy.
struct FetchedModels {
    std::mutex mutex;
    ModelsTable models;
};

// The tables the presence task keeps for its whole life.
struct ModelTables {
    ModelsTable models;                          // models by brand; never cleared
    json::Value modes = json::Value::object();   // brand to {"modes", "mode_current"}; never cleared
    std::shared_ptr<FetchedModels> fetched = std::make_shared<FetchedModels>();
    std::map<std::string, Clock::time_point> fetch_starts;  // when each brand's last fetch started
};

// One fetch task: reads the brand's models through a scratch session of its adapter; a failure is
// logged ("agent host: could not read {}'s models: {}"), an empty list dropped, a list stored under
// the brand.
Task<void> fetch_brand_models(AgentStateHandle agent, std::string brand, std::shared_ptr<FetchedModels> fetched);

// Starts the due fetches on tasks of their own (nobody waits for them): for each fetched brand whose
// state is "connected", that has no list yet and whose last fetch started more than `every` before
// `now` (or never). The settings' program paths go to the agent state before a fetch starts.
void start_model_fetches(ModelTables& tables, json::Value const& brand_states, AgentStateHandle const& agent,
                         HelperServices* context, asio::any_io_executor const& ex, Clock::time_point now,
                         ModelFetchLimits const& limits = {});

// Copies each fetched list whose brand has no list yet into the models by brand.
void take_fetched_models(ModelTables& tables);

// Puts a copy of every brand's list into the host state's models table (replacing the former one).
void copy_models_to_host(ModelTables const& tables, BrandModelTable& host_models);

}  // namespace palvenor::agent
