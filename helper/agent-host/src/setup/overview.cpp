/*
 * Builds one JSON snapshot of the coding tools on top of the agent status. Program and runtime
 * lookups come first, then one job on a separate thread answers the sign-in questions, and the
 * checklists at the end combine both results. The sign-in answers are plain arrays indexed by
 * brand, so the enum, the id list and those arrays must keep the same order. A sign-in job that
 * throws costs only its own answers; the rest of the snapshot is still delivered.
 */
#include "helper/agent-host/src/setup/overview.h"

#include <asio/thread_pool.hpp>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/tools/accounts.h"
#include "helper/agent-host/src/tools/readiness.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using json::Value;

// The brand order of vendor_auth, linked, accounts and requirements.
enum Brand { kClaude, kCodex, kAntigravity, kCursor, kGrok };
// Indexed by Brand, so kBrandIds[kCursor] is "cursor" at index 3. A new brand also needs the loop
// bound in per_brand and the five-element arrays of SigninAnswers to grow.
constexpr char const* kBrandIds[] = {"claude", "codex", "antigravity", "cursor", "grok"};

// The sign-in checks' own thread: they start the tools' programs and must not hold the adapter
// state's pool, which installs run on.
asio::thread_pool& signin_pool() {
    // With one thread, the jobs of overlapping overviews queue behind each other instead of
    // starting the same programs side by side.
    static asio::thread_pool pool{1};
    return pool;
}

// Where the runtime for the claude and codex adapters comes from: npm already here, a Node
// download of known size, or nowhere.
enum class Route { OnPath, Download, Missing };

// Visits kClaude to kGrok, so the object has all five keys even where value_of gives null.
Value per_brand(auto const& value_of) {
    Value out = Value::object();
    for (int b = kClaude; b <= kGrok; ++b) out[kBrandIds[b]] = value_of(static_cast<Brand>(b));
    return out;
}

bool flag_in(Value const& object, char const* key) {
    auto const& v = json::member_or_null(object, key);
    return v.is_boolean() && v.get<bool>();
}

}  // namespace

SigninAnswers probe_signins(SigninInputs const& in) {
    SigninAnswers out;
    out.states[kClaude] = claude_signin_state(in.claude_code);
    out.states[kCodex] = codex_signin_state(in.codex_cli);
    out.states[kAntigravity] = antigravity_signin_state(in.key_saved, in.sources);
    out.states[kCursor] = cursor_signin_state(in.cursor_cli);
    out.states[kGrok] = grok_signin_state(in.grok_cli);
    auto const accounts = tool_accounts(in.cursor_cli);
    // The fields are put into Brand order by hand. A swapped pair would still compile and show one
    // tool's account under another.
    out.accounts = {accounts.claude, accounts.codex, accounts.antigravity, accounts.cursor, accounts.grok};
    return out;
}

Task<Value> tool_overview(std::shared_ptr<HelperServices> context, AgentState& agent, Fresh fresh, SigninJob job) {
    // Suspends once through the executor's queue, so work already waiting there gets its turn
    // before the lookups below.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Must come before the lookups and the sign-in job, or they could still answer from what was
    // kept.
    if (fresh == Fresh::Yes) forget_tool_probes();
    auto const settings = context ? context->host_settings() : HostSettings{};
    auto const p = fill_program_defaults(settings.programs);

    Value overview = agent_status(agent);
    if (!overview.is_object()) overview = Value::object();
    // A missing "capacity" is created as null by this access and then replaced. An existing object
    // keeps its other fields and just gains or updates "limit".
    if (!overview["capacity"].is_object()) overview["capacity"] = Value::object();
    overview["capacity"]["limit"] = settings.task_limit;

    bool const npm = npm_available();
    // The size is asked for only without npm. No npm but a known size gives Download; no npm and
    // no size gives Missing.
    auto const node_size = npm ? std::optional<std::uint64_t>() : node_download_size();
    Route const route = npm ? Route::OnPath : node_size ? Route::Download : Route::Missing;
    bool const runtime_usable = route != Route::Missing;

    auto const sources = tool_sources(agent.home);
    bool const claude = adapter_present(agent, "claude", p.claude_acp);
    bool const codex = adapter_present(agent, "codex", p.codex_acp);
    bool const cursor = adapter_present(agent, "cursor", p.cursor_cli);
    bool const grok = adapter_present(agent, "grok", p.grok_cli);
    // Either a non-blank configured program that can be located or a known download address is
    // enough. The blank test runs first, so an empty setting is not looked up.
    bool const antigravity = (!text::trim_white_space(p.antigravity_acp).empty() &&
                              locate_program(p.antigravity_acp, paths::OpenTool::claude_code).has_value()) ||
                             agy_download_url(sources).has_value();
    bool const server_installed = antigravity_installed(agent, p.antigravity_acp);

    // A usable runtime is enough for claude and codex, even with the adapter absent. With npm here
    // and no codex adapter, "codex" is true in "brands", while its "clis" entry depends on the
    // Codex program alone.
    overview["brands"] = Value{{"claude", claude || runtime_usable}, {"codex", codex || runtime_usable},
                               {"cursor", cursor}, {"grok", grok}, {"antigravity", antigravity}};
    overview["installers"] = Value{{"antigravity", server_installed}};
    overview["clis"] = Value{{"claude", locate_program(p.claude_code, paths::OpenTool::claude_code).has_value()},
                             {"codex", locate_program(p.codex_cli, paths::OpenTool::codex_cli).has_value()},
                             {"cursor", cursor},
                             {"grok", grok},
                             {"antigravity", antigravity}};

    // Filled by position: the first four fields are all strings, so their order must follow
    // SigninInputs exactly.
    SigninInputs inputs{p.claude_code, p.codex_cli, p.cursor_cli, p.grok_cli,
                        context && context->workspace_gemini_key().has_value(), sources};
    SigninAnswers answers;
    try {
        auto run = job ? std::move(job) : SigninJob(probe_signins);
        // The lambda holds copies of the job and its inputs, so the pool thread does not read this
        // coroutine's frame.
        answers = co_await run_blocking(signin_pool(), [run, inputs] { return run(inputs); });
    } catch (...) {
        answers = SigninAnswers{};  // every state unknown, no account
    }
    auto const& states = answers.states;

    overview["vendor_auth"] = per_brand([&](Brand b) {
        // No flag becomes null, which keeps an undecided sign-in apart from a plain false.
        auto const flag = signin_flag(states[b]);
        return flag ? Value(*flag) : Value(nullptr);
    });
    auto const& l = settings.linked;
    overview["linked"] = Value{{"claude", l.claude}, {"codex", l.codex}, {"antigravity", l.antigravity},
                               {"cursor", l.cursor}, {"grok", l.grok}};
    overview["accounts"] = per_brand([&](Brand b) {
        auto const& account = answers.accounts[b];
        // SignedOut hides an account that was still found; with an Unknown state the account is
        // shown.
        if (states[b] == SigninState::SignedOut || !account) return Value(nullptr);
        return Value(*account);
    });
    // Reading node_size is valid here because Download is chosen only when it has a value. An
    // adapter of 30 bytes and a runtime of 50 give a total of 80; on the other routes the runtime
    // adds 0.
    std::uint64_t const runtime_bytes = route == Route::Download ? *node_size : 0;
    Value requirements = Value::object();
    // Reads its flag back from "clis", so that section must already be written.
    requirements["claude"] = readiness_checklist(flag_in(overview["clis"], "claude"), states[kClaude], claude,
                                                 runtime_usable, adapter_download_size("claude") + runtime_bytes,
                                                 skill_installed("claude"));
    requirements["codex"] = readiness_checklist(flag_in(overview["clis"], "codex"), states[kCodex], codex,
                                                runtime_usable, adapter_download_size("codex") + runtime_bytes,
                                                skill_installed("codex"));
    requirements["antigravity"] = server_checklist(antigravity, server_installed, states[kAntigravity]);
    requirements["cursor"] = cli_checklist(cursor, states[kCursor]);
    requirements["grok"] = cli_checklist(grok, states[kGrok]);
    overview["requirements"] = std::move(requirements);

    bool const holding = context ? context->awake_holding() : false;
    overview["away"] = Value{{"autostart", false}, {"keeps_running", true},
                             {"keep_awake", settings.keep_awake}, {"holding", holding}};
    co_return overview;
}

}  // namespace palvenor::agent
