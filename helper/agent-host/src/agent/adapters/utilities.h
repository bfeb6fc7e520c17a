#pragma once
// The adapter utilities shared around the adapter handling: the environment by brand, the npm lookup,
// setup failures and the order of the runtimes list.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// What `adapter_env` reads of an adapter's settings.
struct AdapterSettings {
    std::string model;   // empty when none was chosen
    std::string effort;  // empty when none was chosen
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The environment variables an adapter process gets for its brand, model and effort, in order.
EnvList adapter_env(std::string_view brand, AdapterSettings const& settings);

// Whether an npm (or else npx) program can be found.
bool npm_available();

// A failure of tool preparation or task setup.
struct SetupFailure {
    std::string code;
    std::string message;
    bool operator==(SetupFailure const&) const = default;
};
SetupFailure setup_event(std::string_view code, std::string message);

// The order of the agent status's runtimes list: by "brand", then "model"; a missing or non-text
// member sorts first; texts compare byte by byte.
bool by_brand_then_model(json::Value const& a, json::Value const& b);

}  // namespace palvenor::agent
