#pragma once
// What the relay's claim, opening and inbound handling call of the steps built beside them (the relay
// queue, the settings, the steering and the owner's permission ceiling), and the periods they keep.
// The host fills the steps once at its start; a step left empty does nothing (the ceiling then lets
// every level through).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/runtime.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/relay_core/chat.h"

namespace palvenor::agent {

// Periods of the inbound handling and the claim, with their defaults; tests shorten them.
struct RelayFlowLimits {
    std::chrono::milliseconds place_wait{3'000};        // per place in the device order
    std::chrono::milliseconds agents_fresh{30'000};     // the inbound handling's age limit of the agents
    std::chrono::milliseconds retry_unit{1'000};        // one second of a claim's retry delay
    std::uint32_t claim_tries = 5;                      // reads of a claim before it is given up
};

struct RelayFlowSteps {
    // Stamps the batch's messages as claimed here (`placed`: also "placement" "placed").
    std::function<Task<void>(std::vector<ChatMessage> batch, HeldChatHandle chat, bool placed)> claim_queued_messages;
    // Hands the chat's next waiting batch to the inbound handling.
    std::function<Task<void>(HeldChatHandle chat)> run_next_batch;
    // The fresh-context notice after a reopening that replayed earlier turns.
    std::function<Task<void>(HeldChatHandle chat, ChatMessage message, bool opened_anew)> note_fresh_context;
    // Stages the message's attached files; gives the message with their staged paths.
    std::function<Task<ChatMessage>(HeldChatHandle chat, ChatMessage message, bool images_only)> stage_context_files;
    // The claim task: runs the claim, then lets go of the cid (running claims, admitted kickoffs).
    std::function<Task<void>(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                             std::string cid)>
        claim_task;
    // Folds a message into the running turn; true when it landed.
    std::function<Task<bool>(HeldChatHandle chat, ChatMessage message)> steer_into_turn;
    // Switches the session's brand, model or effort.
    std::function<Task<void>(HeldChatHandle chat, std::optional<std::string> brand, std::optional<std::string> model,
                             std::optional<std::string> effort)>
        apply_agent_choice;
    // The level the owner's permission ceiling allows for the asked one (logging when it lowers it).
    std::function<std::string(HeldChat const& chat, std::string const& level)> ceiling_level;
};

struct RelayFlow {
    RelayFlowLimits limits;
    RelayFlowSteps steps;
};

// The one set of steps and periods of this process.
RelayFlow& relay_flow();

}  // namespace palvenor::agent
