/*
 * Takes one coding tool from a brand name to a running adapter. The brand is checked first, then
 * its program and sign-in, and a refusal there returns before a download begins. What is missing
 * is installed next: the agent server for antigravity, an npm adapter (with a Node.js runtime if
 * npm is absent) for codex and claude, nothing for the other brands. The program paths then go
 * into the shared agent state, and a trial start reads from that state. A failed step ends the
 * coroutine with its own `SetupFailure`; blocking checks run on the state's pool.
 */
#include "helper/agent-host/src/tools/prepare.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/tools/install/agy_acp.h"
#include "helper/agent-host/src/tools/install/node_rt.h"
#include "helper/agent-host/src/tools/install/npm_acp.h"
#include "helper/agent-host/src/tools/signin.h"

namespace palvenor::agent {

namespace {

// The trial start of the brand's adapter; when it still runs after the setup's start notice, one more
// "starting_adapter" report says so (its detail `start_wait_detail`), well before the start's own
// limits end it.
Task<std::expected<json::Value, Error>> start_adapter_noting_a_wait(AgentStateHandle state, std::string brand,
                                                                    SharedProgress progress) {
    using Started = std::expected<json::Value, Error>;
    // The latch and the result are shared because the detached start and this coroutine both hold
    // them. The result is stored before the latch is set, so a waiter that wakes finds it filled.
    auto const done = std::make_shared<Latch>();
    auto const outcome = std::make_shared<std::optional<Started>>();
    start_detached(
        co_await asio::this_coro::executor, "adapter trial start",
        [](AgentStateHandle s, std::string b, std::shared_ptr<Latch> d,
           std::shared_ptr<std::optional<Started>> o) -> Task<void> {
            // An exception becomes an ordinary error result, so the latch is still set and the
            // waiter below does not hang.
            try {
                o->emplace(co_await ensure_brand_adapter(*s, std::move(b)));
            } catch (std::exception const& e) {
                o->emplace(fail(e.what()));
            }
            d->set();
        }(state, std::move(brand), done, outcome));
    auto const notice = state->limits.setup.start_notice;
    // A start that ends within the notice time adds no second report. Otherwise one report goes
    // out and the second wait has no deadline here: the start's own limits end it.
    if (!co_await done->wait_until(Clock::now() + notice)) {
        report_stage(progress, "starting_adapter", start_wait_detail(notice));
        co_await done->wait_until();
    }
    co_return std::move(**outcome);
}

}  // namespace

// The order of the tests matters. Sign-in is tested before the program, so codex with an
// "auth.json" but no command found ({false, SignedIn}) passes here. "Not found" comes before the
// sign-in states, because a missing program explains an unknown state better than the state
// itself.
std::optional<SetupFailure> signin_failure(std::string const& brand, std::string const& name, ToolProbe const& probe) {
    if (probe.state == SigninState::SignedIn) return std::nullopt;
    if (!probe.found) {
        // For this brand `found` means that a server download exists for this computer, not that a
        // command was located.
        if (brand == "antigravity")
            return setup_event("cli_missing", fmt::format("Google publishes no {} agent for this computer.", name));
        return setup_event("cli_missing", fmt::format("{}'s command was not found on this computer.", name));
    }
    // Once a download exists, the antigravity probe answers signed in or signed out, so what is
    // left here is the missing key.
    if (brand == "antigravity")
        return setup_event("key_missing", fmt::format("{} has no Gemini API key on this computer.", name));
    // Unknown is kept apart from signed out: the person may well be signed in, so they are pointed
    // to the status command, where the brand has one, instead of a login.
    if (probe.state == SigninState::Unknown) {
        auto const first =
            fmt::format("Palvenor found {} on this computer and could not read whether it is signed in.", name);
        if (auto status = brand_status_command(brand))
            return setup_event("auth_unknown",
                               fmt::format("{} Run `{}` in your terminal to see what it answers.", first, *status));
        return setup_event("auth_unknown", first);
    }
    if (auto login = brand_login_command(brand))
        return setup_event("auth_signed_out", fmt::format("{} is not signed in on this computer. Run `{}` in your "
                                                          "terminal, then link.",
                                                          name, *login));
    return setup_event("auth_signed_out",
                       fmt::format("{} is not signed in on this computer. Sign in to {} here, then link.", name, name));
}

Task<std::expected<void, SetupFailure>> prepare_tool(std::shared_ptr<HelperServices> services, std::string brand,
                                                     SharedProgress progress, AgentStateHandle state) {
    using Done = std::expected<void, SetupFailure>;
    auto const name = brand_display_name(brand);
    if (!name)
        co_return std::unexpected(
            setup_event("unknown_tool", fmt::format("Palvenor does not know a coding tool called {}.", brand)));
    // Null services give empty `Programs`, which the defaults then fill, and count as having no
    // saved key.
    auto const programs = fill_program_defaults(services ? services->host_settings().programs : Programs{});
    report_stage(progress, "checking_auth");
    bool const key_saved = services && services->workspace_gemini_key().has_value();
    auto const sources = tool_sources(state->home);
    // The probe may start a process and wait for it, so it runs on the pool and not on the
    // coroutine's executor. Its inputs are captured by copy.
    auto const probe = co_await run_blocking(state->pool, [programs, brand, key_saved, sources]() -> ToolProbe {
        try {
            return probe_tool_signin(programs, brand, key_saved, sources);
        } catch (...) {
            return ToolProbe{};  // a check that broke off finds nothing
        }
    });
    // Past this point the tool counts as signed in; the start failure text at the end relies on
    // that.
    if (auto refused = signin_failure(brand, *name, probe)) co_return std::unexpected(*refused);

    auto const work = install_work(*state);
    if (brand == "antigravity") {
        // The stage is reported only when the server is not installed, but the ensure step runs
        // either way. The size given is 300 << 20 = 314,572,800 bytes.
        if (!antigravity_installed(*state, programs.antigravity_acp))
            report_stage(progress, "installing_adapter", install_detail(0, kAgyServerSize));
        auto server = co_await ensure_agy_server(state->home, work);
        if (!server) co_return std::unexpected(setup_event("adapter_download_failed", server.error().text));
    } else if (brand == "codex" || brand == "claude") {
        // This refers into `programs`, a local of this coroutine, so it stays valid across the
        // awaits below.
        auto const& configured = brand == "codex" ? programs.codex_acp : programs.claude_acp;
        if (!adapter_present(*state, brand, configured)) {
            // A check that throws counts as no npm, which leads to the runtime download instead of
            // ending the setup.
            bool const npm = co_await run_blocking(state->pool, []() -> bool {
                try {
                    return npm_available();
                } catch (...) {
                    return false;
                }
            });
            if (!npm) {
                auto const size = node_download_size();
                // Both the size and the URL must be known before the runtime stage is reported;
                // without either the person gets node_missing and no download is announced.
                if (!size || !node_download_url(sources)) co_return std::unexpected(node_missing_failure(*name));
                report_stage(progress, "installing_runtime", install_detail(0, *size));
                if (auto runtime = co_await ensure_node_runtime(state->home, progress, work); !runtime)
                    co_return std::unexpected(runtime_install_failure(*name, runtime.error()));
            }
            report_stage(progress, "installing_adapter", install_detail(0, adapter_download_size(brand)));
            if (auto adapter = co_await ensure_npm_adapter(brand, configured, progress, state); !adapter) {
                // npm's whole output is in the log already; the person reads its cause, then the way past it.
                auto failure = adapter_install_failure(*name, adapter.error());
                // The extra line about using one's own adapter is added to a plain download
                // failure; the other codes keep their message as it is.
                if (failure.code == "adapter_download_failed") failure.message += "\n" + own_adapter_line(brand);
                co_return std::unexpected(std::move(failure));
            }
        }
    }

    // Brands without an install step, such as cursor and grok, come straight here from the sign-in
    // check.
    report_stage(progress, "starting_adapter");
    // The paths must be set before the start, since `ensure_brand_adapter` is given just the state
    // and the brand.
    set_tool_paths(*state, AdapterPaths{programs.claude_acp, programs.codex_acp, programs.antigravity_acp,
                                        programs.cursor_cli, programs.grok_cli});
    if (auto started = co_await start_adapter_noting_a_wait(state, brand, progress); !started)
        co_return std::unexpected(setup_event(
            "adapter_start_failed",
            fmt::format("{} is signed in, but its agent adapter could not start: {}", *name, started.error().text)));
    co_return Done{};
}

}  // namespace palvenor::agent
