#pragma once
// The permission policy: which of a brand's modes stands for a permission level, which level a mode
// stands for, how a level steps down when a session does not offer its mode, and the notice that tells
// a chat what the policy did.
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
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

// The ceiling when the owner set none (or something else).
inline constexpr std::string_view kDefaultPermissionCeiling = "accept_edits";
// "ask", "accept_edits" or "autonomous" as given; anything else the default.
std::string permission_ceiling_or_default(std::string_view ceiling);

struct WithinCeiling {
    std::string text;      // the level or mode to use
    bool lowered = false;  // `text` is then the ceiling, a level, in place of what was asked
    bool operator==(WithinCeiling const&) const = default;
};
// A permission level, or a mode as the workspace names it (a mode counts by the level it stands for
// in the brand), held to the ceiling: one above it becomes the ceiling's level, with the log line
// "agent host: the workspace asked for {} and this computer allows at most {}"; anything else passes
// unchanged.
WithinCeiling within_permission_ceiling(std::string_view asked, std::string_view brand, std::string_view ceiling);

// The level a task runs at: a kickoff's level while there is one, else the session's own ("ask" when
// that is empty), held to the ceiling.
std::string task_level_within_ceiling(std::string_view kickoff_level, std::string_view permission_level,
                                      std::string_view brand, std::string_view ceiling);

// Appends {"role": "notice", "content": text} to the thread's messages under its lock.
Task<void> post_policy_notice(ThreadHandle thread, std::string text);

}  // namespace palvenor::agent
