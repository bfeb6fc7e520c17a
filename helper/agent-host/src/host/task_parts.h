#pragma once
// What the host's safety-net tasks (the missed-message catch-up, kickoff pushes and polls, task
// changes) keep in the `Host` and what they reach through it: the catch-up's state, the clocks, and
// the calls into the relay and the changes computation, filled in by the start.
//
// The start runs `catch_up_task` and `kickoff_poll_task` among the host's tasks; the dispatcher's
// hooks start `reconnect_catch_up`, `handle_kickoff_push` and `push_task_changes`, and presence
// publishing `kickoff_poll_now_task`, each on a task of its own (the `spawn_*` functions). Those
// four start nothing more once the stop marked the agent state (`mark_host_stopped`);
// `poll_kickoffs_now` ends then too.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/threads.h"
#include "platform/json.h"

namespace palvenor::agent {

struct Host;
using HostHandlePtr = std::shared_ptr<Host>;
class ChangeAnswers;

// The missed-message catch-up's state, behind the host's `catch_up_mutex`.
struct CatchUpState {
    std::map<std::string, std::int64_t> seen;  // message record id -> when a pass last handed it on or found it
    std::int64_t last_run = 0;                 // wall-clock start of the last pass that ran; 0: none
    bool busy = false;
    std::map<std::string, std::int64_t> retaken;      // message record id -> when a pass last offered it again
    std::map<std::string, std::int64_t> watch_reads;  // watched thread record id -> its last whole-window read
    std::set<std::string> reread;                     // threads whose read failed: the next pass reads their whole window
    std::int64_t host_started = 0;             // wall-clock time of the host's start
};

// A message a catch-up pass offers its thread's chat: the record as read (without the claim the pass
// took out of it), and whether the pass took it back from a claim that binds no one any more.
struct WaitingMessage {
    json::Value record;
    bool taken_back = false;
};

struct HostTaskParts {
    // Wall-clock milliseconds and the monotonic clock; tests set them.
    std::function<std::int64_t()> now_ms = [] { return agent::now_ms(); };
    std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
    // The catch-up's offer of one thread's waiting messages, in the thread's order, to the chat that
    // holds the thread; unset: the catch-up's own (`offer_waiting_messages`).
    std::function<Task<void>(HostHandlePtr host, std::string thread_id, std::vector<WaitingMessage> messages)>
        offer_waiting;
    // The relay's catch-up of a pushed message in a chat (opens the thread, expires stale asks, hands
    // the message on).
    std::function<Task<void>(HeldChatHandle chat, std::string message_id)> relay_catch_up = agent::relay_catch_up;
    // The relay's expiry of the relayed asks that no longer apply.
    std::function<Task<void>(HeldChatHandle chat)> expire_relayed_asks = agent::expire_relayed_asks;
    // The relay's claim of a kickoff's message (the one whose `kickoff_push` is the kickoff's id):
    // true when the thread holds it.
    std::function<Task<bool>(HeldChatHandle chat, std::string kickoff_id)> claim_relay_message =
        agent::claim_relay_message;
    // The changes computation of a change request; none: `task_change_answers()`.
    std::shared_ptr<ChangeAnswers> changes;
    // A round of the periodic kickoff poll and one of the periodic catch-up in place of the host's own
    // (`claim_open_kickoffs`, `catch_up_missed_messages`); unset: those. The start sets them from
    // the rounds it is given.
    std::function<Task<void>(HostHandlePtr host)> kickoff_poll_round;
    std::function<Task<void>(HostHandlePtr host)> catch_up_round;
    // How often `poll_kickoffs_now` looks whether a running poll has ended.
    Clock::duration poll_wait = std::chrono::milliseconds(500);
};

}  // namespace palvenor::agent
