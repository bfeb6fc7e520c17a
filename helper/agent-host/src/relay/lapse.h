#pragma once
// Whether another computer's pin of a thread or claim of a message still binds, judged by what this
// computer itself saw: how long the stamps that computer writes (the thread's liveness stamp, the
// claim, its presence "seen") have stood unchanged by this computer's own clock, so that a clock
// minutes off on either side neither frees a live computer's thread or message nor holds a dead
// one's for minutes (rules.h's stamp_standing_ms, pin_holds and claim_binds over the relay's
// sightings and flow limits); and the judgement of a thread's page as this computer sees it now.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/host_jobs.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "platform/json.h"

namespace palvenor::agent {

class Relay;

// Whether the thread `thread_id`'s pin to another computer holds, `relay_seen` read now (wall-clock
// `now`, monotonic `at`) among the stamps this computer saw of it. Not pinned elsewhere: false.
bool pin_holds_now(Relay& relay, std::string const& thread_id, json::Value const& backend,
                   json::Value const& relay_seen, std::int64_t now, Clock::time_point at);
// Whether the claim in the stored message `message_id`, naming another computer, still binds; the
// claim and `listed` (every computer the presence lists, however long ago it was seen, each by its
// "device" or "key" with its "seen") read now. A claim naming no computer, or this one: false.
bool claim_binds_now(Relay& relay, std::string const& message_id, json::Value const& claim, Records const& listed,
                     std::int64_t now, Clock::time_point at);

// Who asks the judgement, and what it knows of the thread.
struct JudgeHere {
    bool claim_run = false;    // a claim run of the chat: its own earlier claims wait with the free ones
    bool pin_holds = false;    // the thread's pin to another computer holds
    std::int64_t started = 0;  // when this run of the host began (its own claims made before it lapsed)
    std::optional<std::int64_t> look_back_ms;  // the look-back cut by the page's own times (JudgementInputs)
    std::set<std::string> given;               // the cids handed to the asking claim run (JudgementInputs)
    // The asker's clocks when it has its own (the catch-up's); none: the relay's.
    std::optional<std::int64_t> now;
    std::optional<Clock::time_point> at;
};
// The judgement of a thread's stored page for this computer now: the page merged with the chat's copy
// (no chat: the page alone); what runs on the chat here; other computers' claims judged by what this
// computer saw of them and of their computers' presence (read once, when a claim asks for it).
Task<ThreadVerdict> judge_page(Relay& relay, HeldChatHandle chat, std::vector<json::Value> const& page, JudgeHere here);

}  // namespace palvenor::agent
