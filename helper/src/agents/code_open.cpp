/*
 * Turns a job's inputs and the stored settings into a launch plan and reports its outcome as JSON.
 * Program names are settled first, from the local file and the workspace's settings, and the plan
 * then gets them together with the clone rules.
 */
#include "helper/src/agents/code_open.h"

#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/host_services.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

using json::Value;

// A path of only white space counts as unset; any other path is returned as it stands, not
// trimmed.
std::string or_plain(std::string path, char const* plain) {
    if (text::trim_white_space(path).empty()) return plain;
    return path;
}

std::string editor_path(std::string const& workspace, char const* plain) {
    return usable_workspace_path(workspace) ? workspace : std::string(plain);
}

}  // namespace

// The local programs are consulted only for codex and claude; the three editors depend on the
// workspace's paths alone.
paths::LaunchPrograms code_open_programs(ToolPaths const& workspace, agent::Programs const& local) {
    paths::LaunchPrograms p;
    p.codex_cli = or_plain(merged_program_path(local.codex_cli, workspace.codex_cli), "codex");
    p.claude_code = or_plain(merged_program_path(local.claude_code, workspace.claude_code), "claude");
    p.cursor = editor_path(workspace.cursor, "cursor");
    p.vscode = editor_path(workspace.vscode, "code");
    p.zed = editor_path(workspace.zed, "zed");
    return p;
}

Value code_open_outputs(agent::LaunchOutcome const& outcome) {
    Value out = Value::object();
    if (std::holds_alternative<agent::Launched>(outcome)) {
        out["status"] = "ok";
    } else if (auto const* clone = std::get_if<agent::CloneRequired>(&outcome)) {
        out["status"] = "clone_required";
        out["remote"] = clone->remote;
        out["target"] = clone->target;
    } else {
        // Relies on `LaunchFailed` being the one alternative left; with a further one in the
        // variant, `std::get` would throw here.
        auto const& failed = std::get<agent::LaunchFailed>(outcome);
        out["status"] = "failed";
        out["message"] = failed.message;
        // The key is present in every failed answer, as null when there is no command.
        out["command"] = failed.command ? Value(*failed.command) : Value(nullptr);
    }
    return out;
}

JobResult open_in_coding_tool(std::filesystem::path const& home, Config const& config, JobRecord const& job,
                              std::chrono::milliseconds clone_limit) {
    // Kept in a local because the references taken from it below are used until the launch.
    auto const inputs = job.inputs();
    auto const& url = json::member_or_null(inputs, "url");
    auto const& prompt_input = json::member_or_null(inputs, "prompt");
    auto const& clone_input = json::member_or_null(inputs, "clone");
    std::optional<std::string> prompt;
    // A blank prompt counts as none, while "  fix it " is passed on with its spaces.
    if (prompt_input.is_string() && !text::trim_white_space(prompt_input.get_ref<std::string const&>()).empty())
        prompt = prompt_input.get<std::string>();
    // Only a JSON true approves a clone; the text "true" or the number 1 does not.
    bool const clone = clone_input.is_boolean() && clone_input.get<bool>();

    auto const settings = load_workspace_settings(home, config.workspace);
    auto const local = load_agents_config(home);
    auto const programs = code_open_programs(settings.tool_paths, local.programs);
    paths::CloneSettings places;
    for (auto const& root : settings.clone_roots) places.clone_roots.emplace_back(root);
    places.clone_on_demand = settings.clone_on_demand;

    // A missing or non-text url is passed as an empty text, so the launch code decides how to
    // answer it.
    auto const outcome = agent::plan_launch(url.is_string() ? url.get<std::string>() : std::string(), prompt, clone,
                                            places, programs, agent::LaunchLimits{.clone = clone_limit});
    return code_open_outputs(outcome);
}

}  // namespace palvenor::helper
