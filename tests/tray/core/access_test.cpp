// ctest-label: tray
#include "tray/core/access.h"

#include <gtest/gtest.h>

#include "tray/core/permissions.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

// Checks who may call the page's commands, from the permission manifest through the access table
// to the verdict on one call. app_manifest() pairs an allow with a deny per command,
// command_access() yields a table of grants keyed by command, and check_command() holds a call's
// window and page address against those grants. Labels and addresses are compared through
// LabelPattern, which the last test takes alone. Tests that need other grants add them to a table
// of their own.
TEST(Permissions, TheAppManifestHoldsAnAllowAndADenyForEachCommand) {
    auto const manifest = app_manifest();
    EXPECT_FALSE(manifest.default_group);
    ASSERT_EQ(manifest.permissions.size(), 52u);
    std::vector<std::string> ids;
    for (auto const& [id, permission] : manifest.permissions) ids.push_back(id);
    EXPECT_EQ(ids[0], "allow-agent-sessions");   // "-" sorts before every letter
    EXPECT_EQ(ids[1], "allow-agents-off");
    // The ids come in sorted order, so the 26 allows fill the first half and the 26 denies the
    // second: i = 0 looks at ids[0] and ids[26]. The size asserted above keeps i + 26 within the
    // list.
    for (std::size_t i = 0; i < 26; ++i) {
        EXPECT_TRUE(ids[i].starts_with("allow-")) << ids[i];
        EXPECT_TRUE(ids[i + 26].starts_with("deny-")) << ids[i + 26];
    }
    struct Case {
        char const* command;
        char const* allow;
        char const* deny;
    };
    Case const cases[] = {
        {"reveal", "allow-reveal", "deny-reveal"},
        {"unpair", "allow-unpair", "deny-unpair"},
        {"agent_sessions", "allow-agent-sessions", "deny-agent-sessions"},
        {"install_service", "allow-install-service", "deny-install-service"},
    };
    // Ids are spelled with dashes but the command inside keeps its underscores:
    // allow-agent-sessions allows agent_sessions. at() throws on an id that is not there, which
    // fails the test.
    for (auto const& c : cases) {
        auto const& allow = manifest.permissions.at(c.allow);
        auto const& deny = manifest.permissions.at(c.deny);
        EXPECT_EQ(allow.allowed, std::vector<std::string>{c.command});
        EXPECT_TRUE(allow.denied.empty());
        EXPECT_EQ(deny.denied, std::vector<std::string>{c.command});
        EXPECT_TRUE(deny.allowed.empty());
    }
    auto const table = manifest_table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, kAppManifest);
}

TEST(Access, TheCapabilityGrantsThe26CommandsToLocalMainAlone) {
    auto const access = command_access();
    EXPECT_TRUE(access.table.denied.empty());
    EXPECT_TRUE(access.table.app_commands_checked);
    std::vector<std::string> keys;
    for (auto const& [key, grants] : access.table.allowed) {
        keys.push_back(key);
        ASSERT_EQ(grants.size(), 1u) << key;
        auto const& g = grants.front();
        EXPECT_FALSE(g.remote);
        ASSERT_EQ(g.windows.size(), 1u);
        EXPECT_EQ(g.windows.front().text(), "main");
        EXPECT_TRUE(g.webviews.empty());
        EXPECT_FALSE(g.scope_id);
    }
    // Both sides are ordered lists, so kPageCommands must stand in the order in which the table
    // iterates; a command missing, added or moved on one side fails here.
    EXPECT_EQ(keys, std::vector<std::string>(kPageCommands.begin(), kPageCommands.end()));
}

TEST(Access, ACallPassesOnlyFromTheLocalPageOfMain) {
    auto const table = command_access().table;
    struct Case {
        char const* command;
        char const* window;
        char const* webview;
        // nullopt stands for the local page, a string for the address of a remote one.
        std::optional<std::string_view> remote;
        bool allowed;
    };
    Case const cases[] = {
        {"app_state", "main", "main", std::nullopt, true},
        {"hide_window", "main", "main", std::nullopt, true},
        {"app_state", "main", "anything", std::nullopt, true},   // the webview's label plays no part
        {"app_state", "other", "main", std::nullopt, false},
        {"app_state", "Main", "main", std::nullopt, false},
        {"app_state", "main2", "main", std::nullopt, false},
        {"app_state", "main", "main", "https://acme.palvenor.app/", false},
        {"App_state", "main", "main", std::nullopt, false},
        {"window.hide", "main", "main", std::nullopt, false},
        {"autostart.is_enabled", "main", "main", std::nullopt, false},
        {"event.listen", "main", "main", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.window);
        auto const checked = check_command(table, {c.command, c.window, c.webview, c.remote});
        EXPECT_EQ(checked.has_value(), c.allowed);
        // The refusal repeats the command as the caller spelled it, so "App_state" is named with
        // its capital.
        if (!checked) EXPECT_EQ(checked.error().text, fmt::format("Command {} not allowed by ACL", c.command));
    }
}

TEST(Access, AMatchingDenyRefusesWhatIsAllowed) {
    // Held by value, so the grants added below stay within this test.
    auto table = command_access().table;
    // A remote page of the example domain in a window like "main" is allowed too ...
    table.allowed["app_state"].push_back(CommandGrant{LabelPattern("https://*.example/*"), {LabelPattern("ma?n")}, {}, {}});
    // The second grant lets this through: "*" takes "a" in the address and "?" takes the "i" of
    // "main". In the next call ".example" is followed by "." where the pattern wants "/", so
    // neither grant fits.
    EXPECT_TRUE(check_command(table, {"app_state", "main", "main", "https://a.example/page"}));
    EXPECT_FALSE(check_command(table, {"app_state", "main", "main", "https://a.example.net/page"}));
    // ... until a deny of those pages refuses them; the local page stays allowed.
    CommandGrant remote_deny;
    remote_deny.remote.emplace("https://*.example/*");
    remote_deny.windows.emplace_back("*");
    table.denied["app_state"].push_back(remote_deny);
    EXPECT_FALSE(check_command(table, {"app_state", "main", "main", "https://a.example/page"}));
    EXPECT_TRUE(check_command(table, {"app_state", "main", "main", std::nullopt}));

    // A local deny wins over the allow of the same key, whatever the labels.
    CommandGrant local_deny;
    local_deny.windows.emplace_back("nobody");
    table.denied["unpair"].push_back(local_deny);
    // The call comes from "main", which the pattern "nobody" does not match, and it is refused all
    // the same.
    auto const refused = check_command(table, {"unpair", "main", "main", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Command unpair not allowed by ACL");
}

TEST(Access, WindowPatternsMatchWholeLabelsByteForByte) {
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    };
    // "*" takes a run of bytes, also an empty one, and "?" exactly one. So "a*b*c" splits
    // "axxbyyc" into a, xx, b, yy, c, while "axxbyy" has no c left for the end.
    Case const cases[] = {
        {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"main", "mai", false},
        {"main-*", "main-2", true}, {"main-*", "main-", true}, {"main-*", "main", false}, {"*", "", true},
        {"m?in", "main", true},   {"m?in", "min", false},  {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
    };
    for (auto const& c : cases) EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
