#pragma once
// The resident adapter table: at most one live adapter per key (brand, model, effort), shared by all
// its sessions; about six kept, the longest-idle one evicted before a start; Grok Build restarted on
// a new sign-in; the current spec and its entry points; the queries of the idle sweep and parking.
//
// A start reserves its key while it spawns and initialises without the table lock: other callers of
// that key wait for its outcome and share its process; other keys go on meanwhile.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"

namespace palvenor::agent {

// Makes sure a live adapter of `key` (a normalised key) is resident. Takes the table lock itself and
// holds it across no wait on an adapter. `except`: the session on whose behalf it is asked (its own
// prompt does not hold back a Grok restart).
Task<std::expected<void, Error>> start_adapter(AgentState& state, AgentSpec key,
                                               std::optional<std::string> except = std::nullopt);
// What start_adapter_noted found: whether this call launched the key's adapter where no live one was
// (another caller's start under way counts as theirs), and the adapter's last use as this call left
// it, set under the table lock: a later use by any other caller moves it.
struct AdapterStartNote {
    bool launched = false;
    Clock::time_point last_used;
};
Task<std::expected<AdapterStartNote, Error>> start_adapter_noted(AgentState& state, AgentSpec key,
                                                                 std::optional<std::string> except = std::nullopt);

// The adapter resident under `key`, or null (caller holds the table lock).
AdapterHandle resident_adapter(AdapterTable const& table, AgentSpec const& key);

// Sets the current spec (the argument, else the current one, normalised) and starts its adapter;
// answers a copy of its initialize result.
Task<std::expected<json::Value, Error>> ensure_spec_adapter(AgentState& state, std::optional<AgentSpec> spec);
// The same for a brand: the current spec when it is of that brand, else the brand alone.
Task<std::expected<json::Value, Error>> ensure_brand_adapter(AgentState& state, std::string brand);

struct EvictionCandidate {
    AgentSpec key;
    Clock::duration idle{};
    bool busy = false;
};
std::vector<EvictionCandidate> resident_adapters(AdapterTable const& table);
// The keys that may be closed, longest idle first (stable for equal idle times).
std::vector<AgentSpec> eviction_order(std::vector<EvictionCandidate> const& candidates,
                                      std::optional<AgentSpec> const& protected_key,
                                      std::optional<AgentSpec> const& starting, Clock::duration min_idle);
// The current spec when its resident adapter can close single sessions.
std::optional<AgentSpec> adapter_key_if_closable(AdapterTable const& table);

struct LiveSession {
    std::string id;
    Clock::duration idle{};
    bool in_use = false;
};
// The sessions open in the live adapter of their spec, in table order.
std::vector<LiveSession> sessions_matching(AdapterTable const& table, std::optional<std::string> const& except);

// Some session of the key runs a prompt, whatever adapter it is open in.
bool adapter_has_busy_session(std::map<std::string, AdapterSession> const& sessions, AgentSpec const& key);

}  // namespace palvenor::agent
