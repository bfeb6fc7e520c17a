#pragma once
// The host state: what the agent host's tasks share beside the agent state: the user's language, the
// models each brand offers, the boards its agents were added to, the warm lanes, the clients they
// reach the workspace and the helper through, and the time limits of task setup. Each table has a
// plain lock of its own, held only for one lookup, copy or replacement, never across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/lane/git.h"
#include "helper/agent-host/src/lane/table.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/setup/brand_models.h"

namespace palvenor::agent {

// The waits of task setup, with their defaults; tests shorten them.
struct TaskSetupLimits {
    Clock::duration lane_wait = std::chrono::seconds(30);           // a busy lane, in all
    Clock::duration lane_poll = std::chrono::milliseconds(250);     // between two looks at it
    std::chrono::milliseconds token_check{20'000};                  // the agent token's check, whole request
    std::chrono::milliseconds tools_probe{12'000};                  // one tools-endpoint probe, whole request
    int tools_probe_attempts = 2;
    Clock::duration tools_probe_pause = std::chrono::seconds(2);    // before the second probe
    GitLimits git{};
};

// The turn of an agent's token check and mint: one at a time per agent, so that two first set-ups
// do not mint two tokens of which only one is kept.
struct AgentTokenTurn {
    AsyncLock lock;
    std::atomic<std::uint64_t> settled{0};  // set-ups that made sure of the token
};

struct HostState {
    AgentStateHandle agent;
    std::shared_ptr<PbClient> records;
    std::shared_ptr<HelperServices> context;
    TaskSetupLimits limits{};

    mutable std::mutex mutex;
    std::string language = "en";  // guarded by mutex
    // brand -> model ids: the host jobs and the presence read it too; it has its own lock.
    std::shared_ptr<BrandModelTable> models = std::make_shared<BrandModelTable>();
    mutable std::mutex known_mutex;
    std::set<std::string> known_texts;  // "{agent id}:{board id}" once the agent is on the board

    LaneTable lanes;  // has its own lock

    mutable std::mutex token_mutex;
    std::map<std::string, std::shared_ptr<AgentTokenTurn>> token_turns;  // by "{workspace} {agent id}"
};
using HostStateHandle = std::shared_ptr<HostState>;

HostStateHandle host_state_new(AgentStateHandle agent, std::shared_ptr<PbClient> records,
                               std::shared_ptr<HelperServices> context, TaskSetupLimits limits = {});
std::string host_language(HostState const& state);
void set_host_language(HostState& state, std::string language);

bool host_knows(HostState const& state, std::string const& text);
void host_remember(HostState& state, std::string text);

// The brand's models as the last session of the brand offered them; empty when none did.
std::vector<std::string> host_brand_models(HostState const& state, std::string const& brand);
void set_host_brand_models(HostState& state, std::string const& brand, std::vector<std::string> models);

}  // namespace palvenor::agent
