#pragma once
// The turn record of one chat thread: what every run of a prompt shares (language, machine name, chat
// thread, agent session, the host's card calls) and the run's changing state behind the turn lock, a
// plain mutex held only for short copies and changes, never across a wait. When the chat thread's
// lock is needed too, it is taken first; the session's lock may be taken inside the turn lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/session/record.h"
#include "helper/agent-host/src/subagents.h"
#include "helper/agent-host/src/turn/card_calls.h"
#include "helper/agent-host/src/turn/usage.h"

namespace palvenor::agent {

// A task started for the turn that can be told to stop: a stopped task that is sleeping ends at once;
// one that is calling out finishes that call and then sees the mark.
struct TaskHandle {
    std::shared_ptr<Latch> stop;
    void request_stop() const {
        if (stop) stop->set();
    }
};

// One approval of a card kickoff under a time limit, kept while it waits for a person.
struct TimedApproval {
    std::string cid;
    std::string request_id;  // the key of the record
    std::string card_id;
    std::string kickoff_id;
    std::string label;       // at most 200 UTF-16 code units
    std::array<std::string, 3> choices;  // allow once, always allow, reject, in the user's language
    std::string question_id;             // empty until the card question is posted
    std::array<TaskHandle, 2> timers;    // the card question, then the expiry
    bool expired = false;
};

using TurnRecordSender = Channel<json::Value>::Sender;

// Periods of a kickoff's time-limited approvals, with their defaults; tests shorten them.
struct PermissionLimits {
    double minute_ms = 60'000.0;                       // the length of one minute of "timeout_min"
    std::chrono::milliseconds question_floor{30'000};  // the card question waits at least this
    std::chrono::milliseconds cancel_limit{5'000};     // the prompt's cancel is given up after this
};

struct TurnState {
    TurnUsage usage;
    std::int64_t since = 0;           // the run's start, Unix milliseconds
    std::int64_t last_update_ms = 0;  // the last update or request of the session
    SubagentTracker subagents;  // replaced at every run start
    std::vector<std::string> subagent_tool_ids;
    std::vector<TimedApproval> timed_approvals;
    std::uint64_t card_questions = 0;             // card questions posted in the run
    std::vector<std::string> card_question_titles;
    bool stop_requested = false;  // the run ends with the stop reason "cancelled"
    std::string billing;
    std::optional<json::Value> deferred_result;   // a record the card's run did not take yet
    Clock::time_point deferred_due{};
    bool deferred_delivered = false;              // the deferred record was sent once more
    std::optional<TurnRecordSender> results_sender;
    std::string last_result_model;
    bool new_message = false;  // an approval or question was put into the thread

    std::string current_cid;                 // the streamed message; empty while no turn streams
    std::vector<std::string> message_cids;   // every streamed message of the run, in order
    std::optional<std::string> failed_tools_server;  // the first failed start of the tools server
    std::string model_alias_key;             // the session's model setting when a usage named a model
    std::string model_alias_value;           // the model that usage named
    std::optional<Clock::time_point> last_change_notice;

    bool ended_normally = false;  // the last run ended with "end_turn"

    // No steering while set: an approval waits for a person, or an answer to an ask is being sent
    // (`update_steering_block`). Cleared at every run start.
    bool steering_blocked = false;
    // A person's message was steered in (or tried to be): the agent's next words or thoughts start a
    // message of their own, below that one; the session updates read and clear it. Cleared at every
    // run start.
    bool steered = false;

    // The stored ids of the person's messages the relay's run answers: those its prompt held, and
    // those steered into it since. Every message the run writes names them (`name_answered`). Set by
    // the relay around its run; empty otherwise.
    std::vector<std::string> reply_to;
};

// How long the silence watch waits: silence before the cancel, then the wait for an answer after it.
struct SilenceLimits {
    std::chrono::milliseconds silent{90'000};
    std::chrono::milliseconds after_cancel{10'000};
};

// The turn driver's periods, with their defaults; tests shorten them.
struct DriverLimits {
    SilenceLimits silence{};
    std::chrono::milliseconds longest_tick{200};     // the silence watch's ticker
    std::chrono::milliseconds cancel{5'000};         // the watch's cancel request
    std::chrono::milliseconds drain_marker{5'000};   // counted from the drain's last step
    std::chrono::milliseconds after_stop{10'000};    // a stopped prompt is abandoned after this
    std::chrono::milliseconds quiet{30 * 60'000};    // silence that ends a prompt with nothing in flight
    CardLimits card{};
};

class Turn {
public:
    std::string locale;
    std::string machine;
    std::weak_ptr<Turn> self_ref;
    ThreadHandle chat;
    SessionHandle session;
    TurnJobsHandle workspace;
    asio::any_io_executor executor;  // where the turn's tasks run
    PermissionLimits permission_limits;

    mutable std::mutex mutex;  // the turn lock
    TurnState state;

    // Called after changes that the workspace should see.
    void set_change_hook(std::function<void()> hook);
    void fire_change_hook();

private:
    std::mutex m_hook_mutex;
    std::function<void()> m_change_hook;

public:
    // The drain marker the turn waits on and, once the drain has put it on a queue, the time of that
    // queue's last step (steady-clock ticks); both under `drain_mutex`.
    std::mutex drain_mutex;
    std::shared_ptr<Latch> drain_marker;
    std::shared_ptr<std::atomic<Clock::rep>> drain_step;

    // The driver's periods, set when the turn is made, and the host's agent-event queue (for the drain
    // marker) behind its own mutex.
    DriverLimits driver_limits;
    void set_event_sender(std::optional<AgentEventSender> sender);
    std::optional<AgentEventSender> event_sender() const;

private:
    mutable std::mutex m_sender_mutex;
    std::optional<AgentEventSender> m_event_sender;
};

using TurnHandle = std::shared_ptr<Turn>;

struct NewTurn {
    ThreadHandle chat;
    SessionHandle session;
    TurnJobsHandle workspace;
    asio::any_io_executor executor;
    std::string locale = "en";
    std::string machine;
    PermissionLimits permission_limits{};
    DriverLimits driver_limits{};  // added with the turn driver
};
TurnHandle new_turn(NewTurn parts);

// Starts `task` on the turn's executor as a detached task.
void spawn_turn_task(Turn const& turn, Task<void> task);

// A copy of `current_cid`, under the turn lock.
std::string turn_current_cid(Turn& turn);
// Wakes the chat's watchers at most every 800 ms, unless urgent (which also sets the thread's urgent
// mark).
void notify_turn_change(Turn& turn, bool urgent);
inline constexpr std::chrono::milliseconds kChangeNoticeGap{800};
// The model name a turn reports, given the session's model setting.
std::string resolved_model(TurnState const& state, std::string_view model_setting);
// Queues a turn result for the card's run, starting the results writer when none runs. The caller
// holds the turn lock.
void send_turn_result(Turn& turn, std::string const& card_id, json::Value result);

// Replaces the event sender (the old one is dropped; the queue closes with its last sender).
void set_turn_event_sender(Turn& turn, std::optional<AgentEventSender> sender);
void fire_turn_change_hook(Turn& turn);
// Whether the last run ended with "end_turn".
bool last_turn_ended_normally(Turn const& turn);
// Builds and queues the run's turn result for a card session (nothing for other sessions); with
// `ended` the writer then ends after its queue.
Task<void> send_final_result(TurnHandle turn, bool ended);
// Delivers the deferred record once it is due (`now` not before its due time).
void take_due_turn_notice(Turn& turn, Clock::time_point now);
// The choice a person's pick on the card names: "allow_once", "allow_always" or "reject".
std::string permission_choice_name(std::string_view picked, std::array<std::string, 3> const& choices);

// The same choice over any list of labels: the first label equal to the pick, at position 0, 1 or 2;
// no equal label, or a later position, gives "reject".
std::string permission_choice_name(std::string_view picked, std::vector<std::string> const& labels);

}  // namespace palvenor::agent
