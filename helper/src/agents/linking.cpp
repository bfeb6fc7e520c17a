/*
 * Prepares coding tools, records which are linked, and reports their state. link drives the
 * asynchronous preparation to its end on an event loop of its own and writes the mark only after
 * success. agents_job_thread runs link on a worker thread and carries its progress back through a
 * channel, so the caller's callback stays on the caller's thread. The overview combines the stored
 * marks with a new probe of each tool.
 */
#include "helper/src/agents/linking.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/adapters/table.h"
#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/tools/one_shot.h"
#include "helper/agent-host/src/tools/signin.h"
#include "helper/src/agents/host_services.h"
#include "helper/src/agents/tokens.h"
#include "helper/src/home/home.h"
#include "helper/src/home/channel.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;
using agent::SetupFailure;
using agent::Task;

namespace {

std::string display_name(std::string_view tool) {
    // A tool without a display name is shown by its id.
    auto name = agent::brand_display_name(tool);
    return name ? *name : std::string(tool);
}

// detail's "size_mb" when it is a non-negative integer.
std::optional<std::uint64_t> size_mb(json::Value const& detail) {
    auto const& size = json::member_or_null(detail, "size_mb");
    // A JSON integer may be held as unsigned or signed, so both are tried. 45 gives 45; -1, 4.5
    // and a missing member give none.
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer() && size.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(size.get<std::int64_t>());
    return std::nullopt;
}

// Whether some workspace keeps a Gemini key here (in the tokens file or in its keychain entry).
bool gemini_key_kept(fs::path const& home) {
    // Token keys have the form "{scope} {name}". The leading space makes the whole name match, not
    // merely the end of a longer one.
    auto const suffix = fmt::format(" {}", kGeminiName);
    auto has_key = [&](AgentTokens const& tokens) {
        for (auto const& [key, value] : tokens)
            if (std::string_view(key).ends_with(suffix)) return true;
        return false;
    };
    // The tokens file is searched first, and a hit there spares the keychain lookups. The loop
    // below then passes over workspaces whose secret store is "file".
    if (has_key(load_agent_tokens(home))) return true;
    for (auto const& paired : paired_workspaces(home))
        if (paired.config.secret_store != "file" && has_key(load_workspace_tokens(token_place(home, paired.config))))
            return true;
    return false;
}

}  // namespace

ToolReadiness tool_readiness(Programs const& programs, std::string_view tool, bool key_kept) {
    auto const probe = agent::probe_tool_signin(programs, tool, key_kept);
    return ToolReadiness{.installed = probe.found, .signed_in = agent::signin_flag(probe.state)};
}

std::expected<void, SetupFailure> link(fs::path const& home, Config const& config, std::string const& tool,
                                       SetupProgress const& progress, LinkLimits const& limits) {
    // Stays empty unless the preparation returns an answer, which sets an abandoned run apart from
    // a reported failure.
    std::optional<std::expected<void, SetupFailure>> result;
    try {
        asio::io_context io(1);
        // Keeps the loop from running out of work while the preparation waits on something outside
        // it; run_one would otherwise return at once and leave the context stopped.
        auto work = asio::make_work_guard(io);
        auto services = new_workspace_services(home, config);
        std::atomic<bool> done{false};
        auto shared = std::make_shared<SetupProgress const>(progress);
        // The coroutine reaches its captures through this lambda object, so the lambda must
        // outlive it. Spawning from a temporary lambda would leave those captures dangling after
        // the first suspension.
        auto body = [&]() -> Task<void> {
            result = co_await agent::prepare_tool_blocking(home / "agents", services, tool, shared, limits.adapters);
        };
        // The handler drops the coroutine's exception and only ends the loop. The empty result
        // then becomes the "stopped unexpectedly" failure below.
        asio::co_spawn(io, body(), [&done](std::exception_ptr) { done = true; });
        while (!done.load()) io.run_one();
        io.stop();
    } catch (std::exception const& e) {
        return std::unexpected(agent::setup_event("tool_failed", e.what()));
    }
    if (!result) return std::unexpected(agent::setup_event("tool_failed", fmt::format("Linking {} stopped unexpectedly.", display_name(tool))));
    if (!*result) return std::unexpected(result->error());
    // Reached only after a successful preparation. If this save fails, link reports failure
    // although the tool itself is prepared.
    auto saved = change_agents_config(home, [&](AgentsConfig& c) { set_linked(c.linked, tool, true); });
    if (!saved) return std::unexpected(agent::setup_event("config_write_failed", saved.error().text));
    return {};
}

std::expected<void, Error> unlink(fs::path const& home, std::string const& tool) {
    return change_agents_config(home, [&](AgentsConfig& c) { set_linked(c.linked, tool, false); });
}

std::vector<ToolStatus> agents_overview(fs::path const& home) {
    auto const config = load_agents_config(home);
    // Looked up once for the whole list, because the answer covers all workspaces and may need
    // keychain reads.
    bool const key = gemini_key_kept(home);
    std::vector<ToolStatus> out;
    for (auto const tool : kToolIds) {
        auto const ready = tool_readiness(config.programs, tool, key);
        out.push_back(ToolStatus{.brand = std::string(tool),
                                 .name = display_name(tool),
                                 .installed = ready.installed,
                                 .signed_in = ready.signed_in,
                                 .linked = is_linked(config.linked, tool),
                                 .signin = agent::brand_login_command(tool).value_or("")});
    }
    return out;
}

std::string setup_step_text(std::string_view stage, json::Value const& detail) {
    // A missing or unusable size becomes 0, so an install stage then reads "about 0 MB".
    auto const size = size_mb(detail).value_or(0);
    if (stage == "checking_auth") return "Checking it is signed in";
    if (stage == "installing_runtime") return fmt::format("Getting the Node.js it runs on (about {} MB, once)", size);
    if (stage == "installing_adapter") return fmt::format("Installing its agent adapter (about {} MB, once)", size);
    if (stage == "starting_adapter") return "Starting its agent adapter";
    return std::string(stage);
}

std::string link_progress_line(std::string_view stage, json::Value const& detail) {
    if (stage == "installing_runtime" || stage == "installing_adapter")
        if (auto size = size_mb(detail)) return fmt::format("{}:{}", stage, *size);
    return std::string(stage);
}

std::expected<void, SetupFailure> agents_job_thread(fs::path const& home, Config const& config, std::string const& tool,
                                                    std::function<void(std::string const&)> const& line,
                                                    LinkLimits const& limits) {
    auto [sender, receiver] = make_channel<std::string>();
    std::optional<std::expected<void, SetupFailure>> result;
    // The worker takes over the sending end, so closing it there tells the receiving loop that no
    // more lines will come. The other captures are references, which stay valid because this
    // function joins the thread before returning.
    std::thread worker([&, sender = std::move(sender)]() mutable {
        SetupProgress progress = [&sender](std::string const& stage, json::Value const& detail) {
            (void)sender.send(link_progress_line(stage, detail));
        };
        // An exception leaving a thread function would end the process. Caught here, it leaves
        // result empty, which is reported as "tool_failed" after the join.
        try {
            result = link(home, config, tool, progress, limits);
        } catch (...) {
        }
        sender.reset();
    });
    for (;;) {
        // Wakes at least every 200 ms; a wait that merely timed out goes round again. A received
        // line is passed on before the status is looked at, and only a closed channel ends the
        // loop.
        auto got = receiver.recv_for(std::chrono::milliseconds(200));
        if (got.value) {
            if (line) line(*got.value);
            continue;
        }
        if (got.status == decltype(got.status)::Closed) break;
    }
    // The join must come before result is read: it makes the worker's write visible here and rules
    // out a concurrent access.
    worker.join();
    if (!result)
        return std::unexpected(agent::setup_event("tool_failed", fmt::format("Linking {} stopped unexpectedly.", display_name(tool))));
    return *result;
}

}  // namespace palvenor::helper
