#pragma once
// What people choose for a relayed chat in the workspace, carried over to the chat's agent session:
// the thread record's backend (agent, level, brand, model, effort), its one-shot commands
// (`relay_control`: "stop", "fresh") and its session choices (`relay_config`: mode, level, model,
// effort), and the tasks that act on them without the record handling waiting for an agent. Every
// permission level the workspace grants passes the owner's ceiling first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/relay/chat.h"
#include "platform/json.h"

namespace palvenor::agent {

// Periods of the settings (a `relay_control` is acted on while younger than `kControlWindowMs`).
inline constexpr std::int64_t kConfigStaleMs = 120'000;  // an older `relay_config` is only cleared
inline constexpr std::int64_t kSeenRepublishMs = 25'001; // a `relay_seen` this old asks for a stamp

// The relay's ceiling now (the host's settings, read on every call; the default without them).
std::string relay_permission_ceiling(Relay const& relay);

// Drops the chat's deferred model and effort when the session already runs with them (and marks the
// workspace's config for clearing); true when it dropped them.
bool drop_deferred_settings_in_effect(HeldChat& chat, SessionSnapshot const& snapshot);

// within_permission_ceiling (policy.h) with the chat's relay ceiling and its session's brand.
WithinCeiling within_permission_ceiling(HeldChat const& chat, std::string_view asked);

// Carries the record's settings over to the chat's session and starts the stop, fresh, config and
// publish tasks it asks for, without waiting for them. Never fails; failures are logged.
Task<void> apply_relay_settings(HeldChatHandle chat, json::Value record);
// The same, judging the record's times against `now` (Unix milliseconds).
Task<void> apply_relay_settings(HeldChatHandle chat, json::Value record, std::int64_t now);
// Applies the record the chat's thread holds in memory, after restarting the heartbeat's back-off.
Task<void> reapply_relay_settings(HeldChatHandle chat);
// Switches the session's brand, model or effort (a model alone may switch the brand); a switched
// brand closes the agent session so that the next turn opens the new brand's.
Task<void> apply_agent_choice(HeldChatHandle chat, std::optional<std::string> brand,
                              std::optional<std::string> model, std::optional<std::string> effort);

// Applies the deferred mode or level at once, and the model and effort once no claim or turn runs.
Task<void> remote_config_task(HeldChatHandle chat);
// Stops the running turn.
Task<void> relay_stop_task(TurnHandle turn);
// Closes the agent session, posts the fresh-context notice and lets the waiting messages run anew.
Task<void> relay_fresh_task(HeldChatHandle chat);

}  // namespace palvenor::agent
