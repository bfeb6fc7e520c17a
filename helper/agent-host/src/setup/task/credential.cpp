/*
 * Makes sure an agent has a workspace token that works. A saved token is tried against the
 * workspace first, and a new one is minted and stored only when none is saved or the saved one is
 * rejected. Set-ups for the same workspace and agent queue on a shared turn, whose counter tells a
 * waiting one that the work was done meanwhile. Other failures of the check end the attempt with
 * an error and leave the saved token in place.
 */
#include "helper/agent-host/src/setup/task/credential.h"

#include <fmt/format.h>

#include "helper/agent-host/src/pb/http.h"

namespace palvenor::agent {

// The ranges are spelled out so the result does not depend on the locale. With the default limit,
// 40 characters pass and 41 do not.
bool valid_record_id(std::string_view id, std::size_t most) {
    if (id.empty() || id.size() > most) return false;
    for (char const c : id) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Holds only the two answers that settle the matter. Anything else travels as an Error, so a
// network failure does not lead to a new token.
enum class TokenCheck { Valid, Rejected };

// GET "{workspace}/v1/users/me" with the agent's token, on a client of its own that follows no redirect.
Task<std::expected<TokenCheck, Error>> check_agent_token(std::string const& workspace, std::string const& token,
                                                         std::chrono::milliseconds limit) {
    HttpSettings settings;
    settings.exchange_limit = limit;
    settings.connect_limit = limit;
    settings.follow_redirects = false;
    auto client = HttpClient::build(settings);
    if (!client) co_return fail(fmt::format("could not reach the workspace: {}", client.error().text));
    HttpRequest request;
    request.method = "GET";
    request.url = workspace + "/v1/users/me";
    request.headers.push_back({"Authorization", "Bearer " + token});
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer) {
        // libcurl's reason names only the address and the failure, never a header.
        co_return fail(fmt::format("could not reach the workspace: {}", answer.error().detail));
    }
    auto const status = answer->status();
    if (status >= 200 && status < 300) co_return TokenCheck::Valid;
    // The one status that makes the caller drop the token and mint another. A 403 is reported
    // instead, and a 302 ends as "token check failed (302)".
    if (status == 401) co_return TokenCheck::Rejected;
    if (status == 403) {
        auto body = co_await answer->read_all();
        // An unreadable body, broken JSON or a "detail" that is not text all end in the fixed
        // message below.
        if (body) {
            auto parsed = json::parse_or_discarded(*body);
            auto const* detail = parsed.is_discarded() ? nullptr : json::member(parsed, "detail");
            if (detail && detail->is_string()) co_return std::unexpected(Error{detail->get<std::string>()});
        }
        co_return fail("the workspace refused this agent's token");
    }
    co_return fail(fmt::format("token check failed ({})", status));
}

// Gives callers with the same key the same turn. The shared pointer lets them wait on its lock
// after the table's mutex is released.
std::shared_ptr<AgentTokenTurn> token_turn(HostState& host, std::string const& key) {
    std::lock_guard lock(host.token_mutex);
    auto& turn = host.token_turns[key];
    if (!turn) turn = std::make_shared<AgentTokenTurn>();
    return turn;
}

Task<std::expected<void, Error>> check_or_mint(HostState& host, HelperServices& services,
                                               std::string const& workspace, std::string const& agent_id) {
    auto const settings = services.host_settings();
    if (auto saved = services.agent_token(workspace, agent_id)) {
        auto checked = co_await check_agent_token(workspace, *saved, host.limits.token_check);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        if (*checked == TokenCheck::Valid) co_return std::expected<void, Error>{};
        // Dropped before the mint, so if minting fails, the next set-up finds no saved token and
        // goes straight to minting.
        services.forget_agent_token(workspace, agent_id);
    }
    json::Value body = json::Value::object();
    body["name"] = settings.app.empty() ? std::string("Palvenor Agent Host") : settings.app;
    body["scope"] = "write";
    body["kind"] = "desktop";
    body["machine"] = services.machine_name();
    body["user_id"] = agent_id;
    auto minted = co_await pb_request(*host.records, Method::Post, std::string("/api/user/tokens"), std::move(body));
    if (!minted) {
        if (minted.error().message.empty()) co_return fail("token mint failed");
        co_return std::unexpected(Error{std::move(minted.error().message)});
    }
    auto const* raw = json::member(*minted, "raw_token");
    if (!raw || !raw->is_string()) co_return fail("workspace did not return a token");
    auto stored = services.store_agent_token(workspace, agent_id, raw->get<std::string>());
    // A minted token that could not be saved counts as a failure, so the turn's counter does not
    // rise and the next set-up tries again.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return std::expected<void, Error>{};
}

}  // namespace

Task<std::expected<void, Error>> ensure_agent_token(HostState& host, std::string agent_id) {
    // Besides rejecting bad ids, this keeps spaces out of the agent part of the turn key, where a
    // space separates it from the workspace.
    if (!valid_record_id(agent_id)) co_return fail("invalid agent id");
    auto& services = *host.context;
    auto const settings = services.host_settings();
    auto const& workspace = settings.workspace;
    // One check or mint per agent at a time. A set-up that waited while another one made sure of the
    // token takes the token it saved.
    auto const turn = token_turn(host, workspace + " " + agent_id);
    // Must be read before waiting for the lock. Say two set-ups both read 0: the first mints and
    // raises the counter to 1, then the second sees 1 instead of 0 and returns without a check of
    // its own. Had the first failed, the counter would still be 0 and the second would do the work
    // itself.
    auto const seen = turn->settled.load();
    auto const guard = co_await turn->lock.lock();
    // The token must also still be saved; otherwise the full check or mint runs despite the raised
    // counter.
    if (turn->settled.load() != seen && services.agent_token(workspace, agent_id))
        co_return std::expected<void, Error>{};
    auto made_sure = co_await check_or_mint(host, services, workspace, agent_id);
    if (made_sure) ++turn->settled;
    co_return made_sure;
}

}  // namespace palvenor::agent
