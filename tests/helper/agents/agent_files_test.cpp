// ctest-label: supervisor
#include "helper/src/agents/agent_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/src/agents/tokens.h"
#include "helper/src/home/secret.h"
#include "platform/credentials.h"
#include "tests/helper/agents/forked.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

TEST(AgentHostHome, FollowsTheVariableElseTheProfile) {
    // Fixes the home folder, so that the default path does not depend on who runs the test.
    test::ScopedEnv home("HOME", "/home/owner");
    {
        // A null value leaves the variable unset, the one case in which the path under HOME is
        // used.
        test::ScopedEnv none("PALVENOR_AGENT_HOST_HOME", nullptr);
        EXPECT_EQ(agent_host_home(), fs::path("/home/owner/.palvenor/agent-host"));
    }
    // Set but empty is not the same as unset: the result is an empty path, with no fallback to
    // HOME.
    test::ScopedEnv empty("PALVENOR_AGENT_HOST_HOME", "");
    EXPECT_EQ(agent_host_home(), fs::path());
    // The blanks around the value stay part of the path, as nothing is trimmed.
    test::ScopedEnv set("PALVENOR_AGENT_HOST_HOME", " /tmp/hosts ");
    EXPECT_EQ(agent_host_home(), fs::path(" /tmp/hosts "));
}

TEST(AgentsConfigFile, ReadsByItsRules) {
    AgentsConfig codex;
    codex.linked.codex = true;
    AgentsConfig typed;
    typed.linked.grok = true;
    typed.programs.codex_acp = "/opt/acp";
    typed.permission_ceiling = "autonomous";
    struct Case {
        char const* text;  // nullptr: no file
        AgentsConfig want;
    };
    // A file that breaks a rule is dropped whole and gives the defaults, even if part of it was
    // readable. That covers a wrong type, a null, a repeated key, text after the object, a leading
    // byte order mark and a byte that is not UTF-8. Unknown keys are ignored. An array is read by
    // position, so [false, true] sets the second field, codex; six values are too many for the
    // five fields.
    Case const cases[] = {
        {nullptr, {}},
        {R"({"linked": {"codex": true}})", codex},
        {"{}", {}},
        {R"({"linked": {"claude": "yes"}})", {}},
        {R"({"linked": {"codex": true}, "linked": {}})", {}},
        {R"({"linked": {"codex": true}, "other": [1, 2]})", codex},
        {R"({"linked": {"codex": true}} x)", {}},
        {" \t\r\n{\"linked\": {\"codex\": true}}\n\n", codex},
        {"\xEF\xBB\xBF{\"linked\": {\"codex\": true}}", {}},
        {R"({"linked": [false, true]})", codex},
        {R"({"linked": [false, true, false, false, false, false]})", {}},
        {R"({"programs": {"codex_acp": null}})", {}},
        {R"({"linked": null})", {}},
        {"{\"linked\": {\"codex\": true}, \"x\": \"\xff\"}", {}},
        {R"({"linked": {"grok": true}, "programs": {"codex_acp": "/opt/acp"}, "permission_ceiling": "autonomous"})", typed},
    };
    for (auto const& c : cases) {
        // A new folder for each case, so the case without a file cannot find one left by an
        // earlier case.
        test::TempDir tmp;
        if (c.text) test::write_file(tmp.path() / "agents.json", c.text);
        EXPECT_EQ(load_agents_config(tmp.path()), c.want) << (c.text ? c.text : "(no file)");
    }
}

TEST(AgentsConfigFile, WritesTheExactFormAndKeepsWhatTheOwnerTyped) {
    test::TempDir tmp;
    auto const home = tmp.path() / "new" / "home";
    // The programs entry holds a backslash, quotes and an escaped é to check that they survive
    // reading and writing. The key "extra" is unknown and does not come back in the written file.
    test::write_file(home / "agents.json",
                     R"({"programs": {"claude_code": "C:\\tools \"q\"\u00e9"}, "permission_ceiling": "ask", "extra": 1})");
    // The change works on what was read from the file, so the owner's program path and ceiling are
    // written back along with the one flag that is set.
    ASSERT_TRUE(change_agents_config(home, [](AgentsConfig& c) { set_linked(c.linked, "codex", true); }));
    // Every known field is written, also those the file lacked. The é comes back as its two UTF-8
    // bytes C3 A9 instead of the escape, and no line break follows the last brace.
    EXPECT_EQ(test::read_text(home / "agents.json"),
              "{\n"
              "  \"linked\": {\n"
              "    \"claude\": false,\n"
              "    \"codex\": true,\n"
              "    \"cursor\": false,\n"
              "    \"grok\": false,\n"
              "    \"antigravity\": false\n"
              "  },\n"
              "  \"programs\": {\n"
              "    \"claude_code\": \"C:\\\\tools \\\"q\\\"\xC3\xA9\",\n"
              "    \"codex_cli\": \"\",\n"
              "    \"cursor_cli\": \"\",\n"
              "    \"grok_cli\": \"\",\n"
              "    \"claude_acp\": \"\",\n"
              "    \"codex_acp\": \"\",\n"
              "    \"antigravity_acp\": \"\"\n"
              "  },\n"
              "  \"permission_ceiling\": \"ask\"\n"
              "}");
    // The ceiling stays through every later change; a file without one gets none written.
    ASSERT_TRUE(change_agents_config(home, [](AgentsConfig& c) { set_linked(c.linked, "codex", false); }));
    EXPECT_EQ(permission_ceiling(load_agents_config(home)), "ask");
    EXPECT_EQ(permission_ceiling(AgentsConfig{}), "accept_edits");
    // A ceiling that is not a known word falls back to the same default as a missing one.
    EXPECT_EQ(permission_ceiling(AgentsConfig{.permission_ceiling = "everything"}), "accept_edits");
    // Goes to the temporary folder itself and not to home below it, so the file starts out without
    // a ceiling.
    ASSERT_TRUE(save_agents_config(tmp.path(), AgentsConfig{}));
    EXPECT_EQ(test::read_text(tmp.path() / "agents.json").find("permission_ceiling"), std::string::npos);

    Linked l{.codex = true};
    EXPECT_TRUE(is_linked(l, "codex"));
    // Names are compared with their case, and an unknown name is simply not linked.
    EXPECT_FALSE(is_linked(l, "Codex"));
    EXPECT_FALSE(is_linked(l, "gemini"));
}

TEST(AgentsConfigFile, SaveFailuresNameTheFileAndKeepTheOldOne) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "plain", "x");
    // The home would have to lie inside a plain file, so its folder cannot be created and the
    // system's error comes back as it is.
    auto made = save_agents_config(tmp.path() / "plain" / "home", AgentsConfig{});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "Not a directory (os error 20)");

    test::write_file(tmp.path() / "agents.json", "{}");
    // A folder with something in it takes the temporary file's name, so the new text can be
    // neither written there nor put in place by a rename. The save has to fail before it touches
    // agents.json.
    fs::create_directory(tmp.path() / ".agents.json.tmp");
    test::write_file(tmp.path() / ".agents.json.tmp" / "inside", "");
    auto saved = save_agents_config(tmp.path(), AgentsConfig{.linked = {.claude = true}});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with("could not save " + (tmp.path() / "agents.json").string() + ": "))
        << saved.error().text;
    EXPECT_EQ(test::read_text(tmp.path() / "agents.json"), "{}");
}

TEST(WorkspaceSettingsFile, ReadsByItsRulesAndWritesOnlyChanges) {
    test::TempDir tmp;
    std::string const ws = "https://team.example.com";
    auto const path = workspace_settings_path(tmp.path(), ws);
    // Only the host of the workspace's address names its folder; the scheme is left out.
    EXPECT_EQ(path, tmp.path() / "workspaces" / "team.example.com" / "agent-settings.json");
    struct Case {
        char const* text;
        WorkspaceSettings want;
    };
    // As with the agents' file, one bad value gives the defaults for everything: a repeated key, a
    // fraction for a whole number, or a number among the folder names. The array is read by
    // position and may end early; the fields it does not reach keep their defaults.
    Case const cases[] = {
        {R"({"keep_awake": false})", {.keep_awake = false}},
        {R"({"tool_paths": {"zed": "/z"}})", {.tool_paths = {.zed = "/z"}}},
        {R"({"task_limit": 2, "task_limit": 3})", {}},
        {R"({"task_limit": 2.5})", {}},
        {R"({"clone_roots": ["/a", 1]})", {}},
        {R"([["/a"], true, 4])", {.clone_roots = {"/a"}, .clone_on_demand = true, .task_limit = 4}},
        {"not json", {}},
    };
    for (auto const& c : cases) {
        test::write_file(path, c.text);
        EXPECT_EQ(load_workspace_settings(tmp.path(), ws), c.want) << c.text;
    }

    fs::remove(path);
    // With no file there, even a record equal to the defaults is written. Compare the unreadable
    // file further down, which the same call leaves alone.
    save_workspace_settings(tmp.path(), ws, WorkspaceSettings{});
    EXPECT_EQ(test::read_text(path),
              "{\n  \"clone_roots\": [],\n  \"clone_on_demand\": false,\n  \"task_limit\": 0,\n  \"keep_awake\": true,\n"
              "  \"tool_paths\": {\n    \"claude_code\": \"\",\n    \"codex_cli\": \"\",\n    \"cursor_cli\": \"\",\n"
              "    \"grok_cli\": \"\",\n    \"cursor\": \"\",\n    \"vscode\": \"\",\n    \"zed\": \"\"\n  }\n}");
    auto const first = fs::last_write_time(path);
    struct stat before{};
    ::stat(path.c_str(), &before);
    save_workspace_settings(tmp.path(), ws, WorkspaceSettings{});
    struct stat after{};
    ::stat(path.c_str(), &after);
    // Replacing a file by renaming a new one over it gives a new inode number, so this notices a
    // rewrite even when both fall within one tick of the file's time.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged record is not written again";
    EXPECT_EQ(fs::last_write_time(path), first);

    WorkspaceSettings two{.clone_roots = {"/r1", "/r2"}, .task_limit = 7};
    save_workspace_settings(tmp.path(), ws, two);
    EXPECT_EQ(load_workspace_settings(tmp.path(), ws), two);
    EXPECT_NE(test::read_text(path).find("\"clone_roots\": [\n    \"/r1\",\n    \"/r2\"\n  ],"), std::string::npos);

    // A hand-edited unreadable file stays while the record equals the defaults.
    test::write_file(path, "{broken");
    // The broken file loads as the defaults, which equal the record to save, so there is no change
    // to write and the owner's text is kept.
    save_workspace_settings(tmp.path(), ws, WorkspaceSettings{});
    EXPECT_EQ(test::read_text(path), "{broken");
    // A folder in the file's place: every save tries and fails, leaving it.
    fs::remove(path);
    // The folder is not empty, so a rename cannot replace it. The save reports nothing to the
    // caller, and the test can only check that the folder is still there.
    fs::create_directories(path / "x");
    save_workspace_settings(tmp.path(), ws, two);
    EXPECT_TRUE(fs::is_directory(path));
}

// Names the plain file as the place for the tokens; the keychain test below builds a place with
// "keychain" instead.
TokenPlace file_place(fs::path const& home, std::string ws) { return TokenPlace{home, std::move(ws), "file"}; }

// Masked to the permission bits, so the result can be compared directly with a set of them.
fs::perms perms_of(fs::path const& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(AgentTokensFile, ReadsWritesAndDrops) {
    test::TempDir tmp;
    auto const file = tmp.path() / "agent-tokens.json";
    struct Case {
        char const* text;
        AgentTokens want;
    };
    // Here a repeated key is allowed and its last value wins, unlike in the settings files. A
    // value that is not text, anything after the object, or an array gives an empty map.
    Case const cases[] = {
        {R"( {"b x":"2","a y":"1"} )", {{"a y", "1"}, {"b x", "2"}}},
        {R"({"a":"1","a":"2"})", {{"a", "2"}}},
        {R"({"a":"1","b":2})", {}},
        {R"({"a":"1"} [])", {}},
        {R"(["a"])", {}},
    };
    for (auto const& c : cases) {
        test::write_file(file, c.text);
        EXPECT_EQ(load_agent_tokens(tmp.path()), c.want) << c.text;
    }
    fs::remove(file);
    EXPECT_TRUE(load_agent_tokens(tmp.path()).empty());

    // Passed in the reverse of the order expected in the file, which shows that the entries are
    // written sorted by key.
    ASSERT_TRUE(save_agent_tokens(tmp.path(), {{"https://b.example :gemini", "k\"1"}, {"https://a.example agent-1", "t"}}));
    EXPECT_EQ(test::read_text(file), R"({"https://a.example agent-1":"t","https://b.example :gemini":"k\"1"})");
    EXPECT_EQ(perms_of(file), fs::perms::owner_read | fs::perms::owner_write);

    test::write_file(file, R"({"https://a.example :gemini":"g","https://a.example agent-1":"t","https://a.example2 agent":"u"})");
    ::chmod(file.c_str(), 0644);
    drop_agent_token(file_place(tmp.path(), "https://a.example"));
    EXPECT_EQ(test::read_text(file), R"({"https://a.example2 agent":"u"})");
    // The file was opened up to 0644 just before the drop; rewriting it brings back access for the
    // owner alone.
    EXPECT_EQ(perms_of(file), fs::perms::owner_read | fs::perms::owner_write);
    drop_agent_token(file_place(tmp.path(), "https://other.example"));
    EXPECT_EQ(test::read_text(file), R"({"https://a.example2 agent":"u"})");
    // This removes the last entry, and the file goes with it instead of staying behind as an empty
    // object.
    drop_agent_token(file_place(tmp.path(), "https://a.example2"));
    EXPECT_FALSE(fs::exists(file));
    // The number makes the file unreadable as tokens. A drop deletes such a file too, though it
    // cannot tell whose entries were in it.
    test::write_file(file, R"({"a":1})");
    drop_agent_token(file_place(tmp.path(), "https://a.example"));
    EXPECT_FALSE(fs::exists(file));
}

TEST(AgentTokensFile, ChangesTouchOnlyTheirWorkspaceAndStayPrivate) {
    test::TempDir tmp;
    auto const home = tmp.path() / "home";
    ::umask(0);
    // The process's umask is zero during this call, so it takes no permission bits away. Private
    // files can then only come from modes the code sets itself.
    auto stored = change_workspace_tokens(file_place(home, "https://a.example"), [](AgentTokens& t) {
        t[token_key("https://a.example", "agent-1")] = "secret-1";
        t["https://b.example agent-9"] = "not mine";  // another workspace's key is not kept here
        return true;
    });
    ::umask(022);
    ASSERT_TRUE(stored);
    EXPECT_EQ(test::read_text(home / "agent-tokens.json"), R"({"https://a.example agent-1":"secret-1"})");
    // Goes through everything in the home, so a helper file next to the tokens must be private
    // too.
    for (auto const& entry : fs::directory_iterator(home))
        EXPECT_EQ(perms_of(entry.path()) & ~(fs::perms::owner_read | fs::perms::owner_write), fs::perms::none)
            << entry.path();
    EXPECT_EQ(load_workspace_tokens(file_place(home, "https://a.example")).size(), 1u);
    EXPECT_TRUE(load_workspace_tokens(file_place(home, "https://b.example")).empty());
    // A change that changes nothing writes nothing.
    auto const at = fs::last_write_time(home / "agent-tokens.json");
    // The callback's return value says whether anything changed; with false the call succeeds and
    // the file keeps its time.
    ASSERT_TRUE(change_workspace_tokens(file_place(home, "https://a.example"), [](AgentTokens&) { return false; }));
    EXPECT_EQ(fs::last_write_time(home / "agent-tokens.json"), at);
}

TEST(AgentTokensKeychain, KeepsAWorkspacesEntriesInItsEntryAndDropsThem) {
    // Needs a running Secret Service, so the test is skipped unless the environment variable says
    // that there is one.
    if (!std::getenv("PALVENOR_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs the Secret Service of scripts/with-keyring";
    test::TempDir tmp;
    TokenPlace const place{tmp.path(), "https://k.example", "keychain"};
    ASSERT_TRUE(change_workspace_tokens(place, [](AgentTokens& t) {
        t["https://k.example :gemini"] = "gem-key";
        t["https://k.example agent-2"] = "cred-2";
        return true;
    }));
    EXPECT_FALSE(fs::exists(tmp.path() / "agent-tokens.json")) << "a keychain workspace's secrets never reach the file";
    EXPECT_EQ(load_workspace_tokens(place),
              (AgentTokens{{"https://k.example :gemini", "gem-key"}, {"https://k.example agent-2", "cred-2"}}));
    // One credential holds all of a workspace's tokens, and its user name is made from both the
    // workspace and the home. Reading it directly shows that the drop below removes the credential
    // itself and does not just empty it.
    platform::CredentialEntry const entry{kTokensService, secret_user(place.workspace, place.home)};
    ASSERT_TRUE(platform::read_credential(entry));
    drop_agent_token(place);
    auto gone = platform::read_credential(entry);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().reason, platform::kNoCredential);
    EXPECT_TRUE(load_workspace_tokens(place).empty());
}

TEST(AgentFiles, TwoProcessesFlippingTheirOwnEntriesLoseNone) {
    test::TempDir tmp;
    auto const home = tmp.path();
    char const* const brands[] = {"claude", "codex"};
    // Both processes rewrite the same two files but change different entries. If reading and
    // writing were not one locked step, one process would write back an old copy and undo the
    // other's change, which that process notices on its next turn.
    auto codes = test::run_forked(2, [&](int i) {
        int lost = 0;
        bool mine = false;
        std::string const ws = i == 0 ? "https://a.example" : "https://b.example";
        for (int n = 0; n < 200; ++n) {
            auto changed = change_agents_config(home, [&](AgentsConfig& c) {
                // The flag in the file must still be what this process last set; any difference is
                // a change that got lost.
                if (is_linked(c.linked, brands[i]) != mine) ++lost;
                mine = !mine;
                set_linked(c.linked, brands[i], mine);
            });
            if (!changed) return 100;
            auto kept = change_workspace_tokens(file_place(home, ws), [&](AgentTokens& t) {
                auto const key = token_key(ws, "agent");
                // The first turn has no earlier value to compare. From then on the entry must hold
                // the number written one turn before.
                if (n > 0 && t[key] != std::to_string(n - 1)) ++lost;
                t[key] = std::to_string(n);
                return true;
            });
            if (!kept) return 101;
        }
        // Capped at 99 to stay apart from 100 and 101, which mean a failed save. An exit code also
        // keeps only 8 bits, so 256 losses would otherwise look like 0.
        return std::min(lost, 99);
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    EXPECT_EQ(load_agent_tokens(home),
              (AgentTokens{{"https://a.example agent", "199"}, {"https://b.example agent", "199"}}));
}

// Kills a process that keeps saving, at eight different moments, and checks that each file still
// holds a complete record.
TEST(AgentFiles, AKillMidSaveLeavesReadableFiles) {
    test::TempDir tmp;
    auto const home = tmp.path();
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        // The child stays in this loop until it is killed, so it does not return into the test
        // framework and run the remaining tests a second time.
        if (child == 0) {
            for (unsigned n = 0;; ++n) {
                (void)change_agents_config(home, [&](AgentsConfig& c) {
                    // Between 2000 and 8999 characters, so successive saves differ in length and a
                    // half-written or mixed file would not read as valid JSON.
                    c.programs.codex_acp = std::string(2000 + n % 7000, 'p');
                });
                (void)change_workspace_tokens(file_place(home, "https://a.example"), [&](AgentTokens& t) {
                    t[token_key("https://a.example", "agent")] = std::string(3000 + n % 5000, 't');
                    return true;
                });
            }
        }
        // Wait until both files are there, then a little longer each round, and kill it.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Only the first round really waits here, as the files stay for the later ones. The pause
        // after it grows from 0 to 21 ms, so that the kill falls at a different point of the
        // saving each time.
        while (!(fs::exists(home / "agents.json") && fs::exists(home / "agent-tokens.json")) &&
               std::chrono::steady_clock::now() < deadline)
            ::usleep(1000);
        ::usleep(static_cast<useconds_t>(round * 3000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // A damaged file would load as the defaults, with an empty program path here and no tokens
        // in the next check.
        EXPECT_NE(load_agents_config(home).programs.codex_acp, "") << "round " << round;
        EXPECT_EQ(load_agent_tokens(home).size(), 1u) << "round " << round;
    }
    // The next change goes through: a killed holder leaves no lock held.
    EXPECT_TRUE(change_agents_config(home, [](AgentsConfig&) {}, AgentFileLimits{std::chrono::milliseconds(500)}));
}

}  // namespace
}  // namespace palvenor::helper
