// ctest-label: tray
// "Run my agents here" from the window against the fake workspace: the request, each kind of answer,
// the refresh asked only after a 2xx, the choice of workspace; and the tools list's Gemini key test.
#include "tray/commands/agents.h"

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/home/registries.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;
using json::Value;

constexpr char kSwitch[] = "/v1/helpers/self/agents";

// One pairing is used for all answers. Each round scripts the fake workspace's next answer, runs
// the command, and checks the request that went out, the result, and whether a refresh of the
// agents was asked for.
TEST(AgentsSwitch, SendsTheSwitchAndJudgesTheAnswer) {
    test::CommandApp app;
    FakeWorkspace ws;
    auto const secret = std::string("switch-secret");
    // The address is kept with trailing slashes: one "/" still stands before "v1".
    auto const folder = test::write_pairing(app.home, ws.address(), ws.add_helper(secret), secret, "personal",
                                            {{"workspace", ws.address() + "//"}});
    // The command names the workspace by its folder name, while the refresh is asked under the
    // address. That address is the one in the config, with both trailing slashes, so kept must not
    // be tidied.
    auto const key = folder.filename().string();
    auto const kept = ws.address() + "//";
    // The last case delays its answer by 12 s; with a limit of 4 s the command gives up long
    // before and reports the workspace as not reached.
    app.state.periods.agents_switch.agents_switch = 4s;
    struct Case { Scripted answer; Value ok; char const* failure; };
    // A 2xx counts as success whatever its body, even text that is not JSON. For a refusal the
    // workspace's own words are used if they stand in detail.message; a flat detail or a message
    // at the top falls back to the status, such as "403 Forbidden".
    Case const cases[] = {
        {Scripted{.status = 204}, nullptr, nullptr},
        {Scripted{.status = 200, .body = "not json", .content_type = "text/plain"}, nullptr, nullptr},
        {Scripted::json(403, {{"detail", {{"message", "Agents are off for this team."}}}}), {},
         "Agents are off for this team."},
        {Scripted::detail(403, "flat"), {}, "the workspace answered 403 Forbidden"},
        {Scripted::json(403, {{"message", "top"}}), {}, "the workspace answered 403 Forbidden"},
        {Scripted{.status = 599, .body = "{}"}, {}, "the workspace answered 599 <unknown status code>"},
        {Scripted{.status = 204, .delay = 12s}, {}, "could not reach the workspace: "},   // held past the limit
    };
    bool on = true;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer.status);
        (void)helper::take_agents_refresh(kept);
        ws.script("PUT", kSwitch, c.answer);
        auto const before = ws.requests("PUT", kSwitch).size();
        // The direction flips after each round, so the seven cases alternate between agents_on and
        // agents_off, and the body must follow with true or false.
        auto const answer = app.call(on ? "agents_on" : "agents_off", {{"workspace", key}});
        auto const sent = ws.requests("PUT", kSwitch);
        // Exactly one request per command: a refusal or a late answer must not lead to a second
        // try.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().json(), (Value{{"on", on}}));
        EXPECT_EQ(sent.back().header("Authorization"), "Helper " + secret);
        if (c.failure) {
            // Compares the beginning only, since the text for an unreachable workspace goes on
            // with a reason that is not fixed.
            EXPECT_TRUE(test::failure_text(answer).starts_with(c.failure)) << test::failure_text(answer);
            EXPECT_FALSE(helper::take_agents_refresh(kept));
        } else {
            EXPECT_EQ(answer, Value(nullptr));
            EXPECT_TRUE(helper::take_agents_refresh(kept));
        }
        on = !on;
    }
}

// Neither command gets as far as a request: a name made of spaces counts as no name, and the
// choice then fails, first for want of a pairing and later because there are two.
TEST(AgentsSwitch, PicksTheWorkspaceFirst) {
    test::CommandApp app;
    EXPECT_EQ(test::failure_text(app.call("agents_on", {{"workspace", " "}})),
              "This computer is not paired yet. Run: palvenor-helper pair <workspace>");
    test::write_pairing(app.home, "http://127.0.0.1:1", "h1", "s1");
    // The second pairing is what makes the choice unclear; the message lists both addresses in
    // order so that a person can name one.
    test::write_pairing(app.home, "http://127.0.0.1:2", "h2", "s2");
    EXPECT_EQ(test::failure_text(app.call("agents_off", {{"workspace", "  "}})),
              "This computer is paired with http://127.0.0.1:1, http://127.0.0.1:2: name one with --workspace.");
}

TEST(AgentsTools, ListsTheFiveToolsWithTheirLinks) {
    test::CommandApp app;
    // Only codex is marked as linked, so the other four must come out false without an entry of
    // their own. A program path of nothing but spaces must not upset the list.
    test::write_file(app.home / "agents.json", R"({"linked":{"codex":true},"programs":{"claude_code":"   "}})");
    auto const rows = app.call("agents_tools");
    // The size is checked before the loop indexes five rows.
    ASSERT_TRUE(rows && rows->is_array() && rows->size() == 5) << rows.has_value();
    struct Row { char const* brand; char const* name; bool linked; char const* signin; };
    Row const expected[] = {{"claude", "Claude Code", false, "claude auth login"}, {"codex", "Codex", true, "codex login"},
                            {"cursor", "Cursor", false, "agent login"},       {"grok", "Grok Build", false, "grok login"},
                            {"antigravity", "Antigravity", false, ""}};
    for (std::size_t i = 0; i < 5; ++i) {
        auto const& row = (*rows)[i];
        // The keys are gathered in the order they come and compared with a list that is not
        // alphabetical, so their order is fixed too. For installed and signed_in mostly the
        // presence is checked, as their values depend on the computer that runs the test.
        std::vector<std::string> keys;
        for (auto const& item : row.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"brand", "name", "installed", "signed_in", "linked", "signin"}));
        EXPECT_EQ(row["brand"], expected[i].brand);
        EXPECT_EQ(row["name"], expected[i].name);
        EXPECT_EQ(row["linked"], expected[i].linked);
        EXPECT_EQ(row["signin"], expected[i].signin);
    }
    EXPECT_EQ((*rows)[4]["installed"], false);  // no Antigravity agent server is published here
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
