/*
 * Carries model ids from background fetches to the presence task's tables and from there to the
 * host state. Fetch tasks write only to the shared `FetchedModels`, under its lock, while
 * `ModelTables` itself is touched only by its caller. A list fetched after one round's take is
 * therefore picked up by a later one.
 */
#include "helper/agent-host/src/host/tasks/model_fetch.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/models.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brands.h"

namespace palvenor::agent {

Task<void> fetch_brand_models(AgentStateHandle agent, std::string brand, std::shared_ptr<FetchedModels> fetched) {
    auto answer = co_await fetch_adapter_models(*agent, brand);
    if (!answer) {
        host_log(fmt::format("agent host: could not read {}'s models: {}", brand, answer.error().text));
        co_return;
    }
    auto ids = model_ids(json::member_or_null(*answer, "availableModels"));
    // Nothing is stored, so the brand still counts as having no list and is asked again once the
    // spacing has passed.
    if (ids.empty()) co_return;
    std::lock_guard lock(fetched->mutex);
    fetched->models[brand] = std::move(ids);
}

void start_model_fetches(ModelTables& tables, json::Value const& brand_states, AgentStateHandle const& agent,
                         HelperServices* context, asio::any_io_executor const& ex, Clock::time_point now,
                         ModelFetchLimits const& limits) {
    for (auto const brand_view : kFetchedModelBrands) {
        std::string const brand(brand_view);
        auto const started = tables.fetch_starts.find(brand);
        // Strictly more than the spacing: with 600 s, a fetch started at 0 s is not repeated at
        // 600 s but at the first call after it.
        bool const due = started == tables.fetch_starts.end() || now - started->second > limits.every;
        auto const& state = json::member_or_null(brand_states, brand);
        if (!state.is_string() || state.get_ref<std::string const&>() != "connected") continue;
        if (tables.models.contains(brand)) continue;
        if (!due) continue;
        // Noted before the fetch runs, so a failed or still running one holds back the next as
        // well.
        tables.fetch_starts[brand] = now;
        if (context) {
            auto const programs = context->host_settings().programs;
            set_tool_paths(*agent, AdapterPaths{programs.claude_acp, programs.codex_acp, programs.antigravity_acp,
                                                programs.cursor_cli, programs.grok_cli});
        }
        // The task shares ownership of the fetched table, which stays valid even if `tables` goes
        // first.
        start_detached(ex, "model fetch", fetch_brand_models(agent, brand, tables.fetched));
    }
}

void take_fetched_models(ModelTables& tables) {
    std::lock_guard lock(tables.fetched->mutex);
    for (auto const& [brand, ids] : tables.fetched->models)
        if (!tables.models.contains(brand)) tables.models[brand] = ids;
}

void copy_models_to_host(ModelTables const& tables, BrandModelTable& host_models) {
    for (auto const& [brand, ids] : tables.models) {
        // Locked anew for each brand, so a reader in between can see some brands updated and
        // others not yet.
        std::lock_guard lock(host_models.mutex);
        host_models.models[brand] = ids;
    }
}

}  // namespace palvenor::agent
