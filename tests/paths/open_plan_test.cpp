// ctest-label: paths
#include "workspace-paths/open_plan.h"

#include <gtest/gtest.h>

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

using K = LaunchErrorKind;
using namespace std::string_literals;

LaunchPrograms const kPrograms{"codex", " claude ", "cursor", "/usr/bin/code", "zed"};
RepoLocation const kFound{RepoLocation::Found{"/home/me/code/widget", "git@github.com:acme/widget.git", std::nullopt, std::nullopt}};

OpenLink full_link(OpenTool tool) {
    return OpenLink{tool, "https://github.com/acme/widget", "main", "abcdef1", "p-1"};
}

TEST(LaunchOpenLink, PlanForEachTool) {
    LaunchEnv const common = {{"PALVENOR_TOOL", ""},
                              {"PALVENOR_REPO_REMOTE", "https://github.com/acme/widget"},
                              {"PALVENOR_REPO_PATH", "/home/me/code/widget"},
                              {"PALVENOR_BRANCH", "main"},
                              {"PALVENOR_SHA", "abcdef1"},
                              {"PALVENOR_PROMPT_ID", "p-1"}};
    struct Case { OpenTool tool; char const* program; std::vector<std::string> args; bool prompt_env; };
    Case const cases[] = {
        {OpenTool::codex_cli, "codex", {"--", "Fix the\nbug"}, true},
        {OpenTool::claude_code, "claude", {"--", "Fix the\nbug"}, true},
        {OpenTool::cursor, "cursor", {"/home/me/code/widget"}, false},
        {OpenTool::vscode, "/usr/bin/code", {"/home/me/code/widget"}, false},
        {OpenTool::zed, "zed", {"/home/me/code/widget"}, false},
    };
    for (auto const& c : cases) {
        auto const plan = launch_open_link(full_link(c.tool), kFound, kPrograms, " \n Fix the\nbug\t ");
        ASSERT_TRUE(plan) << tool_id(c.tool) << ": " << plan.error().text();
        EXPECT_EQ(plan->program, c.program);
        EXPECT_EQ(plan->args, c.args);
        EXPECT_EQ(plan->folder, "/home/me/code/widget");
        EXPECT_EQ(plan->tool, c.tool);
        LaunchEnv env = common;
        env[0].second = tool_id(c.tool);
        if (c.prompt_env) env.emplace_back("PALVENOR_PROMPT_TEXT", "Fix the\nbug");
        EXPECT_EQ(plan->env, env) << tool_id(c.tool);
    }
}

TEST(LaunchOpenLink, OnlyPresentFieldsGoIntoTheEnvironment) {
    OpenLink const bare{OpenTool::zed, "git@github.com:acme/widget.git"};
    auto const editor = launch_open_link(bare, kFound, kPrograms, std::nullopt);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->env, (LaunchEnv{{"PALVENOR_TOOL", "zed"},
                                      {"PALVENOR_REPO_REMOTE", "git@github.com:acme/widget.git"},
                                      {"PALVENOR_REPO_PATH", "/home/me/code/widget"}}));
    OpenLink agent = bare;
    agent.tool = OpenTool::codex_cli;
    agent.sha = "abcdef1";
    auto const terminal = launch_open_link(agent, kFound, kPrograms, "go");
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->env, (LaunchEnv{{"PALVENOR_TOOL", "codex_cli"},
                                        {"PALVENOR_REPO_REMOTE", "git@github.com:acme/widget.git"},
                                        {"PALVENOR_REPO_PATH", "/home/me/code/widget"},
                                        {"PALVENOR_SHA", "abcdef1"},
                                        {"PALVENOR_PROMPT_TEXT", "go"}}));

    RepoLocation const odd{RepoLocation::Found{"/tmp/w\xff", "x", std::nullopt, std::nullopt}};
    auto const lossy = launch_open_link(bare, odd, kPrograms, std::nullopt);
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->env[2].second, "/tmp/w\xef\xbf\xbd");
}

TEST(LaunchOpenLink, ErrorsInOrder) {
    RepoLocation const needs{RepoLocation::NeedsClone{"https://github.com/acme/widget", "/code/acme/widget", std::nullopt, std::nullopt}};
    LaunchPrograms blank = kPrograms;
    blank.codex_cli = "   ";
    blank.zed = " z\x01 ";
    blank.cursor = "x\xc2\x9fy";  // a C1 control character
    std::string const nul_prompt("a\0b", 3);
    struct Case { OpenTool tool; RepoLocation location; LaunchPrograms programs; std::optional<std::string_view> prompt; K kind; std::string text; };
    Case const cases[] = {
        {OpenTool::zed, needs, kPrograms, std::nullopt, K::NeedsClone, "repository must be cloned first into /code/acme/widget"},
        {OpenTool::codex_cli, needs, blank, "  ", K::NeedsClone, "repository must be cloned first into /code/acme/widget"},
        {OpenTool::codex_cli, kFound, kPrograms, std::nullopt, K::PromptRequired, "prompt text is required for codex_cli"},
        {OpenTool::codex_cli, kFound, blank, " \n ", K::PromptRequired, "prompt text is required for codex_cli"},
        {OpenTool::claude_code, kFound, kPrograms, "", K::PromptRequired, "prompt text is required for claude_code"},
        {OpenTool::codex_cli, kFound, blank, "go", K::InvalidProgram, "launch program is invalid: "},
        {OpenTool::zed, kFound, blank, std::nullopt, K::InvalidProgram, "launch program is invalid: z\x01"},
        {OpenTool::cursor, kFound, blank, std::nullopt, K::InvalidProgram, "launch program is invalid: x\xc2\x9fy"},
        {OpenTool::claude_code, kFound, kPrograms, nul_prompt, K::InvalidArgument, "launch argument is invalid: a\0b"s},
    };
    for (auto const& c : cases) {
        auto const got = launch_open_link(OpenLink{c.tool, "https://github.com/acme/widget"}, c.location, c.programs, c.prompt);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, c.kind) << c.text;
        EXPECT_EQ(got.error().text(), c.text);
    }
    auto const first = launch_open_link(OpenLink{OpenTool::zed, "r"}, needs, kPrograms, std::nullopt);
    ASSERT_TRUE(first.error().clone);
    EXPECT_EQ(first.error().clone->target, "/code/acme/widget");
}

}  // namespace
}  // namespace palvenor::paths
