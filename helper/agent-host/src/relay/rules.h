#pragma once
// The relay's pure rules over the workspace's records: whether a thread is this computer's, whether a
// kickoff may be taken, whether a remote control is recent, which user messages wait, in what order
// the user's computers act, where a thread's folder lives and how long to wait after failures. Every
// rule reads JSON values in place (a missing or wrongly typed field takes the value the rule states),
// takes the time as Unix milliseconds and this computer's device id as a text, and does no input or
// output.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/relay/judgement.h"
#include "platform/json.h"

namespace palvenor::agent {

// Periods and bounds of the rules.
inline constexpr std::int64_t kControlWindowMs = 30'000;  // a younger `relay_control` is recent
inline constexpr std::uint32_t kRetryBaseS = 25;
inline constexpr std::uint32_t kRetryCapS = 300;         // also the delay for a lost thread
inline constexpr std::uint32_t kRetryShiftCap = 16;
inline constexpr std::int64_t kDevicePlaceMs = 3'000;    // the wait per place in the device order

// The "set" test of a field is `json::is_set` (true, a non-zero number, a non-empty text, any array
// or object); members are read with `json::member_or_null` and `json::text_or_empty`.

// Not ours: kind "server"; kind "model" with `parked` set; an agent that is not among the local agent
// ids (when they are known; an empty list keeps nothing). Anything else is ours.
bool backend_is_ours(json::Value const& backend, std::optional<std::vector<std::string>> const& local_agents);

// Whether a workspace member's agents may run here under the computer's brand switches (brand id to
// value): at least one of the member's enabled brands not switched off (false), or, with none
// enabled, "claude" not switched off. Switches that are not an object allow everything.
bool agent_brand_allowed(json::Value const& member, json::Value const& brand_switches);

// How long a stamp another computer wrote (a claim's "at", a presence's "seen", a thread's
// `relay_seen`) counts as standing at `now`: the longer of how long this computer has seen it stand
// unchanged (`stood_ms`, by its own clock) and its age by this computer's clock less `spread_ms`, the
// distance the computers' clocks may be apart. A text that does not convert counts by what this
// computer saw alone.
std::int64_t stamp_standing_ms(std::string_view stamp, std::int64_t stood_ms, std::int64_t now, std::int64_t spread_ms);
// A person changed the settings of a thread pinned here less than 30 s before `now`.
bool relay_control_recent(json::Value const& session_record, std::string_view device, std::int64_t now);

// How far back the relay looks for a thread's waiting messages, by the reader's own clock.
inline constexpr std::int64_t kLookBackMs = 300'000;
// A time as the workspace writes `created` and `last_active`: the UTC time with milliseconds and a
// "Z", a blank between date and time ("2024-05-06 07:08:09.123Z").
std::string window_start_text(std::int64_t unix_ms);

// How long the parts of another computer's claim have stood, each as `stamp_standing_ms` counts it.
struct ClaimStanding {
    std::int64_t claim_ms = 0;                 // the claim, unchanged
    std::int64_t claimer_ms = 0;               // the claiming computer's presence "seen" (or its absence), unmoved
    std::optional<std::int64_t> own_ms;        // this computer's own presence "seen"; none: not listed
};
// Whether another computer's claim still binds: it has stood less than `lapse_ms`, or its computer's
// presence moved within that; or the presence is not known here (this computer's own entry is not
// listed, or has not moved for that long either: what this computer reads of the presence is not
// current), so no claim lapses.
bool claim_binds(ClaimStanding const& standing, std::int64_t lapse_ms);
// The open user messages (`is_open_user_message`) whose cids are in `cids`, oldest first, up to the first kickoff (a kickoff
// found first is taken alone).
std::vector<json::Value> next_user_batch(std::vector<json::Value> const& messages, std::set<std::string> const& cids);
// The message's `kickoff_push` when `kickoff` is set and it is a text.
std::optional<std::string> kickoff_push_of(json::Value const& message);
bool is_kickoff(json::Value const& message);
// "follow_up", "steer", "write" or "refuse": how a message wants to be handled while the agent works.
std::string inbound_mode(json::Value const& message);
// The message's `computer` when it is a text, else empty.
std::string message_computer(json::Value const& message);
// The message's `computer` when it is a non-empty text, else `fallback`.
std::string computer_or(json::Value const& message, std::string_view fallback);

// "helper:{helper}" then "desktop:{device}", each only when its id is not empty.
std::vector<std::string> claimant_tags(std::optional<std::string> const& device,
                                       std::optional<std::string> const& helper);
// The trimmed path of this computer's folder entry (by tag), else of a folder of no computer, else of
// the board's; empty when none qualifies.
std::string pick_folder_path(json::Value const& folders, std::vector<std::string> const& tags);
// The device id of the first device record that holds one of the folders; empty when none does.
std::string device_with_folder(json::Value const& folders, std::vector<json::Value> const& devices);

// A device record is available while away by `runs_while_away` (pb/records.h).
// The order of the user's computers: the preferred first, then those available while away, then by
// device id as bytes.
bool device_before(std::string_view preferred, json::Value const& a, json::Value const& b);
// How many of the user's computers act before this one.
std::size_t device_position(std::string_view device, std::vector<json::Value> const& devices,
                            std::string_view preferred);

// Seconds to wait after `failures` consecutive failed writes (0 counts as 1): 25, 50, 100, 200, then
// 300; 300 for a lost thread.
std::uint32_t relay_retry_delay(bool lost, std::uint32_t failures);

// The cids of relayed approvals that nobody decided and whose agent request is gone, oldest first.
std::vector<std::string> orphaned_approval_cids(std::vector<json::Value> const& messages);

// An ask or approval whose agent request is still open.
struct OpenAsk {
    std::string cid;
    std::string request_id;
    json::Value ask;  // null when the message has none
    bool operator==(OpenAsk const&) const = default;
};
std::optional<OpenAsk> pending_ask(json::Value const& message);
// Every relayed ask that is undecided, not being sent and still open, oldest first.
std::vector<OpenAsk> open_asks(std::vector<json::Value> const& messages);
// The trimmed, non-empty text contents, in order.
std::vector<std::string> message_texts(std::vector<json::Value> const& messages);
// The elements of every message's `context_refs` array, in order.
std::vector<json::Value> context_refs_of(std::vector<json::Value> const& messages);

}  // namespace palvenor::agent
