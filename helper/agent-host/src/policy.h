#pragma once
// The permission policy: which of a brand's modes stands for a permission level, which level a mode
// stands for, how a level steps down when a session does not offer its mode, and the notice that tells
// a chat what the policy did.
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "platform/json.h"

namespace palvenor::agent {

// "ask", "accept_edits", "autonomous": least permissive first.
std::vector<std::string> permission_levels();

// The first key of `keys` whose entry in `object` is a text equal to `value`.
std::optional<std::string> key_with_value(std::vector<std::string> const& keys, json::Value const& object,
                                          std::string_view value);

// The level a brand's mode stands for; empty for none.
std::string level_for_mode(std::string_view brand, std::string_view mode);

struct PolicyMode {
    std::string mode;        // empty: leave the session's mode as it is
    std::string level_used;  // differs from the level asked for when it stepped down
    bool operator==(PolicyMode const&) const = default;
};
// The mode for `level` in `brand`, stepping down the ladder past modes the session does not offer
// (`offered`: the session's mode objects; none offered means no check).
PolicyMode policy_mode(std::string_view brand, std::string_view level, json::Value const& offered);

// Appends {"role": "notice", "content": text} to the thread's messages under its lock.
Task<void> post_policy_notice(ThreadHandle thread, std::string text);

}  // namespace palvenor::agent
