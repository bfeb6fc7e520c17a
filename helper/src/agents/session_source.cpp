/*
 * Exchanges a helper secret for a workspace session and keeps the latest one in memory. session()
 * decides under an asynchronous lock whether the kept session will do, and otherwise calls
 * fetch_agent_session, which posts to the workspace, sorts out the failures and replaces the kept
 * session only on success. The lock stays held across the request, so simultaneous callers share
 * one renewal.
 */
#include "helper/src/agents/session_source.h"

#include <fmt/format.h>

#include "helper/src/home/live_status.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

}  // namespace

// Lets a path starting with "/" be appended without doubling the slash: "host//" becomes "host".
std::string without_trailing_slashes(std::string address) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

HelperSessionSource::HelperSessionSource(std::string workspace, std::string secret, SessionSourceLimits limits)
    : m_workspace(without_trailing_slashes(std::move(workspace))), m_secret(std::move(secret)), m_limits(std::move(limits)) {
    agent::HttpSettings settings;
    settings.connect_limit = m_limits.request;  // no connect limit of its own: the whole exchange's
    settings.exchange_limit = m_limits.request;
    settings.follow_redirects = false;  // the secret goes to the workspace's own address only
    if (auto client = agent::HttpClient::build(settings)) m_client = std::move(*client);
    else if (auto fallback = agent::HttpClient::build(agent::HttpSettings{.follow_redirects = false})) m_client = std::move(*fallback);
}

bool HelperSessionSource::expiring(std::string_view token) const {
    auto const exp = agent::token_exp(token);
    // A token whose expiry cannot be read is kept until a caller reports it stale.
    if (!exp) return false;
    auto const now = m_limits.now ? m_limits.now() : unix_now();
    // The margin is inclusive: with a margin of 60 at time 1000, an expiry of 1060 is renewed and
    // 1061 is kept.
    return *exp <= now + static_cast<std::uint64_t>(m_limits.renew_margin.count());
}

asio::awaitable<std::expected<agent::PbSession, Error>> HelperSessionSource::session(
    std::optional<agent::PbSession> stale) {
    auto guard = co_await m_lock.lock();
    bool fetch = !m_cache;
    // A caller passes the session that failed it. If the cache still holds that token, a new one
    // is fetched; if another caller has already replaced it, the cached one is returned with no
    // request. The expiry is checked only when no stale session is given.
    if (!fetch) fetch = stale ? stale->token == m_cache->token : expiring(m_cache->token);
    if (!fetch) co_return *m_cache;
    co_return co_await fetch_agent_session();
}

asio::awaitable<std::expected<agent::PbSession, Error>> HelperSessionSource::fetch_agent_session() {
    // The constructor has no way to return an error, so a client that could not be built is
    // reported here, on each attempt.
    if (!m_client) co_return fail("could not reach the workspace: an HTTP client could not be built");
    agent::HttpRequest request;
    request.method = "POST";
    request.url = m_workspace + "/v1/helpers/self/session";
    request.headers.push_back({"Authorization", fmt::format("Helper {}", m_secret)});
    request.max_body = platform::kWorkspaceAnswerCap;
    // Copied because the request is moved into send, and the too-large message below still needs
    // the address.
    std::string const url = request.url;
    auto answer = co_await m_client->send(std::move(request));
    if (!answer) co_return std::unexpected(Error{agent::unreachable_error(answer.error()).message});
    auto body = co_await answer->read_all();
    if (!body && body.error().kind == agent::HttpFailure::TooLarge)
        co_return fail(fmt::format("could not reach the workspace: {}", platform::answer_too_large_text(url)));
    if (!body) co_return std::unexpected(Error{agent::unreachable_error(body.error()).message});
    auto value = json::parse_or_discarded(*body);
    // A body that is not JSON becomes null, so the lookups below find nothing and the status still
    // decides the error.
    if (value.is_discarded()) value = nullptr;
    unsigned const status = answer->status();
    json::Value const& detail = json::member_or_null(value, "detail");
    // Tested before the general status check, so that callers can tell agents being switched off
    // from other refusals by the failure kind.
    if (status == 403 && detail.is_object() && json::string_or_empty(detail, "code") == kAgentsOff)
        co_return fail(SessionFailure::AgentsOff, kAgentsOff);
    if (status < 200 || status > 299) {
        std::string reason;
        // The detail may be an object with a message or a plain string; in other forms the reason
        // stays empty, and the trim below removes the space left at the end.
        if (detail.is_object()) reason = json::string_or_empty(detail, "message");
        else if (detail.is_string()) reason = detail.get<std::string>();
        auto const whole =
            fmt::format("the workspace gave no session ({}) {}", platform::http_status_text(static_cast<int>(status)), reason);
        co_return std::unexpected(Error{std::string(text::trim_white_space(whole))});
    }
    agent::PbSession fresh{json::string_or_empty(value, "token"), json::string_or_empty(value, "user")};
    // A success status is not enough: both token and user must be present, or the kept session
    // stays as it was.
    if (fresh.token.empty() || fresh.user.empty())
        co_return fail("the workspace answered without a session");
    // Written while session() holds m_lock; a new caller of this method must hold it too.
    m_cache = fresh;
    co_return fresh;
}

std::shared_ptr<HelperSessionSource> new_session_source(std::string_view workspace, std::string_view secret,
                                                        SessionSourceLimits limits) {
    return std::make_shared<HelperSessionSource>(std::string(workspace), std::string(secret), std::move(limits));
}

}  // namespace palvenor::helper
