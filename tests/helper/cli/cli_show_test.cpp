// ctest-label: cli
// status, apps and actions as real processes on a fixture home, against the fake workspace.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "test_support/helper_process.h"
#include "test_support/sdk_agent.h"
#include "test_support/real_python.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using fakes::FakeWorkspace;
using fakes::Scripted;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// A pairing written into the home; its secret in the folder's file unless `secret` is empty.
helper::WorkspaceDir add_pairing(std::filesystem::path const& home, std::string const& address, std::string const& helper_id,
                                 std::string const& secret, helper::StringMap roots = {}) {
    // The folder has to exist before the config and the secret are written into it. The returned
    // `dir` carries that path in its own `dir` member, which the tests use to build the expected
    // `actions` paths.
    auto const dir = helper::workspace_dir(home, address);
    std::filesystem::create_directories(dir.dir);
    // `secret_store` says "file" even when no secret is written, so a pairing can point at a
    // secret that is not on disk.
    helper::Config config{.workspace = address, .helper_id = helper_id, .name = "Desk", .mode = "personal",
                          .secret_store = "file", .roots = std::move(roots)};
    // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a
    // function that returns one. A failed write is recorded and the test carries on with `dir`.
    EXPECT_TRUE(helper::save_config(dir.dir, config));
    if (!secret.empty()) {
        EXPECT_TRUE(helper::write_secret_file(dir, secret));
    }
    return dir;
}

// One private home per test, plus a recording systemctl whose folder goes first on the PATH, so
// the state a test sets there is the one the helper sees. `env()` returns a fresh value each time,
// so a test can change its copy before a run.
struct Home {
    test::TempDir home;
    test::RecordingSystemctl systemctl;
    test::HelperEnv env() const { return {.home = home.path(), .path_first = systemctl.dir()}; }
};


// Three pairings cover three answers to "Paired": a workspace that knows the helper, one that has
// removed it, and one whose secret cannot be read. The exit code stays 0 for all of them together.
TEST(CliStatus, EachWorkspaceBlockPaddedThenAppsAndService) {
    Home h;
    // This state is what the closing "Service    not installed" line is checked against.
    h.systemctl.set_state("not-found", "inactive");
    test::TempDir projects;
    FakeWorkspace one;
    FakeWorkspace two;
    auto const one_id = one.add_helper("pvh_one");
    // The helper is added and removed again so that there is a real id to pair with, while the
    // workspace no longer accepts it. The local pairing stays in place, and status must still
    // print its block, only without the Online and Storage lines.
    auto const two_id = two.add_helper("pvh_two");
    two.remove_helper(two_id);
    // Each root takes a different branch of the Storage lines. "projects" gets a Linux path that
    // the local config overrides, "renders" has only a Windows path, and "archive" has a Linux
    // path that does not exist.
    one.script("GET", "/v1/helpers/self",
               Scripted::json(200, Value{{"helper", {{"id", one_id}, {"mode", "personal"}, {"owner_name", "Sam"}, {"online", true}}},
                                         {"roots", Value::array({Value{{"name", "projects"}, {"linux", "/nowhere"}},
                                                                 Value{{"name", "renders"}, {"windows", "D:\\renders"}},
                                                                 Value{{"name", "archive"}, {"linux", "/no/such/archive"}}})},
                                         {"apps", Value::array()}}));
    // The local root for "projects" must win over the "/nowhere" sent by the workspace, so the
    // expected line shows the temporary folder.
    auto const dir_one = add_pairing(h.home.path(), one.address(), one_id, "pvh_one", {{"projects", projects.path().string()}});
    auto const dir_two = add_pairing(h.home.path(), two.address(), two_id, "pvh_two");
    // The empty secret means no secret file is written. The Secret line still names the folder,
    // since it follows the config, and the failure shows up on the Paired line instead.
    auto const dir_three = add_pairing(h.home.path(), "https://gone.example", "helper-9", "");

    auto const result = test::run_helper({"status"}, h.env());
    ASSERT_EQ(result.status.code, 0) << result.err;
    // Folders sort by name: 127.0.0.1-<port> before gone.example.
    std::vector<std::pair<std::string, std::string>> blocks = {
        {one.address(), fmt::format("Workspace  {}\n"
                                    "Helper     Desk ({})\n"
                                    "Secret     kept in the workspace's folder\n"
                                    "Paired     yes, a personal helper of Sam\n"
                                    "Online     yes\n"
                                    "Storage    projects at {}\n"
                                    "           renders: no path for this system\n"
                                    "           archive: /no/such/archive is not there\n"
                                    "Actions    {}\n",
                                    one.address(), one_id, projects.path().string(), (dir_one.dir / "actions").string())},
        {two.address(), fmt::format("Workspace  {}\n"
                                    "Helper     Desk ({})\n"
                                    "Secret     kept in the workspace's folder\n"
                                    "Paired     no: the workspace removed this helper\n"
                                    "Actions    {}\n",
                                    two.address(), two_id, (dir_two.dir / "actions").string())},
    };
    if (dir_two.dir < dir_one.dir) std::swap(blocks[0], blocks[1]);
    std::string expected = blocks[0].second + "\n" + blocks[1].second + "\n" +
                           "Workspace  https://gone.example\n"
                           "Helper     Desk (helper-9)\n"
                           "Secret     kept in the workspace's folder\n";
    // This has to be an ASSERT: if the output were shorter than `expected`, the `substr` below
    // would throw.
    ASSERT_TRUE(result.out.starts_with(expected)) << result.out;
    auto const rest = result.out.substr(expected.size());
    // Only the start is matched, because the rest of the message depends on the temporary path and
    // the read error.
    EXPECT_TRUE(rest.starts_with("Paired     unknown: could not read ")) << rest;
    // The blank line before the heading shows that the last workspace block has ended. The apps
    // themselves are left open, so the test does not depend on what the computer has installed.
    EXPECT_NE(rest.find("\n\nApps       "), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("\nService    not installed\n")) << rest;
    (void)dir_three;
}

TEST(CliStatus, NothingPairedAndAWorkspaceThatFitsNothing) {
    Home h;
    auto const none = test::run_helper({"status"}, h.env());
    EXPECT_EQ(none.status.code, 2);
    EXPECT_EQ(none.err, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");
    // With one pairing in place, the same exit code 2 now comes with a message that names both the
    // address asked for and the one that is paired.
    add_pairing(h.home.path(), "https://a.example", "helper-1", "pvh_a");
    auto const other = test::run_helper({"status", "--workspace", "https://b.example"}, h.env());
    EXPECT_EQ(other.status.code, 2);
    EXPECT_EQ(other.err, "This computer is not paired with https://b.example; it is paired with https://a.example.\n");
}

TEST(CliApps, ListAddRemoveRestore) {
    Home h;
    test::TempDir programs;
    auto const tool = programs.path() / "Unreal.exe";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its permissions change. The owner's execute bit then makes it a runnable program.
    std::ofstream(tool) << "#!/bin/sh\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    auto const added = test::run_helper({"apps", "add", tool.string()}, h.env());
    ASSERT_EQ(added.status.code, 0) << added.err;
    // The name comes from the file name without its extension, "Unreal.exe" giving "Unreal". Only
    // the "my-" prefix of the id is fixed here, so the rest is read from the output.
    EXPECT_TRUE(added.out.starts_with("Added Unreal as my-")) << added.out;
    // Cuts out the id between the 16-character prefix and the closing full stop and newline. For
    // "Added Unreal as my-1.\n" the length is 22, and 22 - 16 - 2 = 4 characters, "my-1".
    auto const id = added.out.substr(std::string("Added Unreal as ").size(),
                                     added.out.size() - std::string("Added Unreal as ").size() - 2);

    auto const list = test::run_helper({"apps"}, h.env());
    ASSERT_EQ(list.status.code, 0) << list.err;
    // A search for one full row, not a comparison of the whole output, because the list may hold
    // other apps too. The widths must match the helper's own columns.
    EXPECT_NE(list.out.find(fmt::format("{:<24} {:<28} {:<10} {}\n", id, "Unreal", "added", tool.string())),
              std::string::npos)
        << list.out;

    auto const unknown = test::run_helper({"apps", "remove", "no \"such\" app"}, h.env());
    EXPECT_EQ(unknown.status.code, 1);
    // The quotes inside the name come back escaped with backslashes, so the quoted name in the
    // message stays unambiguous.
    EXPECT_EQ(unknown.err, "This computer has no app called \"no \\\"such\\\" app\". See palvenor-helper apps list.\n");

    // A path that is not on the list is hidden, listed as removed nowhere, and restored.
    auto const hidden = test::run_helper({"apps", "remove", programs.path().string()}, h.env());
    EXPECT_EQ(hidden.status.code, 0) << hidden.err;
    EXPECT_EQ(hidden.out, fmt::format("Removed {}.\n", programs.path().string()));
    auto const restored = test::run_helper({"apps", "restore", programs.path().string()}, h.env());
    EXPECT_EQ(restored.status.code, 0) << restored.err;
    EXPECT_EQ(restored.out, fmt::format("Put {} back.\n", programs.path().string()));

    // Here the app goes by its id, where the removal above used a path. The check afterwards looks
    // for the path, which is unique to this test's temporary folder.
    auto const removed = test::run_helper({"apps", "remove", id}, h.env());
    EXPECT_EQ(removed.status.code, 0) << removed.err;
    auto const after = test::run_helper({"apps", "list"}, h.env());
    EXPECT_EQ(after.out.find(tool.string()), std::string::npos) << after.out;
}

TEST(CliActions, TableOfDeclarationsAndSkippedFiles) {
    Home h;
    // The machine's Python itself: through a launcher on PATH (pyenv's shims) every read of the folder
    // first starts a few dozen shell processes.
    ASSERT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
    auto const dir = add_pairing(h.home.path(), "https://a.example", "helper-1", "pvh_a");
    auto const folder = dir.dir / "actions";
    // The folder exists but is empty for the first run, which counts as success with a hint, not
    // as an error.
    std::filesystem::create_directories(folder);
    auto const empty = test::run_helper({"actions"}, h.env());
    EXPECT_EQ(empty.status.code, 0) << empty.err;
    EXPECT_EQ(empty.out, fmt::format("No actions yet. Put Python files that use `import palvenor` in {}\n", folder.string()));

    // Both decorator forms are needed: `render` sets its name and target, while the bare `tidy`
    // shows the defaults.
    std::ofstream(folder / "render.py") << "from palvenor import action\n"
                                           "@action(name=\"Render a preview\", applies_to=\"task\")\n"
                                           "def render(run):\n    return {}\n"
                                           "@action\n"
                                           "def tidy(run):\n    return {}\n";
    // A syntax error, so this file cannot be loaded. It must not hide the actions in render.py:
    // the table still goes to standard output, the skip to standard error, and the exit code
    // becomes 1.
    std::ofstream(folder / "broken.py") << "def broken(:\n";
    auto const result = test::run_helper({"actions"}, h.env());
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.out.find(fmt::format("{:<24} {:<32} {:<6} {:<10} {}\n", "render", "Render a preview", "task", "python", "render.py")),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(fmt::format("{:<24} ", "tidy")), std::string::npos) << result.out;
    // This is the end of the `tidy` row: without `applies_to` the target is "any", padded to 6
    // columns, then "python" padded to 10.
    EXPECT_NE(result.out.find(" any    python     render.py\n"), std::string::npos) << result.out;
    EXPECT_TRUE(result.err.starts_with("Skipped broken.py: ")) << result.err;

    // With two workspaces each block starts with its address.
    auto const other = add_pairing(h.home.path(), "https://b.example", "helper-2", "pvh_b");
    auto const both = test::run_helper({"actions"}, h.env());
    EXPECT_EQ(both.status.code, 1);
    // The output of the single-workspace run is reused whole as the first block, so adding a
    // second workspace may only put an address above it. The exit code is still 1 because
    // broken.py is still there.
    EXPECT_TRUE(both.out.starts_with("https://a.example\n" + result.out + "\nhttps://b.example\n")) << both.out;
    EXPECT_TRUE(both.out.ends_with(fmt::format("\nhttps://b.example\nNo actions yet. Put Python files that use `import "
                                               "palvenor` in {}\n",
                                               (other.dir / "actions").string())))
        << both.out;
}

// Seven pairings each give one row, and five tools follow. The leading letters a to g in the
// addresses fix the order of the rows.
TEST(CliAgents, StatusSaysWhereAgentsRunAndHowEachToolStands) {
    Home h;
    helper::AgentsConfig tools;
    // Grok is marked as linked without any program path, and its row still reads "linked".
    tools.linked.grok = true;
    // A path that does not exist gives "not on this computer". Codex below has a program that does
    // exist but no link, which gives "not linked".
    tools.programs.claude_code = (h.home.path() / "none" / "claude").string();
    test::write_signed_in_tool(h.home.path() / "bin" / "codex");
    tools.programs.codex_cli = (h.home.path() / "bin" / "codex").string();
    tools.programs.cursor_cli = (h.home.path() / "none" / "agent").string();
    ASSERT_TRUE(helper::save_agents_config(h.home.path(), tools));
    auto const now = static_cast<std::uint64_t>(std::time(nullptr));
    // Unlike `add_pairing`, this takes the mode and writes no secret. None of the rows needs one.
    auto pairing = [&](std::string const& address, std::string const& mode) {
        auto const dir = helper::workspace_dir(h.home.path(), address);
        std::filesystem::create_directories(dir.dir);
        helper::Config config{.workspace = address, .helper_id = "helper-1", .name = "Desk", .mode = mode,
                              .secret_store = "file"};
        EXPECT_TRUE(helper::save_config(dir.dir, config));
        return dir.dir;
    };
    // Writes the status that a running helper would leave behind. `updated` is in seconds since
    // the epoch and decides whether the status still counts.
    auto status = [&](std::filesystem::path const& dir, std::uint64_t updated, std::optional<helper::AgentsStatus> agents) {
        helper::Status s{.state = "online", .agents = std::move(agents), .pid = 1, .updated = updated};
        EXPECT_TRUE(helper::write_status(dir, s));
    };
    // No status is written for the first two. The shared mode alone settles the first row, while
    // the personal one falls back to "not running".
    pairing("https://a-shared.example", "shared");
    pairing("https://b-never.example", "personal");
    status(pairing("https://c-running.example", "personal"), now,
           helper::AgentsStatus{.state = "running", .tasks = 2, .device = "c0123456789abcdef"});
    // When a message is present it is printed as it stands, and the "no_tools" reason does not
    // appear in the row.
    status(pairing("https://d-message.example", "personal"), now,
           helper::AgentsStatus{.state = "waiting", .reason = "no_tools", .message = "Link a coding tool to run your agents here."});
    status(pairing("https://e-state.example", "personal"), now, helper::AgentsStatus{.state = "off"});
    // The state is "running", as in c-running, but the status is 100 seconds old, so it must read
    // as not running. The next pairing has a fresh status with no agents part and gets the same
    // row.
    status(pairing("https://f-stale.example", "personal"), now - 100, helper::AgentsStatus{.state = "running"});
    status(pairing("https://g-no-agents.example", "personal"), now, std::nullopt);

    auto env = h.env();
    // Blank values keep keys set in the environment of the test run from reaching the helper,
    // where they could change a tool's row.
    env.extra = {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}};
    auto const result = test::run_helper({"agents"}, env);
    ASSERT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out,
              fmt::format("{:<28} never here: this computer runs the team's jobs for it\n"
                          "{:<28} not running: start the helper (palvenor-helper run)\n"
                          "{:<28} running here, 2 task(s) now (device c0123456789abcdef)\n"
                          "{:<28} Link a coding tool to run your agents here.\n"
                          "{:<28} off\n"
                          "{:<28} not running: start the helper (palvenor-helper run)\n"
                          "{:<28} not running: start the helper (palvenor-helper run)\n"
                          "\n"
                          "  Claude Code  not on this computer\n"
                          "  Codex        not linked\n"
                          "  Cursor       not on this computer\n"
                          "  Grok Build   linked\n"
                          "  Antigravity  not on this computer\n",
                          "https://a-shared.example", "https://b-never.example", "https://c-running.example",
                          "https://d-message.example", "https://e-state.example", "https://f-stale.example",
                          "https://g-no-agents.example"));
    EXPECT_EQ(result.err, "");

    auto const one = test::run_helper({"agents", "status", "--workspace", "c-running.example"}, h.env());
    EXPECT_EQ(one.status.code, 0) << one.err;
    EXPECT_TRUE(one.out.starts_with(fmt::format("{:<28} running here", "https://c-running.example"))) << one.out;
    EXPECT_EQ(test::run_helper({"agents", "status", "--workspace", "z.example"}, h.env()).status.code, 2);
}

// The home has no pairing, yet the message is about the tool name, so the name is checked before
// any pairing is looked for. "Claude" with a capital is refused, so the match is case-sensitive.
TEST(CliAgents, LinkAndUnlinkCheckTheToolNameFirst) {
    Home h;
    struct Case {
        std::vector<std::string> args;
        char const* err;
    };
    Case const cases[] = {
        {{"agents", "link", "Claude"}, "Name one of: claude, codex, cursor, grok, antigravity.\n"},
        {{"agents", "unlink", "vim"}, "Name one of: claude, codex, cursor, grok, antigravity.\n"},
    };
    for (auto const& c : cases) {
        auto const result = test::run_helper(c.args, h.env());
        EXPECT_EQ(result.status.code, 1) << c.args[2];
        EXPECT_EQ(result.err, c.err) << c.args[2];
        EXPECT_EQ(result.out, "") << c.args[2];
    }
    // A refused name must leave no trace: no agents file is created.
    EXPECT_FALSE(std::filesystem::exists(h.home.path() / "agents.json"));
}

TEST(CliAgents, OnAndOffSwitchRunMyAgentsHereInOneWorkspace) {
    Home h;
    auto const nothing = test::run_helper({"agents", "on"}, h.env());
    EXPECT_EQ(nothing.status.code, 2);
    EXPECT_EQ(nothing.err, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");

    FakeWorkspace ws;
    // The fake workspace and the local secret file get the same "pvh_on", which lets the helper's
    // requests be matched to the id that `add_helper` returns.
    add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_on"), "pvh_on");
    auto const on = test::run_helper({"agents", "on"}, h.env());
    ASSERT_EQ(on.status.code, 0) << on.err;
    EXPECT_EQ(on.out, fmt::format("Run my agents here is on for this computer in {}: a running helper starts them in a "
                                  "moment.\n",
                                  ws.address()));
    // `agents_on()` can also be empty, and an empty value equals neither true nor false. These
    // checks therefore show that a setting really arrived.
    EXPECT_EQ(ws.agents_on(), true);
    auto const off = test::run_helper({"agents", "off"}, h.env());
    ASSERT_EQ(off.status.code, 0) << off.err;
    EXPECT_EQ(off.out, fmt::format("Run my agents here is off for this computer in {}.\n", ws.address()));
    EXPECT_EQ(ws.agents_on(), false);

    // From here the fake answers the switch with an error. The text in `detail.message` must end
    // up in the helper's own message, after its fixed opening.
    ws.script("PUT", "/v1/helpers/self/agents", Scripted::json(503, Value{{"detail", {{"message", "Try again soon."}}}}));
    auto const failed = test::run_helper({"agents", "on"}, h.env());
    EXPECT_EQ(failed.status.code, 1);
    EXPECT_EQ(failed.err, "Could not change Run my agents here: Try again soon.\n");
    // Still false from the "off" above, so the failed "on" changed nothing.
    EXPECT_EQ(ws.agents_on(), false);

    // A shared pairing is refused before the workspace is asked.
    FakeWorkspace team;
    // Written out by hand because `add_pairing` always sets the mode to "personal".
    auto const dir = helper::workspace_dir(h.home.path(), team.address());
    std::filesystem::create_directories(dir.dir);
    helper::Config config{.workspace = team.address(), .helper_id = team.add_helper("pvh_team", "Desk", "shared"),
                          .name = "Desk", .mode = "shared", .secret_store = "file"};
    ASSERT_TRUE(helper::save_config(dir.dir, config));
    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_team"));
    // The home now holds two pairings, so the workspace has to be named for the run to get as far
    // as the refusal.
    auto const shared = test::run_helper({"agents", "on", "--workspace", team.address()}, h.env());
    EXPECT_EQ(shared.status.code, 1);
    EXPECT_EQ(shared.err, "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.\n");
    // Empty, not false: no setting was ever stored for this workspace.
    EXPECT_EQ(team.agents_on(), std::nullopt);
    // Two pairings and no --workspace: one has to be named.
    EXPECT_EQ(test::run_helper({"agents", "off"}, h.env()).status.code, 2);
}
}  // namespace
