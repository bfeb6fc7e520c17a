#pragma once
// The host's one relay: this computer's identity, the host's record jobs, the hub under which
// kickoffs are admitted against the computer's capacity, and a cache of the user's agents; around it
// the readers of that cache, the rules for using a held chat from spawned tasks, the busy test, the
// text of a setup failure and the reader of a person's answers given in the workspace.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/host_jobs.h"
#include "helper/agent-host/src/relay/sightings.h"
#include "platform/json.h"

namespace palvenor::agent {

// The host's capacity as it reports it: how many agent tasks this computer may run, runs, and runs
// for the helper's other workspaces.
struct CapacityReport {
    double capacity = 0.0;
    double running = 0.0;
    double other_running = 0.0;
    bool operator==(CapacityReport const&) const = default;
};
using CapacityProvider = std::function<Task<CapacityReport>()>;

// Where kickoffs are admitted: the capacity provider, a one-permit lock held while the snapshot is
// awaited (count and insert in one step), and the cids of admitted kickoffs whose claim runs.
struct StatusHub {
    CapacityProvider snapshot;
    AsyncLock relay_lock;
    std::mutex in_flight_mutex;  // held for one insert or remove
    std::set<std::string> in_flight;
};
using StatusHubHandle = std::shared_ptr<StatusHub>;

StatusHubHandle status_hub_new(CapacityProvider snapshot);
void forget_in_flight(StatusHub& hub, std::string const& key);

// The user's agents as last fetched, with the monotonic instant of the fetch.
struct AgentsCache {
    Clock::time_point fetched_at;
    std::vector<json::Value> agents;
};

// Reloads a chat thread's record and messages from the workspace for the user (the thread store's
// adopting); the error of the first failed workspace call.
using ThreadLoader = std::function<Task<std::expected<void, PbError>>(ThreadHandle thread, std::string user_id)>;

// What the host gives the relay besides its identity: the heartbeat's periods, the thread loader, and
// the way a chat leaves the host's list of held chats (called for a thread the workspace no longer
// has, while no claim or turn runs on it; the relay then closes the chat's session).
struct RelayOptions {
    HeartbeatLimits heartbeat{};
    RelayFlowLimits flow{};  // the inbound handling's and the claim's periods
    std::chrono::milliseconds load_pause{500};  // opening a thread pauses 1, 2, 3 times this after failures
    ThreadLoader load_thread;
    std::function<void(HeldChatHandle const&)> release_chat;
    // The turn's record while a turn runs on the chat's session (none otherwise), and the release of
    // a turn notice raised no later than the given instant; both the turn's, wired by the host.
    std::function<Task<std::optional<json::Value>>(HeldChatHandle const&)> turn_record;
    std::function<void(Turn&, Clock::time_point)> take_due_turn_notice;

    // Settings, catch-up and the queue:
    // The owner's permission ceiling, read on every use (the host's settings); unset: "accept_edits".
    std::function<std::string()> permission_ceiling;
    // The pause between the tries of finding a pushed message in its thread.
    std::chrono::milliseconds push_pause{400};
    // The claim of a message (and its batch) that the queue's claim task runs; wired by the host.
    std::function<Task<void>(HeldChatHandle, ChatMessage, std::optional<std::vector<ChatMessage>>)> claim_relay;
    // The wall clock (Unix milliseconds) the relay writes its stamps by and reads others' against, and
    // its monotonic clock; empty: the system's. Tests set them.
    std::function<std::int64_t()> wall_ms;
    std::function<Clock::time_point()> monotonic;
};

class Relay {
public:
    Relay(std::string device, std::string machine, std::string user_id, std::string locale, HostJobsHandle jobs,
          StatusHubHandle hub, RelayOptions options);

    std::string const device;   // this computer's device id, the one presence publishes
    std::string const machine;  // this computer's machine name
    std::string const user_id;  // the workspace user the host runs for
    std::string const locale;   // the user's language for texts the relay writes
    HostJobsHandle const jobs;
    StatusHubHandle const hub;
    RelayOptions const options;

    // A copy of the cache; none while it was never filled. The lock is held only for the copy.
    std::optional<AgentsCache> agents_cache() const;
    // Replaces the cache wholesale.
    void store_agents(Clock::time_point fetched_at, std::vector<json::Value> agents);

    // The stored messages this computer let be while a claim in them may never be answered (another
    // computer's claim, or this computer's own that it could not take back or whose write may land
    // late): stored message id -> thread record id. The catch-up reads their threads again until each
    // is answered, gone, taken, or older than its window. The lock is held only for a copy or a change.
    void watch_message(std::string message_id, std::string thread_id);
    void unwatch_message(std::string const& message_id);
    std::map<std::string, std::string> watched_messages() const;

    // The relay's clocks (RelayOptions::wall_ms, RelayOptions::monotonic).
    std::int64_t wall_now() const;
    Clock::time_point steady_now() const;
    // What this computer saw of other computers' stamps.
    Sightings sightings;
    // Set once the host's stop began. From then on nothing of the relay writes a claim (a message's,
    // a kickoff's, the thread's pin), tries a claim again or starts a turn, so that the stop's last
    // store of a thread holds nothing begun after the stop took back the claims it will not answer.
    std::atomic<bool> stopping{false};
    // The relay's background work (inbound handling, claims and their later tries, relay state
    // publications): the host's stop ends it, and nothing of it starts once the stop began.
    BackgroundGroup tasks;

private:
    mutable std::mutex m_cache_mutex;
    std::optional<AgentsCache> m_cache;
    mutable std::mutex m_watch_mutex;
    std::map<std::string, std::string> m_watched;
};

using RelayHandle = std::shared_ptr<Relay>;

// Copies the strings and keeps the jobs and the hub; the agents cache starts empty. No input or output.
RelayHandle relay_new(std::string device, std::string machine, std::string user_id, std::string locale,
                      HostJobsHandle jobs, StatusHubHandle hub, RelayOptions options = {});

std::optional<std::vector<json::Value>> cached_agents(Relay const& relay);
// Fetches the user's agents and replaces the cache; a failed fetch keeps what there was, silently.
Task<void> refresh_agents_cache(Relay& relay);
// The cache is stale when empty or fetched more than this long ago (exactly this is fresh).
inline constexpr Clock::duration kAgentsCacheFresh = std::chrono::seconds(4);
std::optional<json::Value> cached_agent(Relay const& relay, std::string_view agent_id);
// The ids of the cached agents that run here (local access, else a token; brands allowed by the
// brand switches); none while the cache is empty.
std::optional<std::vector<std::string>> local_agent_ids(Relay const& relay);
// The cached agent's non-empty `name`, else its `username`, else empty.
std::string agent_display_name(Relay const& relay, std::string_view agent_id);
// The enabled brands of the agent the chat's session runs; empty when it is not cached.
std::vector<std::string> session_agent_brands(HeldChat const& chat);
// The host's models for the brand, else the brand table's.
std::vector<std::string> brand_models(HeldChat const& chat, std::string const& brand);

// An owning reference from the chat's self link; throws "a chat is used only while it is held" when
// the chat is gone (an internal fault that ends the calling task).
HeldChatHandle hold_chat(HeldChat const& chat);
// Starts `task` on the chat's executor as background work of the relay (`Relay::tasks`): nothing once
// the host's stop began.
void start_chat_task(HeldChat const& chat, std::string_view name, Task<void> task);
// Starts the inbound-message handling of `message` (and the batch) on a task that holds the chat.
void spawn_with_chat(HeldChat const& chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch);
// Starts the chat's relay-state publication on a task that holds the chat.
void request_relay_publish(HeldChat const& chat);
// The turn-change hook of a chat: keeps only a weak reference, starts the publication while the chat
// lives and does nothing once it is gone.
std::function<void()> publication_hook(std::weak_ptr<HeldChat> chat);

// A claim runs on the chat, or its session is busy with a turn.
bool agent_is_busy(HeldChat const& chat);
// The text a chat shows when its agent could not be set up, in the relay's locale.
std::string setup_failure(HeldChat const& chat, SetupFailure const& failure);

// "allow_once" and "allow_always" stay; anything else is "reject".
std::string answer_word(std::string_view option_kind);

struct AskAnswer {
    std::string cid;
    std::optional<json::Value> answers;  // none when the answer held none
    bool operator==(AskAnswer const&) const = default;
};
struct ApprovalAnswer {
    std::string cid;
    std::string word;  // allow_once, allow_always or reject
    bool operator==(ApprovalAnswer const&) const = default;
};
using PendingAnswer = std::variant<AskAnswer, ApprovalAnswer>;

// Applies a change request (`remote_answer` / `remote_choice`) to the thread message it answers:
// true when the message is a live relayed ask or approval (appending its answer unless it has none
// or the message is decided), false otherwise.
bool read_change_request(json::Value const& change_request, json::Value const& message,
                         std::vector<PendingAnswer>& answers);

}  // namespace palvenor::agent
