// ctest-label: link
#include "helper/src/agents/agents.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/src/home/config.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace {

namespace fs = std::filesystem;

TEST(AgentsDevice, MakesOneIdAndKeepsIt) {
    test::TempDir tmp;
    auto const home = tmp.path() / "agent-host";
    auto const id = device_id(home);
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id[0], 'c');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_EQ(device_id(home), id);
    EXPECT_EQ(test::read_text(home / "device"), id);

    test::write_text(home / "device", "  custom id\n");
    EXPECT_EQ(device_id(home), "custom id");
    test::write_text(home / "device", " \n");
    auto const fresh = device_id(home);
    EXPECT_EQ(fresh.size(), 17u);
    EXPECT_EQ(test::read_text(home / "device"), fresh);
}

TEST(AgentsLocks, ReleasesOnlyThisProcesssLocks) {
    test::TempDir tmp;
    auto const pid = std::to_string(::getpid());
    test::write_text(tmp.path() / "lock-mine", R"({"app":"helper","pid":)" + pid + R"(,"at":1})");
    test::write_text(tmp.path() / "lock-theirs", R"({"app":"helper","pid":1,"at":1})");
    test::write_text(tmp.path() / "lock-broken", "not json");
    test::write_text(tmp.path() / ("other-" + pid), R"({"app":"helper","pid":)" + pid + R"(,"at":1})");
    release_agent_locks(tmp.path());
    EXPECT_FALSE(fs::exists(tmp.path() / "lock-mine"));
    EXPECT_TRUE(fs::exists(tmp.path() / "lock-theirs"));
    EXPECT_TRUE(fs::exists(tmp.path() / "lock-broken"));
    EXPECT_TRUE(fs::exists(tmp.path() / ("other-" + pid)));
}

TEST(AgentsTokens, DropsOneWorkspacesEntries) {
    test::TempDir tmp;
    auto const file = tmp.path() / "agent-tokens.json";
    test::write_text(file, R"({"https://a.example gemini":"k","https://a.example agent-1":"t","https://a.example2 agent":"u"})");
    auto const old_name = tmp.path() / "old-tokens";
    fs::create_hard_link(file, old_name);
    drop_agent_token(tmp.path(), "https://a.example");
    EXPECT_EQ(test::read_text(file), R"({"https://a.example2 agent":"u"})");
    // The file was replaced whole, never rewritten in place, and stays private.
    EXPECT_EQ(test::read_text(old_name).size(), 95u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    drop_agent_token(tmp.path(), "https://a.example2");
    EXPECT_FALSE(fs::exists(file));
}

TEST(AgentsStatusText, NamesTheStateByReason) {
    struct Case {
        char const* reason;
        char const* state;
        char const* message;
    };
    Case const cases[] = {
        {"off", "off", "Run my agents here is off."},
        {"held", "waiting", "Another Palvenor Helper runs your agents on this computer."},
        {"no_tools", "waiting", "Link a coding tool to run your agents here."},
        {"Off", "waiting", ""},
        {"starting", "waiting", ""},
    };
    for (auto const& c : cases) {
        auto s = agents_state_text(c.reason, "c1");
        EXPECT_EQ(s.state, c.state) << c.reason;
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.tasks, 0u);
        EXPECT_EQ(s.device, "c1");
    }
}

TEST(AgentsJob, RefusesUnknownToolsAndActions) {
    test::TempDir tmp;
    Config config;
    config.workspace = "https://team.example.com";
    (void)take_agents_refresh_requests();
    struct Case {
        json::Value job;
        char const* error;
        bool refresh;
    };
    Case const cases[] = {
        {{{"action", "agents.link"}, {"inputs", {{"tool", "Claude"}}}},
         "Claude is not a coding tool Palvenor Helper runs agents with", false},
        {{{"action", "agents.link"}}, "The job names no coding tool: claude, codex, cursor, grok or antigravity", false},
        {{{"action", "agents.unlink"}, {"inputs", {{"tool", ""}}}},
         "The job names no coding tool: claude, codex, cursor, grok or antigravity", false},
        {{{"action", "agents.reset"}, {"inputs", {{"tool", "codex"}}}}, "agents.reset is not something Palvenor Helper does",
         true},
    };
    for (auto const& c : cases) {
        auto result = agents_job(tmp.path(), config, JobRecord{c.job}, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(take_agents_refresh_requests().contains(config.workspace), c.refresh) << c.error;
    }
}

}  // namespace
}  // namespace palvenor::helper
