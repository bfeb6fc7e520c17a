/*
 * Creates the shared host state and gives locked access to its language, known texts and brand
 * models. The getters return copies or a plain answer made under the lock, so a caller keeps no
 * reference into a table that another thread may change. Each accessor takes a single lock, so
 * they impose no lock order.
 */
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

HostStateHandle host_state_new(AgentStateHandle agent, std::shared_ptr<PbClient> records,
                               std::shared_ptr<HelperServices> context, TaskSetupLimits limits) {
    auto state = std::make_shared<HostState>();
    state->agent = std::move(agent);
    state->records = std::move(records);
    state->context = std::move(context);
    state->limits = limits;
    return state;
}

std::string host_language(HostState const& state) {
    std::lock_guard lock(state.mutex);
    return state.language;
}

void set_host_language(HostState& state, std::string language) {
    std::lock_guard lock(state.mutex);
    state.language = std::move(language);
}

bool host_knows(HostState const& state, std::string const& text) {
    std::lock_guard lock(state.known_mutex);
    return state.known_texts.contains(text);
}

// Remembering the same text twice changes nothing, because the table is a set.
void host_remember(HostState& state, std::string text) {
    std::lock_guard lock(state.known_mutex);
    state.known_texts.insert(std::move(text));
}

std::vector<std::string> host_brand_models(HostState const& state, std::string const& brand) {
    std::lock_guard lock(state.models->mutex);
    auto it = state.models->models.find(brand);
    return it == state.models->models.end() ? std::vector<std::string>{} : it->second;
}

void set_host_brand_models(HostState& state, std::string const& brand, std::vector<std::string> models) {
    std::lock_guard lock(state.models->mutex);
    // Replaces the brand's whole list; models missing from the new one are dropped.
    state.models->models[brand] = std::move(models);
}

}  // namespace palvenor::agent
