#pragma once
// Ending the asks a turn put into its chat thread while the agent's request stays open: a person's
// choice on an approval, a stop of the running turn (the prompt cancelled, every open ask answered),
// and the expiry of the open asks when nobody will answer them any more. An open ask is an item of
// kind "approval" or "ask" that stands for an agent request ("acp") and is not decided yet; ending it
// sets "decided" and then "state" to null.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"

namespace palvenor::agent {

// The "request_id" inside the item's "state" when it is a non-empty text.
std::optional<std::string> question_request_id(ChatMessage const& item);

// The request ids of the open asks of one kind ("approval" or "ask"), in thread order.
std::vector<std::string> pending_request_ids(std::vector<ChatMessage> const& items, std::string_view kind);

// Applies a person's choice ("allow_once", "allow_always", "reject", or a key of the approval's
// options) on the approval `cid`: the adapter gets the chosen option, or "cancelled" when the choice
// names none. The item then reads "apply" when an allowing option was delivered, "skip" when a
// rejection or no option was, "expired" when the answer could not be delivered. An unknown cid, an item
// that is not an agent request, one already decided or without a request id: nothing happens.
Task<void> apply_approval_choice(std::string cid, std::string choice, std::shared_ptr<Turn> turn);

// Stops the running turn once: the open asks expire, the prompt is cancelled, then every open approval
// is answered "cancelled" and every open question {"action": "cancel"}. Each call to the adapter is
// given up after the turn's cancel limit. False (nothing done) when no turn runs or a stop is under way.
Task<bool> stop_turn(std::shared_ptr<Turn> turn);

// Marks every open ask of the thread "expired" (the adapter is not answered) after withdrawing the
// turn's timed approvals; true, and the change hook fired, when an item changed.
Task<bool> expire_turn_asks(std::shared_ptr<Turn> turn);

// Sets the turn's steering block from the thread's items: on while an approval of an agent request
// waits for a person, or while a person's answer to a question is on its way to the agent ("sending");
// off otherwise. A message written meanwhile then waits as a follow-up instead of steering the turn.
// The caller holds the thread's lock (taken before the turn lock) and has just changed those items.
void update_steering_block(Turn& turn, std::vector<ChatMessage> const& messages);

}  // namespace palvenor::agent
