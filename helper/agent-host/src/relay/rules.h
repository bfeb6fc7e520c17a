#pragma once
// Which chat threads and kickoffs this computer serves.
#include "platform/json.h"

namespace palvenor::agent {

// Whether a workspace member's agents may run here under the computer's brand switches (brand id to
// value): at least one of the member's enabled brands not switched off (false), or, with none
// enabled, "claude" not switched off. Switches that are not an object allow everything.
bool agent_brand_allowed(json::Value const& member, json::Value const& brand_switches);

}  // namespace palvenor::agent
