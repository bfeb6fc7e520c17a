/*
 * Carries out one link or unlink job for a coding tool. It checks the tool's name first, then
 * hands the work to the linking code and turns the outcome into the job's result. Once the name is
 * accepted, every path ends by requesting an agents refresh for the workspace.
 */
#include "helper/src/agents/agents.h"

#include <fmt/format.h>

#include "helper/agent-host/src/brand_login.h"
#include "helper/src/agents/linking.h"
#include "helper/src/home/registries.h"
#include "helper/src/home/config.h"
#include "helper/src/home/log.h"
#include "platform/json.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

JobResult agents_job(fs::path const& home, Config const& config, JobRecord const& job, ProgressReporter const& progress) {
    auto const inputs = job.inputs();
    std::string tool;
    // A "tool" that is missing or not a text leaves `tool` empty, which gets its own message below
    // rather than the unknown-tool one.
    if (inputs.is_object())
        if (auto it = inputs.find("tool"); it != inputs.end() && it->is_string()) tool = it->get<std::string>();
    bool known = false;
    for (auto t : kToolIds) known = known || t == tool;
    if (tool.empty()) return fail("The job names no coding tool: claude, codex, cursor, grok or antigravity");
    if (!known) return fail(fmt::format("{} is not a coding tool Palvenor Helper runs agents with", tool));
    auto const action = job.action();
    auto const name = agent::brand_display_name(tool).value_or(tool);
    JobResult result;
    if (action == "agents.unlink") {
        if (auto done = unlink(home, tool); !done) {
            result = fail(done.error().text);
        } else {
            agents_log_line(fmt::format("{} unlinked from Palvenor.", name));
            result = json::Value{{"tool", tool}, {"linked", false}};
        }
    } else if (action == "agents.link") {
        // The reporter may be empty, and its answer is dropped on purpose: a failed report does
        // not stop the linking.
        auto line = [&progress](std::string const& text) {
            if (progress) (void)progress(std::nullopt, text);
        };
        if (auto done = agents_job_thread(home, config, tool, line); !done) {
            // The code goes out as a progress line because the job's failure below carries only
            // the message.
            line(fmt::format("refused:{}", done.error().code));
            result = fail(done.error().message);
        } else {
            agents_log_line(fmt::format("{} linked from Palvenor.", name));
            result = json::Value{{"tool", tool}, {"linked", true}};
        }
    } else {
        result = fail(fmt::format("{} is not something Palvenor Helper does", action));
    }
    // Also reached after a failed link or unlink, not just after a success.
    request_agents_refresh(config.workspace);
    return result;
}

}  // namespace palvenor::helper
