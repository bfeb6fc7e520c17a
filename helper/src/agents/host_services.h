#pragma once
// The helper's answers to what the agent host asks of it for one workspace: the workspace's agent
// settings merged with this computer's agent files, the machine name, the agents' credentials and the
// Gemini key, keep-awake holds, other workspaces' task counts and the storage-root overrides.
//
// Program paths: "agents.json" wins; a path the workspace set counts only where the local one is
// empty, and only when it is absolute and names an existing executable, so the workspace cannot pick
// which program runs here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/agent-host/src/base/helper_services.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/agents/tokens.h"
#include "helper/src/home/config.h"
#include "platform/error.h"

namespace palvenor::helper {

// What a file looked like when it was last read: its modification time (ns) and size.
struct FileStamp {
    bool exists = false;
    std::int64_t modified_ns = 0;
    std::uintmax_t size = 0;
    friend bool operator==(FileStamp const&, FileStamp const&) = default;
};
FileStamp file_stamp(std::filesystem::path const& file);

// A workspace's program path counts only when it is absolute and names an existing executable.
bool usable_workspace_path(std::string const& path);
// The local path when it is not blank, else the workspace's when it counts, else the local one.
std::string merged_program_path(std::string const& local, std::string const& workspace);

// The settings the agent host gets: "agents.json" and the workspace's settings merged by the rule above.
agent::HostSettings merge_host_settings(Config const& config, AgentsConfig const& local, WorkspaceSettings const& workspace);

class WorkspaceServices : public agent::HelperServices {
public:
    WorkspaceServices(std::filesystem::path home, Config config, std::string machine);

    std::optional<std::string> workspace_gemini_key() override;
    // Answered from memory while "agents.json" and "agent-settings.json" keep their stamps.
    agent::HostSettings host_settings() override;
    std::string machine_name() override { return m_machine; }
    std::map<std::string, std::string> root_overrides() override { return m_config.roots; }
    std::uint32_t tasks_elsewhere() override;
    std::optional<std::string> agent_token(std::string const& workspace, std::string const& agent_id) override {
        return credential(workspace, agent_id);
    }
    std::expected<void, Error> store_agent_token(std::string const& workspace, std::string const& agent_id,
                                                 std::string const& token) override {
        auto stored = store_credential(workspace, agent_id, token);
        if (!stored) return std::unexpected(stored.error());
        return {};
    }
    void forget_agent_token(std::string const& workspace, std::string const& agent_id) override {
        remove_credential(workspace, agent_id);
    }

    // A stored credential under "{scope} {name}" (an empty one as the empty text), else none.
    std::optional<std::string> credential(std::string const& scope, std::string const& name);
    // Stores (always writes) the credential. Errors: the save's text.
    std::expected<void, Error> store_credential(std::string const& scope, std::string const& name,
                                                std::string const& value);
    // Removes it; nothing is written when it was not there; a failed save is ignored.
    void remove_credential(std::string const& scope, std::string const& name);

    std::filesystem::path const& home() const { return m_home; }
    Config const& config() const { return m_config; }

private:
    std::filesystem::path const m_home;
    Config const m_config;
    std::string const m_machine;
    TokenPlace const m_tokens;

    std::mutex m_mutex;  // guards the kept settings
    FileStamp m_agents_stamp;
    FileStamp m_settings_stamp;
    std::optional<agent::HostSettings> m_kept;
};

// The services of a workspace: the machine name is the config's name, else this computer's name.
std::shared_ptr<WorkspaceServices> new_workspace_services(std::filesystem::path const& home, Config const& config);

}  // namespace palvenor::helper
