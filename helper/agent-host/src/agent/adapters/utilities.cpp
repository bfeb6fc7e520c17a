/*
 * Builds the environment pairs an adapter process gets for its brand, looks for npm, wraps setup
 * failures and orders runtime entries. The functions share no state. The ordering rests on two
 * file-local helpers: one turns a missing or non-text member into none, the other ranks none
 * before text.
 */
#include "helper/agent-host/src/agent/adapters/utilities.h"

#include <optional>

#include "helper/agent-host/src/agent/programs.h"

namespace palvenor::agent {

EnvList adapter_env(std::string_view brand, AdapterSettings const& settings) {
    EnvList env;
    // The list stays empty here even when a model or effort is set.
    if (brand == "grok") return env;
    if (brand == "codex") {
        // With neither set the variable is left out altogether; with only effort "high" it holds
        // {"model_reasoning_effort":"high"}.
        if (!settings.model.empty() || !settings.effort.empty()) {
            json::Value config = json::Value::object();
            if (!settings.model.empty()) config["model"] = settings.model;
            if (!settings.effort.empty()) config["model_reasoning_effort"] = settings.effort;
            // The replace handler swaps invalid UTF-8 for U+FFFD, where the default strict one
            // would throw.
            env.emplace_back("CODEX_CONFIG", config.dump(-1, ' ', false, json::Value::error_handler_t::replace));
        }
        env.emplace_back("INITIAL_AGENT_MODE", "read-only");
        return env;
    }
    if (brand == "cursor") {
        env.emplace_back("NO_OPEN_BROWSER", "1");
        return env;
    }
    if (brand == "antigravity") {
        env.emplace_back("NO_BROWSER", "true");
        return env;
    }
    // Every brand not matched above ends here, so a model is always passed, while effort is passed
    // only when chosen.
    env.emplace_back("ANTHROPIC_MODEL", settings.model.empty() ? std::string("fable") : settings.model);
    if (!settings.effort.empty()) env.emplace_back("CLAUDE_CODE_EFFORT_LEVEL", settings.effort);
    return env;
}

bool npm_available() {
    return locate_program("npm", paths::OpenTool::claude_code).has_value() ||
           locate_program("npx", paths::OpenTool::claude_code).has_value();
}

SetupFailure setup_event(std::string_view code, std::string message) {
    return SetupFailure{std::string(code), std::move(message)};
}

namespace {
// The member as a text when it is one; none otherwise.
std::optional<std::string_view> text_or_none(json::Value const& v, char const* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    // The view points into the string held by `v`, so it must not outlive that value.
    return std::string_view(it->get_ref<std::string const&>());
}

// None before every text; texts by unsigned bytes (std::string_view compares as unsigned char).
int compare_part(std::optional<std::string_view> a, std::optional<std::string_view> b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    int c = a->compare(*b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

bool by_brand_then_model(json::Value const& a, json::Value const& b) {
    int c = compare_part(text_or_none(a, "brand"), text_or_none(b, "brand"));
    if (c != 0) return c < 0;
    // Equal pairs answer false, as a sort's comparator must.
    return compare_part(text_or_none(a, "model"), text_or_none(b, "model")) < 0;
}

}  // namespace palvenor::agent
