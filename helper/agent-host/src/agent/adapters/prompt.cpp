/*
 * Carries a chat's prompt to its adapter and mends one failure on the way.
 * prompt_with_adapter_upgrade records a changed spec, marks the session busy and calls
 * send_prompt; if the error parses as a model that needs a newer Claude Code, it runs
 * upgrade_claude_adapter and sends the same text a second time. The sessions and adapters live in
 * one table guarded by adapter_lock. The lock is let go before slow work, so what was read under
 * it is looked up or compared again before the table is changed.
 */
#include "helper/agent-host/src/agent/adapters/prompt.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

std::string trim(std::string_view s) { return std::string(text::trim_white_space(s)); }

// The newest published Claude adapter version, or the reason there is none.
Task<std::expected<std::string, Error>> latest_claude_adapter(AgentState& state) {
    auto npm = locate_program("npm", paths::OpenTool::claude_code);
    if (!npm) co_return fail("npm is not installed");
    platform::ProcessOptions options;
    // The package is named without a version, so npm prints the version its registry lists as
    // latest.
    options.argv = {npm->string(), "view", std::string(kClaudePackage), "version"};
    auto env = platform::current_environment();
    // npm is itself a Node script and has to find `node` on the search path it is given.
    platform::env_set(env, "PATH", child_path());
    options.env = std::move(env);
    options.in = platform::Stdio::Null;
    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(state.limits.npm_query);
    // The run blocks until npm ends or the limit passes, so it is handed to the pool instead of
    // holding up the coroutine's thread.
    auto query = [options = std::move(options), limit] { return platform::run(options, "", limit); };
    auto ran = co_await run_blocking(state.pool, std::move(query));
    if (!ran) {
        auto why = ran.error().text;
        // Drops the lead-in up to the first ": ", so "spawn: no such file" becomes "no such file";
        // a text without one is kept whole.
        auto const colon = why.find(": ");
        co_return fail("could not run npm: " + (colon == std::string::npos ? why : why.substr(colon + 2)));
    }
    if (ran->timed_out) co_return fail("the npm registry did not answer in time");
    if (!ran->status.success()) co_return fail("the npm registry could not be reached");
    // White space and then quotes are stripped from both ends, so an output of "1.2.3" in quotes
    // with a line break after it becomes 1.2.3.
    auto latest = trim(text::decode_utf8_lossy(ran->out));
    while (!latest.empty() && latest.front() == '"') latest.erase(latest.begin());
    while (!latest.empty() && latest.back() == '"') latest.pop_back();
    // Only a plain version is ever pinned and handed to npx.
    if (!is_plain_version(latest) || parse_adapter_version(latest) == std::array<std::uint64_t, 3>{})
        co_return fail(fmt::format("npm returned an unexpected version `{}`", latest));
    co_return latest;
}

// Pins and starts the newest Claude adapter for the session's agent and model choice and reopens the session in it.
Task<std::expected<void, Error>> upgrade_claude_adapter(AgentState& state, std::string const& session_id) {
    // A configured path comes before any pin in adapter_command, so pinning a newer version would
    // change nothing for this user.
    if (!tool_paths(state).claude_acp.empty())
        co_return fail(
            "the adapter path set in Settings is too old for this model - update that install or clear the override");
    auto latest = co_await latest_claude_adapter(state);
    if (!latest) co_return std::unexpected(latest.error());
    auto const wanted = parse_adapter_version(*latest);

    AgentSpec spec;
    AdapterHandle running;
    std::uint64_t session_generation = 0;
    {
        auto guard = co_await state.adapter_lock.lock();
        auto it = state.adapter_table.sessions.find(session_id);
        if (it == state.adapter_table.sessions.end()) co_return fail("the chat's session is gone");
        spec = it->second.spec;
        // The generation tells which adapter process the session was opened in. Compared with the
        // resident one further down, it shows whether that process has been replaced since.
        session_generation = it->second.adapter_generation;
        running = resident_adapter(state.adapter_table, spec);
    }
    // The version that counts is the one the adapter runs: an adapter started before a pin still moves.
    auto const current = running ? running->claude_version : claude_adapter_version(state).version;
    // The versions compare number by number, so 0.10.0 counts as newer than 0.9.5, which a
    // comparison of texts would get wrong. Say the latest is 0.9.0 and the resident adapter runs
    // it: with the session's own generation this fails, with another generation it goes on to
    // reopen the session there.
    if (parse_adapter_version(current) >= wanted) {
        // The adapter that refused the model already runs the newest one: nothing to gain. Otherwise a
        // concurrent upgrade replaced it (or is replacing it): reopen the session there and try again.
        if (running && running->generation == session_generation)
            co_return fail(fmt::format("no newer adapter is published yet (latest is {})", *latest));
    } else {
        // The pin must be saved before the restart, because prepare_launch takes the version from
        // claude_adapter_version. A pin that is already at the wanted version or above is left
        // alone, and if saving fails the old adapter keeps running.
        if (parse_adapter_version(claude_adapter_version(state).version) < wanted)
            if (auto saved = save_adapter_pin(state, "claude", *latest); !saved) co_return std::unexpected(saved.error());
        AdapterHandle old;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto& t = state.adapter_table;
            // A prompt running elsewhere on this adapter is not cut off; sessions waiting for this same
            // upgrade do not count.
            bool const neighbour_busy = std::any_of(t.sessions.begin(), t.sessions.end(), [&](auto const& kv) {
                return kv.first != session_id && kv.second.busy && kv.second.spec == spec && !t.upgrading.contains(kv.first);
            });
            if (neighbour_busy)
                co_return fail(
                    "another chat is still working in the adapter; the newer adapter is pinned for its next start");
            // Only the adapter looked at above is replaced, never one a concurrent upgrade started.
            if (auto it = t.adapters.find(spec); it != t.adapters.end() && it->second == running) {
                // Taken out of the table under the lock but stopped after it is released, so other
                // sessions do not wait for the process to end. With the entry gone, the start
                // below cannot pick up the old adapter.
                old = it->second;
                t.adapters.erase(it);
            }
        }
        if (old) {
            host_log(fmt::format("[palvenor agent] Claude adapter moved {} -> {} (model needs a newer Claude Code)",
                                 current, *latest));
            co_await stop_adapter_process(state, std::move(old));
        }
    }
    // Both ways meet here: after a replacement made by this call, and when another upgrade has
    // already moved the adapter on.
    if (auto started = co_await start_adapter(state, spec); !started) co_return std::unexpected(started.error());
    co_return co_await open_agent_session(state, spec, session_id);
}

// Copies the list of sessions under the lock and parks them without it. The limit on live sessions
// is handed along for park_idle_sessions to apply.
Task<void> park_after_prompt(AgentState& state) {
    std::vector<LiveSession> live;
    {
        auto guard = co_await state.adapter_lock.lock();
        live = sessions_matching(state.adapter_table, std::nullopt);
    }
    co_await park_idle_sessions(state, std::move(live), state.limits.live_sessions);
}

}  // namespace

// Reads both versions out of the adapter's sentence. "Claude Code 2.0.1 does not support this
// model; version 2.1.0 or newer is required" gives 2.0.1 and 2.1.0, and text in front of the
// product name is ignored. If any piece is missing or empty there is no result, which the callers
// take as some other error, so a change in the adapter's wording turns the upgrade off.
std::optional<std::pair<std::string, std::string>> parse_model_too_new(std::string_view text) {
    constexpr std::string_view kProduct = "Claude Code ";
    auto const product = text.find(kProduct);
    if (product == std::string_view::npos) return std::nullopt;
    auto const tail = text.substr(product + kProduct.size());
    auto const unsupported = tail.find(" does not support this model");
    if (unsupported == std::string_view::npos) return std::nullopt;
    auto installed = trim(tail.substr(0, unsupported));
    auto const version = tail.find("version ");
    if (version == std::string_view::npos) return std::nullopt;
    // 8 is the length of "version ", the text just found.
    auto const second = tail.substr(version + 8);
    auto const required_end = second.find(" or newer is required");
    if (required_end == std::string_view::npos) return std::nullopt;
    auto required = trim(second.substr(0, required_end));
    if (installed.empty() || required.empty()) return std::nullopt;
    return std::pair{std::move(installed), std::move(required)};
}

Task<std::expected<json::Value, Error>> send_prompt(AgentState& state, std::string session_id, std::string text) {
    // Connection and adapter-side session id both come from this call and belong together. A
    // restart makes both stale, so a second attempt has to come through here again and not reuse
    // the first pair.
    auto ensured = co_await ensure_agent_session(state, session_id);
    if (!ensured) co_return std::unexpected(ensured.error());
    json::Value params = json::Value::object();
    params["sessionId"] = ensured->acp_session_id;
    params["prompt"] = json::Value::array({{{"type", "text"}, {"text", std::move(text)}}});
    co_return co_await rpc_request(ensured->conn, "session/prompt", std::move(params), std::nullopt);
}

Task<std::expected<json::Value, Error>> prompt_with_adapter_upgrade(AgentState& state, std::string session_id,
                                                                    std::string text,
                                                                    std::optional<AgentSpec> spec) {
    if (spec) {
        if (auto ok = normalize_agent_spec(*spec); !ok) co_return std::unexpected(ok.error());
        bool changed = false;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto it = state.adapter_table.sessions.find(session_id);
            // A session missing from the table does not count as changed, so its spec is not
            // recorded here.
            changed = it != state.adapter_table.sessions.end() && it->second.spec != *spec;
        }
        if (changed) {
            // The session is released while the table still holds its old spec, and the new one is
            // written afterwards. It is looked up again because the lock was free in between and
            // the session may have gone.
            co_await release_adapter_session(state, session_id);
            auto guard = co_await state.adapter_lock.lock();
            auto it = state.adapter_table.sessions.find(session_id);
            if (it != state.adapter_table.sessions.end()) it->second.spec = *spec;
        }
    }
    // Busy covers the upgrade and the second attempt too. It is what keeps another chat's upgrade
    // from stopping the adapter under this prompt.
    co_await set_session_busy(state, session_id, true);
    // The text is copied, not moved, because the second attempt needs it again.
    auto result = co_await send_prompt(state, session_id, text);
    if (!result && parse_model_too_new(result.error().text)) {
        std::string brand;
        {
            auto guard = co_await state.adapter_lock.lock();
            auto it = state.adapter_table.sessions.find(session_id);
            // The session's own brand decides; for a session no longer in the table it is the
            // current spec's brand, or "claude" if that does not parse. With another brand the
            // error goes back as it came.
            if (it != state.adapter_table.sessions.end()) brand = it->second.spec.brand;
            else brand = parse_brand(state.adapter_table.current_spec.brand).value_or("claude");
        }
        if (brand == "claude") {
            auto const first = result.error().text;
            {
                auto guard = co_await state.adapter_lock.lock();
                // Two chats on one adapter can be refused at the same time, both still busy.
                // Without this mark each would count as the other's working neighbour and neither
                // could upgrade. It has to come off again whether or not the upgrade works.
                state.adapter_table.upgrading.insert(session_id);
            }
            auto upgraded = co_await upgrade_claude_adapter(state, session_id);
            {
                auto guard = co_await state.adapter_lock.lock();
                state.adapter_table.upgrading.erase(session_id);
            }
            if (!upgraded) {
                result = std::unexpected(Error{
                    fmt::format("{} Palvenor could not update the local agent adapter: {}.", first, upgraded.error().text)});
            } else {
                // The last attempt: a second refusal only gets a longer message, so an adapter
                // that keeps refusing cannot cause a loop.
                result = co_await send_prompt(state, session_id, text);
                if (!result && parse_model_too_new(result.error().text))
                    result = std::unexpected(Error{fmt::format(
                        "{} Palvenor updated the local agent adapter to the newest version and it still cannot run this "
                        "model.",
                        result.error().text)});
            }
        }
    }
    co_await set_session_busy(state, session_id, false);
    co_await park_after_prompt(state);
    co_return result;
}

}  // namespace palvenor::agent
