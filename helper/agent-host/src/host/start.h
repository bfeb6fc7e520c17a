#pragma once
// The agent host's start and stop. The start builds the host's shared objects in a fixed order (the
// agent state, the host state, the host jobs, the status hub, the relay and the `Host`), learns who
// its user is and in which language to speak, and starts the host's long-lived tasks; the stop ends
// the tasks, finishes what the held chats' turns leave and stops every adapter process. Dropping the
// handle without a stop ends the tasks only.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/session_agent.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/host/host_task.h"
#include "helper/agent-host/src/host/jobs.h"
#include "helper/agent-host/src/host/live_sessions.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/tasks/idle_sweep.h"
#include "helper/agent-host/src/host/tasks/presence_task.h"
#include "helper/agent-host/src/pb/realtime.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/setup/lanes/teardown.h"
#include "helper/agent-host/src/setup/state.h"
#include "helper/agent-host/src/turn/card_calls.h"
// The catch-up's state and the safety-net tasks' parts:
#include "helper/agent-host/src/host/task_parts.h"

namespace palvenor::agent {

// Predicate of the realtime events the host dispatches; none: all of them.
using RealtimeEventFilter = std::function<bool(RealtimeEvent const&)>;

// The realtime feed's topics, in the order of the subscription.
inline constexpr char const* kRealtimeTopics[] = {"ai_chat_messages", "ai_chat_sessions", "card_questions",
                                                  "agent_runs", "agent_change_requests"};

// The unclaimed-kickoff poll's state.
struct KickoffPollState {
    std::optional<Clock::time_point> last_poll;  // when a poll last got an answer
    bool busy = false;
};

// The agent host's central shared object. It is also the store of the chats served here.
struct Host {
    RelayHandle relay;
    std::shared_ptr<PbClient> records;           // the chat threads' records
    std::shared_ptr<SessionAgent> session_agent;  // what every chat's session asks of its agent
    HostStateHandle host_state;
    TurnJobsHandle jobs;                          // what every chat's turn asks of the workspace
    std::shared_ptr<CreateBudget> create_budget;
    AgentEventSender events;
    asio::any_io_executor executor;  // the host's runtime: every chat's tasks run there

    HeldChatList held;  // in the order added

    std::mutex opening_mutex;  // held only for a test and an update
    std::set<std::string> opening;  // session record ids being opened

    std::mutex poll_mutex;
    KickoffPollState poll;

    // The missed-message catch-up, kickoff pushes and polls, task changes (host/task_parts.h):
    std::mutex catch_up_mutex;  // held only for a test and an update
    CatchUpState catch_up;
    HostTaskParts task_parts;  // filled in by the start; read-only afterwards
    Clock::duration stop_writes = std::chrono::seconds(2);  // how long a stop waits for its last writes
};
using HostHandlePtr = std::shared_ptr<Host>;

std::shared_ptr<Host> host_new(RelayHandle relay, std::shared_ptr<PbClient> records,
                               std::shared_ptr<SessionAgent> session_agent, HostStateHandle host_state,
                               TurnJobsHandle jobs, std::shared_ptr<CreateBudget> create_budget,
                               AgentEventSender events, asio::any_io_executor executor);

// Periods and limits of the host, with their defaults; tests shorten them.
struct HostLimits {
    AdapterLimits adapters{};
    IdleSweepLimits sweep{};
    // The other periodic tasks, the presence publisher and the realtime feed:
    TeardownLimits cleanup{};
    HeartbeatLimits heartbeat{};
    Clock::duration kickoff_poll = std::chrono::seconds(20);
    Clock::duration catch_up = std::chrono::seconds(8);
    PresenceTaskLimits presence{};
    PresenceLimits publisher{};
    RealtimeTimings realtime{};
    RelayFlowLimits flow{};  // the relay's inbound handling and claim
    // How long a stop waits for the writes that finish the turns it ends (`stop_host`).
    Clock::duration stop_writes = std::chrono::seconds(2);
};

// What the start gives the helper. Dropping it aborts the tasks, then lets go of the host, the agent
// state, the tasks, the realtime feed (which stops it) and the tray's view, in that order; it stops
// no adapter (an adapter's process ends with the last holder of the agent state).
class HostHandle {
public:
    HostHandle() = default;
    HostHandle(HostHandle&&) noexcept = default;
    HostHandle& operator=(HostHandle&&) noexcept = delete;
    ~HostHandle();

    // Aborts every task, in list order, without waiting for them, and marks the agent state stopped,
    // so that nothing the tasks still run starts an adapter.
    void abort_tasks();

    std::shared_ptr<Host> host;
    AgentStateHandle agent;
    std::vector<HostTask> tasks;  // in spawn order
    std::optional<RealtimeHandle> realtime;
    std::shared_ptr<LiveSessionHost> live;  // the tray's view of the held chats
};


// Rounds of the host's tasks that a caller may put in place of the host's own (tests do); the start
// runs each on its task (the drain on its events, the periodic ones on their tickers). An empty one
// is the host's own: the dispatcher's drain, the unclaimed-kickoff poll, the missed-message
// catch-up, the immediate kickoff poll.
struct HostRounds {
    // Task 2: the realtime drain into the dispatcher, given the feed's events and the event filter.
    std::function<Task<void>(std::shared_ptr<Host>, Channel<RealtimeEvent>::Receiver, std::optional<RealtimeEventFilter>)>
        realtime_drain;
    // Task 6: one round of the unclaimed-kickoff poll.
    std::function<Task<void>(std::shared_ptr<Host>)> kickoff_poll;
    // Task 7: one round of the missed-message catch-up.
    std::function<Task<void>(std::shared_ptr<Host>)> catch_up;
    // The immediate kickoff poll that presence publishing starts after a long gap; it runs on a task
    // of its own, not waited for.
    std::function<void(std::shared_ptr<Host>)> poll_kickoffs_now;
};

// How many rounds each of the host's tasks began, by task number (1 to 8; 0 is unused); for tests
// and measurements.
struct HostRoundCounts {
    std::array<std::atomic<std::uint64_t>, 9> started{};
};

struct HostStartInputs {
    std::string device_id;
    std::filesystem::path agent_dir;
    std::string app_kind;  // "helper"
    std::string helper_id;
    std::shared_ptr<PbClient> records;
    std::shared_ptr<HelperServices> context;
    std::optional<RealtimeEventFilter> event_filter;
    // What the host's tasks are given beside the objects the start builds; each empty one is the
    // host's own.
    std::shared_ptr<LandedWorktrees> worktrees;        // null: landed_worktrees()
    std::function<Task<json::Value>()> tool_overview;  // empty: the setup module's
    HostRounds rounds;
    std::shared_ptr<HostRoundCounts> round_counts;     // null: none kept
};

// The start cannot fail: what it cannot read from the workspace it goes without (the language is
// "en", the relay fetches the agent list when it next needs it).
Task<HostHandle> start_host(HostStartInputs inputs, HostLimits limits = {});
// Aborts the tasks; finishes, within the host's `stop_writes`, what the held chats' turns leave (see
// `finish_held_chats`); stops every adapter process and clears the session tables; then drops the
// handle.
Task<void> stop_host(HostHandle handle);

// What a stop leaves in the held chats, finished as a person's stop of each turn finishes it: every
// reply still streaming ends with what it holds and is marked stopped (one that holds nothing yet
// goes, so that its message counts as unanswered), every approval and question still open expires,
// the claims of the messages left without a reply are taken out of their stored records (another
// computer, or this one after a restart, takes them), and each thread is stored once more and from
// then on no longer written. Waits at most `limit`; the
// writes that take longer go on by themselves.
Task<void> finish_held_chats(std::shared_ptr<Host> host, Clock::duration limit);
// The stop's part for one chat: what this computer claimed and will not answer (the person's messages
// at the thread's end that carry its claim, nothing but a person's message after them, and the claims
// it wrote whose outcome it does not know yet) has its claims taken out of the stored records, so that
// another computer, or this one after a restart, takes them; the thread's copies lose them as stored,
// so that its last store writes none back.
Task<void> take_back_unanswered_claims(HeldChatHandle chat);

// The capacity report the relay's status hub asks for: the task limit of the settings, the agent
// state's running count, the helper's tasks for other workspaces.
CapacityProvider make_capacity_report(AgentStateHandle agent, std::shared_ptr<HelperServices> context);

// Whether a periodic task's first round comes with its first tick or one period later.
enum class FirstRound { AtOnce, AfterPeriod };

// The body of a periodic task: a ticker of `period`, rounds awaited one after the other (so they
// never overlap; ticks that fell due meanwhile are made up at once); each round is counted in
// `started` first when given. Never returns by itself.
Task<void> run_periodic(Clock::duration period, FirstRound first, std::function<Task<void>()> round,
                        std::atomic<std::uint64_t>* started = nullptr);

// The user's language from their "preferences" record; "en" when there is none to be had.
Task<std::string> read_user_language(PbClient& records, std::string user_id);

}  // namespace palvenor::agent
