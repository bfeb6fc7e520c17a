// ctest-label: supervisor
// The helper's services for the agent host: the merged settings (program paths by the local file
// first), answers from memory while the files keep their stamps, credentials and the Gemini key.
#include "helper/src/agents/host_services.h"

#include <gtest/gtest.h>

#include "helper/src/agents/agent_files.h"
#include "helper/src/home/registries.h"
#include "helper/src/agents/tokens.h"
#include "helper/src/home/home.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// The empty name makes machine_name() fall back to the computer's own name, and the "projects"
// root is what root_overrides() must hand back.
Config test_config() {
    return Config{.workspace = "https://team.example.com", .helper_id = "h-1", .name = "", .mode = "personal",
                  .secret_store = "file", .roots = {{"projects", "/work/p"}}};
}

// The home folder starts empty, so each value here comes from the config or from a default.
TEST(WorkspaceServices, DefaultsWithoutAnyFile) {
    test::TempDir home;
    auto services = new_workspace_services(home.path(), test_config());
    auto const s = services->host_settings();
    EXPECT_EQ(s.workspace, "https://team.example.com");
    EXPECT_EQ(s.programs, agent::Programs{});
    EXPECT_TRUE(s.clone_roots.empty());
    EXPECT_EQ(s.helper_id, "h-1");
    EXPECT_EQ(s.task_limit, 0u);
    EXPECT_EQ(s.linked, agent::LinkedTools{});
    EXPECT_TRUE(s.keep_awake);
    EXPECT_EQ(s.permission_ceiling, "accept_edits");
    EXPECT_EQ(services->machine_name(), computer_name());
    EXPECT_EQ(services->root_overrides(), (std::map<std::string, std::string>{{"projects", "/work/p"}}));
    EXPECT_FALSE(services->workspace_gemini_key());
    // Asking for the key must not create the tokens file as a side effect.
    EXPECT_FALSE(fs::exists(home.path() / kTokensFile));
}

// Each row gives the local path, the workspace's path and the result. A workspace path that fails
// a check merges to an empty string, not to an error.
TEST(WorkspaceServices, ProgramPathsByTheLocalFileFirst) {
    test::TempDir dir;
    auto const tool = dir.path() / "bin" / "codex";
    test::write_file(tool, "#!/bin/sh\n", true);
    auto const plain = dir.path() / "bin" / "not-executable";
    test::write_file(plain, "text");
    struct Case {
        std::string local;
        std::string workspace;
        std::string merged;
    };
    Case const cases[] = {
        {"", "", ""},
        {"", tool.string(), tool.string()},               // absolute, an executable: counts
        {"/opt/codex", tool.string(), "/opt/codex"},      // the local path wins
        {"", "codex", ""},                                // not absolute
        {"", (dir.path() / "missing").string(), ""},      // not there
        {"", plain.string(), ""},                         // not executable
        {"", dir.path().string(), ""},                    // a folder
        {"  ", tool.string(), tool.string()},             // a blank local path is empty
    };
    for (auto const& c : cases) {
        AgentsConfig local;
        local.programs.codex_cli = c.local;
        // This member is set only locally and must come through the same in each case, whatever
        // happens to codex_cli.
        local.programs.codex_acp = "/local/acp";
        WorkspaceSettings workspace;
        workspace.tool_paths.codex_cli = c.workspace;
        // The merge is called directly, so neither the files nor the remembered answers play a
        // part.
        auto const s = merge_host_settings(test_config(), local, workspace);
        EXPECT_EQ(s.programs.codex_cli, c.merged) << c.local << " / " << c.workspace;
        EXPECT_EQ(s.programs.codex_acp, "/local/acp");
    }
}

TEST(WorkspaceServices, SettingsFromMemoryWhileTheFilesKeepTheirStamps) {
    test::TempDir home;
    auto const config = test_config();
    AgentsConfig local;
    local.linked.codex = true;
    local.permission_ceiling = "autonomous";
    ASSERT_TRUE(save_agents_config(home.path(), local));
    auto services = new_workspace_services(home.path(), config);
    auto first = services->host_settings();
    EXPECT_TRUE(first.linked.codex);
    EXPECT_EQ(first.permission_ceiling, "autonomous");

    // Same size and modification time: the kept answer.
    auto const file = home.path() / kAgentsFile;
    // Taken after the save and before the rewrite, so that it can be put back to make the changed
    // file look untouched.
    auto const stamp = fs::last_write_time(file);
    auto text = test::read_text(file);
    auto const at = text.find("\"codex\": true");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 13 characters long, so the file keeps its size. The new value is a number
    // where a boolean belongs, which makes a fresh read easy to tell from a kept one.
    text.replace(at, 13, "\"codex\": 1234");
    test::write_file(file, text);
    // Writing the file moved its modification time, so the old one is restored; otherwise the next
    // call would read the file again.
    fs::last_write_time(file, stamp);
    EXPECT_TRUE(services->host_settings().linked.codex);

    // A change of stamp: read again (the file now reads as its defaults).
    fs::last_write_time(file, stamp + std::chrono::seconds(1));
    // The one bad member costs the whole file: the ceiling also drops from "autonomous" to
    // "accept_edits", though its own text was still valid.
    auto const again = services->host_settings();
    EXPECT_FALSE(again.linked.codex);
    EXPECT_EQ(again.permission_ceiling, "accept_edits");

    // This file did not exist when the service first answered, so its appearance has to count as a
    // change as well.
    WorkspaceSettings workspace;
    workspace.task_limit = 5;
    save_workspace_settings(home.path(), config.workspace, workspace);
    EXPECT_EQ(services->host_settings().task_limit, 5u);
}

TEST(WorkspaceServices, CredentialsAndTheGeminiKey) {
    test::TempDir home;
    auto const config = test_config();
    auto services = new_workspace_services(home.path(), config);
    services->remove_credential(config.workspace, "agent-1");
    EXPECT_FALSE(fs::exists(home.path() / kTokensFile));  // nothing to remove: not created

    ASSERT_TRUE(services->store_credential(config.workspace, "agent-1", "tok-1"));
    // An empty token is stored as a real entry: agent-2 reads back as "", while agent-3, never
    // stored, has no value.
    ASSERT_TRUE(services->store_credential(config.workspace, "agent-2", ""));
    EXPECT_EQ(services->credential(config.workspace, "agent-1"), "tok-1");
    EXPECT_EQ(services->agent_token(config.workspace, "agent-1"), "tok-1");
    EXPECT_EQ(services->credential(config.workspace, "agent-2"), "");
    EXPECT_FALSE(services->credential(config.workspace, "agent-3"));
    services->remove_credential(config.workspace, "agent-1");
    EXPECT_FALSE(services->credential(config.workspace, "agent-1"));

    // The key lives in the same store as the agents' tokens, under a reserved name. Here empty
    // does mean absent, unlike an agent's empty token.
    ASSERT_TRUE(services->store_credential(config.workspace, kGeminiName, ""));
    EXPECT_FALSE(services->workspace_gemini_key());  // an empty key is no key
    ASSERT_TRUE(services->store_credential(config.workspace, kGeminiName, "gk"));
    EXPECT_EQ(services->workspace_gemini_key(), "gk");

    // The workspace's own tasks are left out of the count, so 2 here give 0 elsewhere, and 3 on
    // the other address give 3.
    set_running_agent_tasks(config.workspace, 2);
    EXPECT_EQ(services->tasks_elsewhere(), 0u);
    set_running_agent_tasks("https://other.example.com", 3);
    EXPECT_EQ(services->tasks_elsewhere(), 3u);
    // The counts are kept per address outside the service, so they are set back to 0 for tests
    // that run later in this process.
    set_running_agent_tasks(config.workspace, 0);
    set_running_agent_tasks("https://other.example.com", 0);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::helper
