/*
 * Turns a brand, its settings and an agent spec into the exact process to spawn. A start goes
 * through prepare_launch, which lets one of the command builders find the program and assemble its
 * arguments, then wraps the result in an environment and three pipes. The builders report a
 * missing program as an error whose text tells the user what to install or set, and prepare_launch
 * hands that on unchanged. adapter_present answers with similar lookups but builds no command.
 */
#include "helper/agent-host/src/agent/adapters/commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/agent/tool_places.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kNodeSite = "https://nodejs.org/en/download";
constexpr std::string_view kCursorSite = "https://cursor.com/cli";
constexpr std::string_view kGrokSite = "https://x.ai/cli";

// A model or effort for a command line: trimmed; one that could read as an option or holds control
// characters is refused.
std::expected<std::string, Error> option_value(std::string_view what, std::string_view raw) {
    // Trimming comes before the check, so " -x" is refused just like "-x". An empty value passes,
    // and the callers then leave the option out altogether.
    auto value = text::trimmed(raw);
    if (!value.empty() && (value.front() == '-' || paths::has_control_char(value)))
        return std::unexpected(Error{fmt::format("the {} `{}` cannot be given to the agent adapter", what, value)});
    return value;
}

}  // namespace

std::string adapter_package(std::string_view brand, std::string_view version) {
    if (brand == "codex") return std::string(kCodexPackage);
    return fmt::format("{}@{}", kClaudePackage, version);
}

std::optional<std::filesystem::path> configured_program(std::string_view configured) {
    auto const path = text::trimmed(configured);
    if (path.empty()) return std::nullopt;
    // A slash that is not at the front marks a path relative to some working folder: "bin/tool",
    // "./tool" and "~/tool" are refused, while "/opt/tool" and plain "tool" go on to the lookup.
    if (path.find('/') != std::string::npos && path.front() != '/') return std::nullopt;
    return locate_program(path, paths::OpenTool::claude_code);
}

std::expected<AdapterCommand, Error> adapter_command(std::string_view brand, std::string_view configured,
                                                     std::string_view claude_version, Pinned pinned,
                                                     std::filesystem::path const& home) {
    // A setting of nothing but white space counts as unset and goes on to the search below.
    if (!text::trimmed(configured).empty()) {
        auto found = configured_program(configured);
        if (!found)
            return fail(
                fmt::format("the configured agent adapter `{}` was not found or is not executable", configured));
        return AdapterCommand{*found, {}};
    }
    // Everything but "codex" is handled as Claude from here on; prepare_launch has already sent
    // the other brands to their own builders.
    bool const codex = brand == "codex";
    std::string const program = codex ? "codex-acp" : "claude-agent-acp";
    std::string const package = adapter_package(codex ? "codex" : "claude", claude_version);
    auto const installed = installed_adapter_bin(home, codex ? "codex" : "claude", package);
    // This may be empty, and via_npx dereferences it without looking, so each call of via_npx has
    // to stay behind a check of `npx`.
    auto const npx = locate_program("npx", paths::OpenTool::claude_code);
    // Downloaded code runs only at the exact version named: "-y" and "<package>@<version>".
    auto const via_npx = [&] { return AdapterCommand{*npx, {"-y", package}}; };
    // A pinned Claude version has to win over the search path, where a copy of another version may
    // sit. The installed copy and npx are both asked for the exact package, so they go first; a
    // copy on the search path serves only when neither exists. For codex or an unpinned Claude the
    // order is search path, installed copy, npx.
    if (!codex && pinned == Pinned::Yes) {
        if (installed) return AdapterCommand{*installed, {}};
        if (npx) return via_npx();
    }
    if (auto found = locate_program(program, codex ? paths::OpenTool::codex_cli : paths::OpenTool::claude_code))
        return AdapterCommand{*found, {}};
    if (installed) return AdapterCommand{*installed, {}};
    if (npx) return via_npx();
    return fail(fmt::format(
        "The {} agent adapter needs Node.js. Install Node ({}), or install the adapter globally with `npm install -g "
        "{}`, or set its full path in Palvenor Settings.",
        codex ? "Codex" : "Claude", kNodeSite, package.substr(0, package.rfind('@'))));
}

std::expected<AdapterCommand, Error> cursor_command(std::string_view configured, AgentSpec const& spec) {
    auto name = text::trimmed(configured);
    if (name.empty()) name = "agent";
    // Anything with a slash goes through configured_program, which turns relative paths away; a
    // bare name is searched among Cursor's own places.
    auto found = name.find('/') != std::string::npos ? configured_program(name)
                                                      : locate_program(name, paths::OpenTool::cursor);
    if (!found)
        return fail(fmt::format(
            "the Cursor CLI `{}` was not found on this computer. Install it from {}, or set its full path in "
            "Palvenor Settings.",
            name, kCursorSite));
    auto model = option_value("model", spec.model);
    if (!model) return std::unexpected(model.error());
    AdapterCommand cmd{*found, {}};
    // The option is put in before "acp": a model "m" gives `--model m --trust acp`, an empty one
    // just `--trust acp`.
    if (!model->empty()) cmd.args = {"--model", *model};
    // No "--approve-mcps": it would start every MCP server of the folder's project file unasked. The
    // session's own tools server comes with session/new.
    cmd.args.insert(cmd.args.end(), {"--trust", "acp"});
    return cmd;
}

std::expected<AdapterCommand, Error> grok_command(std::string_view configured, AgentSpec const& spec) {
    auto name = text::trimmed(configured);
    if (name.empty()) name = "grok";
    // The same split as in cursor_command: a path must be absolute, a bare name is searched for.
    auto found = name.find('/') != std::string::npos ? configured_program(name)
                                                      : locate_program(name, paths::OpenTool::codex_cli);
    if (!found)
        return fail(fmt::format(
            "Grok Build's `{}` command was not found on this computer. Install it from {}, or set its full path in "
            "Palvenor Settings.",
            name, kGrokSite));
    auto model = option_value("model", spec.model);
    if (!model) return std::unexpected(model.error());
    auto effort = option_value("effort", spec.effort);
    if (!effort) return std::unexpected(effort.error());
    // The order of the words matters: options of the program itself, the "agent" subcommand, that
    // subcommand's options, and "stdio" last. With model "m" and effort "high" the line is
    // `--no-auto-update agent --no-leader --model m --effort high stdio`.
    AdapterCommand cmd{*found, {"--no-auto-update", "agent", "--no-leader"}};
    if (!model->empty()) cmd.args.insert(cmd.args.end(), {"--model", *model});
    if (!effort->empty()) cmd.args.insert(cmd.args.end(), {"--effort", *effort});
    cmd.args.push_back("stdio");
    return cmd;
}

std::expected<AdapterCommand, Error> antigravity_command(std::string_view configured,
                                                         std::filesystem::path const& home) {
    if (!text::trimmed(configured).empty()) {
        auto found = configured_program(configured);
        if (!found)
            return fail(
                fmt::format("the configured Antigravity agent `{}` was not found or is not executable", configured));
        return AdapterCommand{*found, {}};
    }
    // Without a setting only the installed server counts; there is no search for a program by name
    // and no npx as with the npm adapters.
    auto installed = installed_agy_server(home);
    if (!installed)
        return fail(std::string(
            "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under Integrations to "
            "install it."));
    return AdapterCommand{*installed, {}};
}

bool adapter_present(AgentState& state, std::string_view brand, std::string_view configured) {
    auto const path = text::trimmed(configured);
    if (brand == "grok" || brand == "cursor") {
        // The default names must stay the same as in grok_command and cursor_command, or this
        // would report on another program than the one a start runs.
        auto const name = path.empty() ? std::string(brand == "grok" ? "grok" : "agent") : path;
        return name.find('/') != std::string::npos ? configured_program(name).has_value()
                                                   : locate_program(name, paths::OpenTool::cursor).has_value();
    }
    if (!path.empty()) return configured_program(path).has_value();
    bool const codex = brand == "codex";
    // A copy on the search path is enough whatever its version, so the Claude version is looked up
    // only when there is none.
    if (locate_program(codex ? "codex-acp" : "claude-agent-acp", paths::OpenTool::claude_code)) return true;
    auto const version = claude_adapter_version(state).version;
    return installed_adapter_bin(state.home, codex ? "codex" : "claude", adapter_package(brand, version)).has_value();
}

// The time the Grok sign-in file was last modified, in nanoseconds: 2 s and 5 ns become
// 2,000,000,005. Two stamps that differ show that the file was written in between. There is no
// stamp when the file has no known path or cannot be read by stat.
GrokStamp grok_signin_stamp() {
    auto const file = grok_auth_path();
    if (!file) return std::nullopt;
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::expected<LaunchPlan, Error> prepare_launch(AgentState& state, AgentSpec const& key) {
    auto brand = parse_brand(key.brand);
    if (!brand) return std::unexpected(brand.error());
    auto const paths = tool_paths(state);
    auto const claude = claude_adapter_version(state);
    LaunchPlan plan;
    // Taken before the process is spawned, so a sign-in written after this point differs from the
    // stamp the plan carries.
    if (*brand == "grok") plan.grok_stamp = grok_signin_stamp();
    // Starts out as a success with an empty command, so each branch below has to assign it before
    // the check.
    std::expected<AdapterCommand, Error> cmd;
    if (*brand == "cursor") cmd = cursor_command(paths.cursor_cli, key);
    else if (*brand == "antigravity") cmd = antigravity_command(paths.antigravity_acp, state.home);
    else if (*brand == "grok") cmd = grok_command(paths.grok_cli, key);
    else {
        // Version and pin are passed for both brands, but adapter_command lets them count for
        // Claude only. The plan's claude_version likewise stays empty for the others.
        cmd = adapter_command(*brand, *brand == "codex" ? paths.codex_acp : paths.claude_acp, claude.version,
                              claude.pinned ? Pinned::Yes : Pinned::No, state.home);
        if (*brand == "claude") plan.claude_version = claude.version;
    }
    if (!cmd) return std::unexpected(cmd.error());
    plan.command = *cmd;
    auto& o = plan.options;
    o.argv.push_back(cmd->program.string());
    o.argv.insert(o.argv.end(), cmd->args.begin(), cmd->args.end());
    auto env = platform::current_environment();
    // Asked before the variables below are set, so that it tells whether the host itself was
    // started with a key.
    bool const had_gemini_key = platform::env_lookup(env, "GEMINI_API_KEY").has_value();
    platform::env_set(env, "PATH", child_path());
    for (auto const& [name, value] : adapter_env(*brand, AdapterSettings{key.model, key.effort}))
        platform::env_set(env, name, value);
    platform::env_set(env, "PALVENOR_AGENT_HOST", "1");
    // A key from the host's own environment wins over the one saved in the workspace, and no other
    // brand is given the saved key here.
    if (*brand == "antigravity" && !had_gemini_key && state.services)
        if (auto saved = state.services->workspace_gemini_key()) platform::env_set(env, "GEMINI_API_KEY", *saved);
    o.env = std::move(env);
    o.in = platform::Stdio::Pipe;
    o.out = platform::Stdio::Pipe;
    o.err = platform::Stdio::Pipe;
    // The commands an agent runs (tests, builds, servers) are its adapter's own children: the group
    // ends with this process however it ends. A stop still ends the group itself first.
    o.ends_with_us = true;
    return plan;
}

}  // namespace palvenor::agent
