// ctest-label: tray
// The page's state answer on fixture homes: its keys in order, byte for byte; each workspace's status
// with `live`; what every failure leaves; the pairing and the deep link; and the order of agent rows.
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "tray/commands/state_answer.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper/agent-host/src/base/async.h"
#include "helper/src/home/status.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"
#include "tray/serve/dispatch.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// An update source that finds no program, for which the answer's "update" is null. `state` can
// stay empty, as there is no program to ask it about.
UpdateSource no_program() { return {.program = [] { return std::optional<fs::path>(); }, .state = {}}; }

// `answer` calls `app_state` directly instead of going through the page's dispatch, so that a test
// can hand in its own update source. Everything else the answer reads comes from `app`: its home
// folder, its state, its shell, and a configuration folder inside its temporary directory.
class StateAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (app.tmp.path() / "config").c_str(), 1);
        fs::create_directories(app.tmp.path() / "config");
    }
    // The variable belongs to the whole process, so it is taken back before the next test.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    json::Value answer(UpdateSource const& updates = no_program()) { return app_state(app.app, updates); }

    test::CommandApp app;
};

// The keys in the object's own order, so comparing two results compares order as well as content.
std::vector<std::string> keys_of(json::Value const& object) {
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(StateAnswer, GivesEveryKeyInItsOrderByteForByte) {
    // The whole text is compared, so a key that is added, dropped, renamed or moved fails here.
    // The version is written out in this text and in the longer one below, and both have to follow
    // when it changes.
    EXPECT_EQ(answer().dump(),
              R"j({"paired":false,"workspaces":[],"hidden_apps":[],"added_apps":[],"hostname":"Test computer",)j"
              R"j("version":"0.2.27 (d169d76)","update":null,"paused":false,"service":false,"pairing":null,)j"
              R"j("autostart":false,"movable":null,"link":null,"desktop_workspace":""})j");

    // The same through the page's dispatch, with the program's own update state.
    auto const served = app.call("app_state");
    ASSERT_TRUE(served);
    // Only the keys are compared, because the dispatch uses the program's own update source and
    // the value of "update" may differ.
    EXPECT_EQ(keys_of(*served), keys_of(answer()));

    auto const folder = test::write_pairing(app.home, "http://127.0.0.1:4100", "h-1", "s");
    // Only two fields are set. The others must still appear in the answer, as empty strings.
    app.state.pairing.set(PairingView{.state = "starting", .mode = "personal"});
    // The path is only handed on to `state`, which puts it into its result; that shows the found
    // program reaches the state function.
    auto const updates = UpdateSource{.program = [] { return std::optional<fs::path>("/opt/palvenor/palvenor-helper"); },
                                      .state = [](fs::path const&, fs::path const& program) {
                                          return json::Value{{"ready", nullptr}, {"program", program.string()}};
                                      }};
    // Doubled braces are literal ones for the formatter, and the single pair takes the actions
    // folder. That path goes through a JSON dump to get its quotes and escapes. The workspace's id
    // comes from its address, with the colon before the port turned into a dash.
    EXPECT_EQ(answer(updates).dump(),
              fmt::format(R"j({{"paired":true,"workspaces":[{{"id":"127.0.0.1-4100","workspace":"http://127.0.0.1:4100",)j"
                          R"j("name":"Test computer","mode":"personal","status":null,"hosting":false,"actions_folder":{}}}],)j"
                          R"j("hidden_apps":[],"added_apps":[],"hostname":"Test computer","version":"0.2.27 (d169d76)",)j"
                          R"j("update":{{"ready":null,"program":"/opt/palvenor/palvenor-helper"}},"paused":false,"service":false,)j"
                          R"j("pairing":{{"state":"starting","code":"","approve_url":"","workspace":"","id":"","mode":"personal","message":""}},)j"
                          R"j("autostart":false,"movable":null,"link":null,"desktop_workspace":""}})j",
                          json::Value((folder / "actions").string()).dump()));
}

TEST_F(StateAnswer, ReadsEachWorkspacesStatusAndTheComputersFiles) {
    // Read once, so that both ages below are counted from the same moment: a status 10 s old is
    // live and one 60 s old is not, with the limit somewhere between them.
    auto const now = helper::system_seconds().value();
    auto const live = test::write_pairing(app.home, "http://127.0.0.1:4101", "h-1", "s");
    auto const stale = test::write_pairing(app.home, "http://127.0.0.1:4102", "h-2", "s", "shared");
    auto const bare = test::write_pairing(app.home, "http://127.0.0.1:4103", "h-3", "s");
    test::write_pairing(app.home, "http://127.0.0.1:4104", "", "s");   // never approved: no row
    helper::Status status{.state = "online", .name = "Desk", .updated = now - 10};
    ASSERT_TRUE(helper::write_status(live, status));
    status.updated = now - 60;
    ASSERT_TRUE(helper::write_status(stale, status));
    // "b" stands before "a" on purpose: the answer keeps the file's order and gives only the ids.
    test::write_file(app.home / "config.json",
                     R"j({"apps":[{"id":"b","name":"B","path":"/opt/b"},{"id":"a","name":"A","path":"/opt/a"}],"hidden_apps":["/usr/bin/x"]})j");
    // The address is tidied on reading: the spaces around it and the final slash go, and "Acme"
    // becomes "acme".
    test::write_file(app.tmp.path() / "config" / "com.palvenor.desktop" / "config.json", R"j({"workspace_url":" https://Acme.palvenor.app/ "})j");
    app.state.has_service = true;
    ASSERT_TRUE(app.shell.set_autostart(true));

    auto const a = answer();
    ASSERT_EQ(a["workspaces"].size(), 3u);
    auto const& rows = a["workspaces"];
    EXPECT_EQ(rows[0]["id"], "127.0.0.1-4101");
    EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"id", "workspace", "name", "mode", "status", "hosting", "actions_folder"}));
    // Taken from the helper's own writer, with "live" added at the end, so a new status field
    // needs no change here.
    auto status_keys = keys_of(helper::status_to_value(status));
    status_keys.push_back("live");
    EXPECT_EQ(keys_of(rows[0]["status"]), status_keys);
    EXPECT_EQ(rows[0]["status"]["live"], true);
    EXPECT_EQ(rows[1]["status"]["live"], false);
    EXPECT_EQ(rows[1]["mode"], "shared");
    // A pairing whose runner has written no status keeps its row, with null in place of the
    // status.
    EXPECT_TRUE(rows[2]["status"].is_null());
    EXPECT_EQ(rows[2]["actions_folder"], (bare / "actions").string());
    EXPECT_EQ(a["added_apps"], json::Value::array({"b", "a"}));
    EXPECT_EQ(a["hidden_apps"], json::Value::array({"/usr/bin/x"}));
    EXPECT_EQ(a["service"], true);
    EXPECT_EQ(a["autostart"], true);
    EXPECT_EQ(a["desktop_workspace"], "https://acme.palvenor.app");
}

TEST_F(StateAnswer, AFailureLeavesItsKeyEmptyAndTheRestWhole) {
    struct Case {
        char const* app_json;   // nullptr: no app.json
        bool paused;
    };
    // Only a JSON `true` pauses. The string "true", the number 1, broken JSON, an empty file and
    // no file at all each count as not paused.
    for (auto const& c : std::vector<Case>{{nullptr, false}, {R"j({"paused":"true"})j", false}, {R"j({"paused":1})j", false},
                                           {"not json", false}, {"", false}, {R"j({"paused":true})j", true},
                                           {R"j({"paused":false})j", false}}) {
        SCOPED_TRACE(c.app_json ? c.app_json : "(none)");
        // Removed first, so that the case without a file does not read the one before it. Removing
        // a file that is not there is no error.
        fs::remove(app.home / "app.json");
        if (c.app_json) test::write_file(app.home / "app.json", c.app_json);
        EXPECT_EQ(answer()["paused"], c.paused);
    }

    // Three sources fail at once: a file cut off in the middle, an address that is a number, and a
    // shell call that fails. Each costs only its own keys, which fall back to an empty or false
    // value.
    test::write_file(app.home / "config.json", R"j({"apps": [)j");
    test::write_file(app.tmp.path() / "config" / "com.palvenor.desktop" / "config.json", R"j({"workspace_url": 7})j");
    app.shell.fail("autostart_enabled", "No start-at-login folder.");
    auto const a = answer();
    // No key may go missing on a failure. This number changes together with the full texts in the
    // first test.
    EXPECT_EQ(a.size(), 14u);
    EXPECT_EQ(a["hidden_apps"], json::Value::array());
    EXPECT_EQ(a["added_apps"], json::Value::array());
    EXPECT_EQ(a["autostart"], false);
    EXPECT_EQ(a["desktop_workspace"], "");
    EXPECT_TRUE(a["update"].is_null());
}

TEST_F(StateAnswer, KeepsTheDeepLinkAndThePairingItFinds) {
    app.state.link.set("https://acme.palvenor.app");
    // Asked three times, because reading must not use the link up; the page may ask again before
    // it has acted on it. Only `take()` below clears it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer()["link"], "https://acme.palvenor.app");
    // Filled by position, in the same order as the keys checked below, so moving a field of the
    // struct changes what these strings mean.
    PairingView const waiting{"waiting", "ABCD-1234", "https://acme.palvenor.app/pair", "https://acme.palvenor.app", "acme", "shared", ""};
    app.state.pairing.set(waiting);
    auto const pairing = answer()["pairing"];
    EXPECT_EQ(keys_of(pairing), (std::vector<std::string>{"state", "code", "approve_url", "workspace", "id", "mode", "message"}));
    EXPECT_EQ(pairing["code"], "ABCD-1234");
    // Building the answer leaves the stored pairing as it was.
    EXPECT_EQ(app.state.pairing.get(), waiting);
    app.state.link.take();
    EXPECT_TRUE(answer()["link"].is_null());
}

TEST(AgentRowOrder, SortsByBrandThenModelAndKeepsTies) {
    // A discarded value means "leave the key out", which differs from null, stored as a null. `n`
    // records where the row started, so the sorted order can be read back.
    auto row = [](json::Value brand, json::Value model, int n) {
        json::Value r{{"n", n}};
        if (!brand.is_discarded()) r["brand"] = brand;
        if (!model.is_discarded()) r["model"] = model;
        return r;
    };
    auto const none = json::Value(json::Value::value_t::discarded);
    std::vector<json::Value> rows{row("codex", none, 0),       row("claude", "sonnet", 1), row(none, none, 2),
                                  row("Claude", none, 3),      row(nullptr, none, 4),      row("codex_cli", none, 5),
                                  row("claude", "opus", 6),    row("claude", "sonnet", 7), row(7, none, 8)};
    // Needs a stable sort, because ties have to keep their places.
    std::ranges::stable_sort(rows, agent::by_brand_then_model);
    std::vector<int> order;
    for (auto const& r : rows) order.push_back(r["n"].get<int>());
    // Rows 2, 4 and 8 have a missing, a null and a numeric brand; all count as no brand, tie, and
    // stay in their order at the front. Row 3 has no model and so precedes row 6. Rows 1 and 7 are
    // equal and keep their order. Row 5's brand begins with the whole of row 0's and is longer, so
    // it comes last.
    EXPECT_EQ(order, (std::vector<int>{2, 4, 8, 3, 6, 1, 7, 0, 5}));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
