/*
 * Turns the agent sessions of a tool overview into per-brand tables of model ids and permission
 * modes, and gives the models table a JSON form.
 */
#include "helper/agent-host/src/setup/brand_models.h"

#include "helper/agent-host/src/brands.h"

namespace palvenor::agent {

void sessions_reply(json::Value const& overview, ModelsTable& models, json::Value& modes) {
    auto const* sessions = json::member(overview, "sessions");
    if (!sessions || !sessions->is_array()) return;
    // The writes by brand below need an object, so a null or other value is replaced first.
    if (!modes.is_object()) modes = json::Value::object();
    auto const& top_brand = json::member_or_null(overview, "brand");
    for (auto const& session : *sessions) {
        auto const& own = json::member_or_null(session, "brand");
        // The session's own brand wins over the overview's; "claude" is used when neither is a
        // string.
        std::string const brand = own.is_string()        ? own.get<std::string>()
                                  : top_brand.is_string() ? top_brand.get<std::string>()
                                                          : std::string("claude");
        auto ids = model_ids(json::member_or_null(json::member_or_null(session, "models"), "availableModels"));
        // Sessions of one brand are not merged: ["a"] followed by ["b", "c"] leaves ["b", "c"],
        // and an empty list after that changes nothing.
        if (!ids.empty()) models[brand] = std::move(ids);
        auto const& session_modes = json::member_or_null(session, "modes");
        auto const& available = json::member_or_null(session_modes, "availableModes");
        if (available.is_array() && !available.empty()) {
            auto const& current = json::member_or_null(session_modes, "currentModeId");
            json::Value record = json::Value::object();
            record["modes"] = available;
            // The key is written even without a current mode, so a reader finds a string in each
            // record.
            record["mode_current"] = current.is_string() ? current : json::Value("");
            modes[brand] = std::move(record);
        }
    }
}

json::Value models_json(ModelsTable const& models) {
    // Starting from an object makes an empty table {} and not null.
    json::Value out = json::Value::object();
    for (auto const& [brand, ids] : models) out[brand] = ids;
    return out;
}

std::string first_non_empty(std::vector<std::string> const& texts) {
    for (auto const& text : texts)
        if (!text.empty()) return text;
    return {};
}

}  // namespace palvenor::agent
