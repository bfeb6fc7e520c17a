/*
 * Runs prepare_tool against an agent state made for this one call and stops that state's adapters
 * whether the preparation answers or throws, before passing either on to the caller.
 */
#include "helper/agent-host/src/tools/one_shot.h"

#include <exception>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/tools/prepare.h"

namespace palvenor::agent {

Task<std::expected<void, SetupFailure>> prepare_tool_blocking(std::filesystem::path agents_folder,
                                                              std::shared_ptr<HelperServices> settings, std::string brand,
                                                              SharedProgress progress, AdapterLimits limits) {
    // Nothing reads the events; the channel is unbounded, so an adapter's updates never hold it up.
    auto [events, unread] = AgentEvents::make();
    auto state = new_agent_state(std::move(agents_folder), std::move(events), limits);
    agent_with_shared(*state, settings);
    std::optional<std::expected<void, SetupFailure>> result;
    std::exception_ptr broke;
    try {
        result = co_await prepare_tool(settings, std::move(brand), std::move(progress), state);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept, the adapters
        // are stopped, and only then is it thrown again.
        broke = std::current_exception();
    }
    co_await stop_all_adapters(*state);
    if (broke) std::rethrow_exception(broke);
    // result holds a value here, since a preparation that threw has already left through the
    // rethrow.
    co_return std::move(*result);
}

}  // namespace palvenor::agent
