#pragma once
// The unclaimed-kickoff poll: asks the workspace for the kickoffs of the user's agents that no
// computer took yet, opens the chat of each kickoff's card and lets the relay claim the kickoff's
// message. One poll runs at a time per host, and none asks within 4 s of the last answer unless
// `poll_kickoffs_now` cleared that spacing.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"

namespace palvenor::agent {

inline constexpr Clock::duration kKickoffPollSpacing = std::chrono::seconds(4);

struct KickoffPollLimits {
    Clock::duration period = std::chrono::seconds(20);
};

// Whether the host's stop marked its agent state (no adapter starts any more).
bool host_has_stopped(Host const& host);

// One poll; ends at once while another runs or within the spacing. Never fails: a failed question
// is logged and records no spacing.
Task<void> claim_open_kickoffs(HostHandlePtr host);

// The host's long-lived task: a poll every period, the first at once (the host's
// `task_parts.kickoff_poll_round` in place of the poll when set), each counted in `started` first
// when given.
Task<void> kickoff_poll_task(HostHandlePtr host, KickoffPollLimits limits = {},
                             std::atomic<std::uint64_t>* started = nullptr);

// Waits until no poll runs (ending instead when the host stops), clears the spacing and polls once.
Task<void> poll_kickoffs_now(HostHandlePtr host);

// The body of the task that presence publishing starts after its writes resume: one poll at once.
Task<void> kickoff_poll_now_task(HostHandlePtr host);

// Starts `kickoff_poll_now_task` on the host's runtime, not waited for (presence publishing's hook).
void spawn_kickoff_poll_now(HostHandlePtr host);

}  // namespace palvenor::agent
