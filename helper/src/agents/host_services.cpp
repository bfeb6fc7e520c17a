/*
 * Merges this computer's agent files with a workspace's settings for the agent host, and reads and
 * changes the stored credentials. The merged settings are kept in memory beside the stamps of the
 * two files they came from, and are rebuilt when either stamp differs; a mutex guards all three.
 * Credentials are not kept: each lookup loads the tokens again, and each change goes through
 * change_workspace_tokens, under a key made of scope and name.
 */
#include "helper/src/agents/host_services.h"

#include <system_error>

#include "helper/src/home/registries.h"
#include "helper/src/home/home.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

std::string merged(std::string const& local, std::string const& workspace) {
    return merged_program_path(local, workspace);
}

}  // namespace

bool usable_workspace_path(std::string const& path) {
    if (path.empty() || !fs::path(path).is_absolute()) return false;
    return platform::find_program(path).has_value();
}

std::string merged_program_path(std::string const& local, std::string const& workspace) {
    // Blankness is judged on the trimmed text, but the local path is returned untrimmed. With
    // local "  " and an unusable workspace path, the answer is still "  ".
    if (!text::trim_white_space(local).empty()) return local;
    return usable_workspace_path(workspace) ? workspace : local;
}

FileStamp file_stamp(fs::path const& file) {
    std::error_code ec;
    auto const status = fs::status(file, ec);
    // A missing file and one whose status cannot be read give the same default stamp, so two such
    // stamps compare equal.
    if (ec || !fs::exists(status)) return {};
    FileStamp stamp;
    stamp.exists = true;
    auto const modified = fs::last_write_time(file, ec);
    // A time or size that cannot be read leaves its field at 0 while exists stays true.
    if (!ec)
        stamp.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    auto const size = fs::file_size(file, ec);
    if (!ec) stamp.size = size;
    return stamp;
}

agent::HostSettings merge_host_settings(Config const& config, AgentsConfig const& local, WorkspaceSettings const& workspace) {
    agent::HostSettings s;
    s.workspace = config.workspace;
    auto const& paths = workspace.tool_paths;
    // The whole local set is copied first, so a program field not merged below keeps its local
    // value.
    s.programs = local.programs;
    s.programs.claude_code = merged(local.programs.claude_code, paths.claude_code);
    s.programs.codex_cli = merged(local.programs.codex_cli, paths.codex_cli);
    s.programs.cursor_cli = merged(local.programs.cursor_cli, paths.cursor_cli);
    s.programs.grok_cli = merged(local.programs.grok_cli, paths.grok_cli);
    s.helper_id = config.helper_id;
    s.linked = local.linked;
    s.keep_awake = workspace.keep_awake;
    for (auto const& root : workspace.clone_roots) s.clone_roots.emplace_back(root);
    s.task_limit = workspace.task_limit;
    s.permission_ceiling = permission_ceiling(local);
    return s;
}

// The token place is built from the members, not from the parameters, which have been moved from
// by then. This relies on m_home and m_config being declared before m_tokens in the class.
WorkspaceServices::WorkspaceServices(fs::path home, Config config, std::string machine)
    : m_home(std::move(home)),
      m_config(std::move(config)),
      m_machine(std::move(machine)),
      m_tokens(token_place(m_home, m_config)) {}

std::optional<std::string> WorkspaceServices::workspace_gemini_key() {
    auto const tokens = load_workspace_tokens(m_tokens);
    auto it = tokens.find(token_key(m_config.workspace, kGeminiName));
    // An empty key counts as no key here, whereas credential() hands an empty value back.
    if (it == tokens.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

agent::HostSettings WorkspaceServices::host_settings() {
    auto const agents_file = m_home / kAgentsFile;
    auto const settings_file = workspace_settings_path(m_home, m_config.workspace);
    std::lock_guard lock(m_mutex);
    // Both stamps are taken before the files are loaded. A write that lands during the load then
    // differs from the kept stamp, and the next call loads again; stamps taken afterwards could
    // hide that write behind old settings.
    auto const agents_stamp = file_stamp(agents_file);
    auto const settings_stamp = file_stamp(settings_file);
    if (m_kept && agents_stamp == m_agents_stamp && settings_stamp == m_settings_stamp) return *m_kept;
    m_kept = merge_host_settings(m_config, load_agents_config(m_home), load_workspace_settings(m_home, m_config.workspace));
    m_agents_stamp = agents_stamp;
    m_settings_stamp = settings_stamp;
    return *m_kept;
}

std::uint32_t WorkspaceServices::tasks_elsewhere() { return running_agent_tasks_elsewhere(m_config.workspace); }

std::optional<std::string> WorkspaceServices::credential(std::string const& scope, std::string const& name) {
    auto const tokens = load_workspace_tokens(m_tokens);
    auto it = tokens.find(token_key(scope, name));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
}

std::expected<void, Error> WorkspaceServices::store_credential(std::string const& scope, std::string const& name,
                                                               std::string const& value) {
    auto const key = token_key(scope, name);
    return change_workspace_tokens(m_tokens, [&](AgentTokens& tokens) {
        tokens[key] = value;
        return true;
    });
}

void WorkspaceServices::remove_credential(std::string const& scope, std::string const& name) {
    auto const key = token_key(scope, name);
    (void)change_workspace_tokens(m_tokens, [&](AgentTokens& tokens) { return tokens.erase(key) > 0; });
}

std::shared_ptr<WorkspaceServices> new_workspace_services(fs::path const& home, Config const& config) {
    std::string machine = config.name.empty() ? computer_name() : config.name;
    return std::make_shared<WorkspaceServices>(home, config, std::move(machine));
}

}  // namespace palvenor::helper
