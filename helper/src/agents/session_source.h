#pragma once
// The agent host's source of user sessions: asks the workspace's helper API for one with the
// helper's secret (POST "/v1/helpers/self/session"), keeps the last in memory and hands it out again
// until it runs out within 600 s or the workspace refuses it. One call at a time, so a burst of
// refusals of one token makes one request. The secret is sent only in that request's header.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/http.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::helper {

struct SessionSourceLimits {
    std::chrono::milliseconds request{30'000};  // one whole exchange
    std::chrono::seconds renew_margin{600};     // a kept session running out this soon is renewed
    // Unix seconds now; empty: the system clock.
    std::function<std::uint64_t()> now;
};

inline constexpr char kAgentsOff[] = "agents_off";

// The session source's failures that its callers tell apart.
enum class SessionFailure : int {
    AgentsOff = 1,  // the workspace turned this helper's agents off
};

// The workspace's address without its trailing slashes, as the paths of its APIs are appended to it.
std::string without_trailing_slashes(std::string address);

class HelperSessionSource : public agent::SessionSource {
public:
    HelperSessionSource(std::string workspace, std::string secret, SessionSourceLimits limits);

    // A copy of the kept session, or a fresh one: when none is kept, when `stale` carries the kept
    // token, or (without `stale`) when the kept one runs out within the margin. Failures:
    // "could not reach the workspace: {}", "agents_off" (of kind AgentsOff), "the workspace gave no session ({}) {}"
    // (trimmed), "the workspace answered without a session". A failure keeps the kept session.
    asio::awaitable<std::expected<agent::PbSession, Error>> session(std::optional<agent::PbSession> stale) override;

    std::string const& workspace() const { return m_workspace; }

private:
    asio::awaitable<std::expected<agent::PbSession, Error>> fetch_agent_session();
    bool expiring(std::string_view token) const;

    std::string const m_workspace;  // without trailing "/"
    std::string const m_secret;
    SessionSourceLimits const m_limits;
    std::shared_ptr<agent::HttpClient> m_client;
    agent::AsyncLock m_lock;
    std::optional<agent::PbSession> m_cache;  // guarded by m_lock
};

std::shared_ptr<HelperSessionSource> new_session_source(std::string_view workspace, std::string_view secret,
                                                        SessionSourceLimits limits = {});

}  // namespace palvenor::helper
