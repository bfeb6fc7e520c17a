#pragma once
// A turn's calls about its task card: the heartbeat naming its agent, the kickoff's permission
// question and timeout report, the dismissal of a card question and the turn records sent to the
// card's agent run; and the two tasks a turn starts with (the card heartbeat and the billing lookup).
//
// `TurnJobs` is the interface through which every turn state reaches them; the host builds one object
// for all its turns. The four card calls are free functions over the records client as well, so the
// host's object forwards to them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/awake.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

class Turn;

// The HTTP status of a failed card call; 0 when no answer came.
using CallStatus = std::uint16_t;

class TurnJobs {
public:
    virtual ~TurnJobs() = default;
    // POST "/v1/cards/{card}/heartbeat"; every failure is dropped.
    virtual Task<void> card_heartbeat(std::string card_id, std::string agent_id) = 0;
    // POST "/v1/agent-kickoffs/{kickoff}/permission" with `body`; the answer (null when empty).
    virtual Task<std::expected<json::Value, CallStatus>> post_kickoff_permission(std::string kickoff_id,
                                                                                 json::Value body) = 0;
    // PUT "/v1/cards/{card}/questions/{question}" with {"status": "dismissed"}; failures are dropped.
    virtual Task<void> dismiss_card_question(std::string card_id, std::string question_id) = 0;
    // The teardown of the landed task worktrees of the folder's repository; an empty folder: nothing.
    virtual Task<void> teardown_task(std::string folder) = 0;
    // POST "/v1/agent-runs/card/{card}/usage" with the record; failures other than 404 are logged.
    virtual Task<std::expected<void, CallStatus>> report_task_usage(std::string card_id, json::Value record) = 0;
    // The billing kind of the brand's coding tool: "api", "subscription" or empty.
    virtual Task<std::string> billing_kind(std::string brand) = 0;

    // Host jobs: a keep-awake hold while the workspace's "keep_awake" setting is on (dropping it
    // releases it); none otherwise. Answers at once.
    virtual std::optional<KeepAwakeHold> hold_awake() { return std::nullopt; }
    // The after-turn job for a session's working folder (never called with an empty text).
    virtual Task<void> after_turn(std::string cwd) {
        (void)cwd;
        co_return;
    }
};

using TurnJobsHandle = std::shared_ptr<TurnJobs>;

// The card calls over the records client.
Task<void> card_heartbeat(PbClient& client, std::string card_id, std::string agent_id);
Task<std::expected<json::Value, CallStatus>> post_kickoff_permission(PbClient& client, std::string kickoff_id,
                                                                     json::Value body);
Task<void> dismiss_card_question(PbClient& client, std::string card_id, std::string question_id);
Task<std::expected<void, CallStatus>> report_task_usage(PbClient& client, std::string card_id, json::Value record);

// Periods of a turn's card tasks, with their defaults.
struct CardLimits {
    std::chrono::milliseconds heartbeat{120'000};
};

// Sends the card's heartbeat every period from the turn's start (the first one period after it), each
// after the previous one has finished, until `stop` is set.
Task<void> card_heartbeat_task(std::string card_id, std::string agent_id, TurnJobsHandle jobs,
                               std::shared_ptr<Latch> stop, CardLimits limits = {});

// Asks for the billing kind of `brand` and stores it as the turn's billing text (the empty text too).
Task<void> billing_task(std::string brand, std::shared_ptr<Turn> turn);

}  // namespace palvenor::agent
