/*
 * Turns a checked link and a repository location into a plan for starting the chosen tool, without
 * starting it. launch_open_link stops with NeedsClone when there is no local folder; otherwise it
 * builds the environment, picks the program and hands both to launch_terminal_agent or
 * launch_editor. Both of these pass the program through validate_program, and only the first uses
 * the prompt.
 */
#include "workspace-paths/open_plan.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::paths {

namespace {

// Leaves second and clone empty, so it suits errors explained by one text; launch_open_link builds
// NeedsClone itself because that error carries the clone details.
std::unexpected<LaunchError> launch_error(LaunchErrorKind kind, std::string first = {}) {
    return std::unexpected(LaunchError{kind, std::move(first), {}, std::nullopt});
}

}  // namespace

std::string const& LaunchPrograms::of(OpenTool tool) const {
    switch (tool) {
        case OpenTool::codex_cli: return codex_cli;
        case OpenTool::claude_code: return claude_code;
        case OpenTool::cursor: return cursor;
        case OpenTool::vscode: return vscode;
        // Shares the return after the switch, which gives every path a member to refer to. The
        // reference is valid only as long as this LaunchPrograms.
        case OpenTool::zed: break;
    }
    return zed;
}

std::string LaunchError::text() const {
    switch (kind) {
        case LaunchErrorKind::NeedsClone:
            // Falls back to first when clone is absent; launch_open_link fills both with the same
            // target.
            return fmt::format("repository must be cloned first into {}", clone ? clone->target.string() : first);
        case LaunchErrorKind::PromptRequired: return fmt::format("prompt text is required for {}", first);
        case LaunchErrorKind::InvalidProgram: return fmt::format("launch program is invalid: {}", first);
        case LaunchErrorKind::InvalidArgument: return fmt::format("launch argument is invalid: {}", first);
        case LaunchErrorKind::StartFailed: return fmt::format("failed to launch {}: {}", first, second);
    }
    return "";
}

std::expected<std::string, LaunchError> validate_program(std::string_view program) {
    std::string_view const trimmed = trim_white_space(program);
    // Spaces inside are kept, so "/opt/my tools/zed " becomes "/opt/my tools/zed" and stays one
    // program, not a program and an argument.
    if (trimmed.empty() || has_control_char(trimmed))
        return launch_error(LaunchErrorKind::InvalidProgram, std::string(trimmed));
    return std::string(trimmed);
}

std::expected<LaunchPlan, LaunchError> launch_terminal_agent(OpenTool tool, std::string_view program,
                                                             std::filesystem::path const& folder, LaunchEnv env,
                                                             std::optional<std::string_view> prompt) {
    // A missing, empty or blank prompt all become empty text and give PromptRequired, before the
    // program is looked at.
    std::string_view const text = prompt ? trim_white_space(*prompt) : std::string_view();
    if (text.empty()) return launch_error(LaunchErrorKind::PromptRequired, std::string(tool_id(tool)));
    auto checked = TRY(validate_program(program));
    // Arguments and environment entries end at the first NUL when a process is started, so the
    // prompt would be cut short there.
    if (text.find('\0') != std::string_view::npos)
        return launch_error(LaunchErrorKind::InvalidArgument, std::string(text));
    env.emplace_back("PALVENOR_PROMPT_TEXT", std::string(text));
    // "--" first, so that a prompt is never read as one of the tool's options.
    return LaunchPlan{std::move(checked), {"--", std::string(text)}, folder, std::move(env), tool};
}

std::expected<LaunchPlan, LaunchError> launch_editor(OpenTool tool, std::string_view program,
                                                     std::filesystem::path const& folder, LaunchEnv env) {
    auto checked = TRY(validate_program(program));
    // The folder goes in twice: as decoded text for the editor's argument and as a native path for
    // the plan.
    return LaunchPlan{std::move(checked), {text::decode_utf8_lossy(folder.native())}, folder, std::move(env), tool};
}

std::expected<LaunchPlan, LaunchError> launch_open_link(OpenLink const& link, RepoLocation const& location,
                                                        LaunchPrograms const& programs,
                                                        std::optional<std::string_view> prompt) {
    // Tested first, because the environment and both launchers need an existing folder, which only
    // Found has.
    if (auto const* clone = std::get_if<RepoLocation::NeedsClone>(&location.where))
        return std::unexpected(LaunchError{LaunchErrorKind::NeedsClone, clone->target.string(), {}, *clone});
    auto const& found = std::get<RepoLocation::Found>(location.where);
    LaunchEnv env = {
        {"PALVENOR_TOOL", std::string(tool_id(link.tool))},
        {"PALVENOR_REPO_REMOTE", link.repo},
        {"PALVENOR_REPO_PATH", text::decode_utf8_lossy(found.folder.native())},
    };
    // A variable is added only when the link gave the value, so the tool can tell an absent branch
    // from a given one.
    if (link.branch) env.emplace_back("PALVENOR_BRANCH", *link.branch);
    if (link.sha) env.emplace_back("PALVENOR_SHA", *link.sha);
    if (link.prompt_id) env.emplace_back("PALVENOR_PROMPT_ID", *link.prompt_id);
    auto const& program = programs.of(link.tool);
    if (is_terminal_agent(link.tool)) return launch_terminal_agent(link.tool, program, found.folder, std::move(env), prompt);
    return launch_editor(link.tool, program, found.folder, std::move(env));
}

}  // namespace palvenor::paths
