// ctest-label: tray
// Unpairing and renaming from the window against the fake workspace: the service removed first for
// the last shared pairing, the warning when the workspace cannot be told, start at login, the pairing
// view of the workspace, and the name the workspace answers.
#include "tray/commands/unpair.h"

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/home/config.h"
#include "helper/src/link/runner_set.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"
#include "tray/core/state.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;
using json::Value;

// Each test pairs folders under `app.home`, calls the command and then looks at what is left: the
// files, the runners, the requests that reached `ws`, the elevated runs that `pkexec` recorded and
// the shell's start-at-login calls. Whether a service is installed is answered by a replaceable
// check, so no test depends on the computer it runs on.
class Unpair : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (app.tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
    }
    // The check is shared by the whole process, so a test that made it answer true must not leave
    // that to the next.
    void TearDown() override { service_installed_check() = [] { return false; }; }
    // Keeps the id of the latest pairing in `helper_id`, for tests that later remove that helper
    // or write its id back.
    fs::path pair_with(FakeWorkspace& w, char const* mode) {
        auto const secret = std::string("unpair-") + mode;
        helper_id = w.add_helper(secret);
        return test::write_pairing(app.home, w.address(), helper_id, secret, mode);
    }
    // Counts only the calls that switched start at login off, over the whole test so far.
    std::size_t autostarts_off() {
        std::size_t n = 0;
        for (auto const& r : app.shell.records("set_autostart")) n += r.detail == Value{{"on", false}};
        return n;
    }

    test::CommandApp app;
    FakeWorkspace ws;
    test::RecordingPkexec pkexec{app.tmp.path() / "bin"};
    std::string helper_id;
};

TEST_F(Unpair, TheLastSharedPairingTakesTheServiceWithIt) {
    service_installed_check() = [] { return true; };
    auto const folder = pair_with(ws, "shared");
    // The folder's name is the key by which the page names a workspace.
    auto const key = folder.filename().string();
    helper::start_runners(*app.state.run);

    // A refused removal stops the unpairing before anything is lost: the pairing stays, its runner
    // is active again, and the workspace has not been told.
    pkexec.plan({{"code", 126}});
    EXPECT_EQ(test::failure_text(app.call("unpair", {{"workspace", key}})), "Cancelled.");
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_TRUE(helper::runner_is_active(*app.state.run, folder));
    EXPECT_TRUE(ws.requests("DELETE", "/v1/helpers/self").empty());

    pkexec.plan({{"code", 0}});
    EXPECT_EQ(app.call("unpair", {{"workspace", key}}), Value(nullptr));
    auto const calls = pkexec.calls();
    // The refused run is counted too, so the successful one is `calls[1]`.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["argv"].back(), "uninstall");
    EXPECT_EQ(ws.requests("DELETE", "/v1/helpers/self").size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(helper::runner_is_active(*app.state.run, folder));
    EXPECT_EQ(autostarts_off(), 1u);   // no personal pairing left
}

TEST_F(Unpair, AnswersTheWarningOrNull) {
    // The workspace cannot be reached: the pairing is gone all the same, and the answer says what to do.
    auto const unreachable = test::write_pairing(app.home, "http://127.0.0.1:1", "helper-x", "s");
    auto const warning = app.call("unpair", {{"workspace", unreachable.filename().string()}});
    // A warning is an answer and not a failure: the unpairing succeeded, and the string tells the
    // user what is left to do.
    ASSERT_TRUE(warning && warning->is_string()) << test::failure_text(warning);
    auto const text = warning->get<std::string>();
    EXPECT_TRUE(text.starts_with("Could not tell the workspace (could not reach the workspace: ")) << text;
    EXPECT_TRUE(text.ends_with("). Remove Test computer under Integrations > Palvenor Helper.")) << text;
    EXPECT_FALSE(fs::exists(unreachable / "config.json"));

    // The workspace removed this computer already (401): no warning.
    auto const folder = pair_with(ws, "personal");
    ws.remove_helper(helper_id);
    // A blank workspace means the only pairing there is. That works here because the first part of
    // the test has already removed the other one.
    EXPECT_EQ(app.call("unpair", {{"workspace", " "}}), Value(nullptr));
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

TEST_F(Unpair, APairingThatLostItsHelperIdFailsAndIsUnpaused) {
    // The elevated removal leaves the pairing without its helper id on the way.
    service_installed_check() = [] { return true; };
    auto const folder = pair_with(ws, "shared");
    // The configuration is saved once without the id, to get the exact text of such a file, and
    // then restored. The command therefore starts on a whole pairing, and the planned elevated run
    // puts the other text in its place halfway through.
    auto config = *helper::load_config(folder);
    config.helper_id.clear();
    ASSERT_TRUE(helper::save_config(folder, config));
    auto const unpaired = test::read_text(folder / "config.json");
    config.helper_id = helper_id;
    ASSERT_TRUE(helper::save_config(folder, config));
    pkexec.plan({{"code", 0}, {"files", {{(folder / "config.json").string(), unpaired}}}});
    // The workspace is named by its address here, where other tests use the folder's name; both
    // are accepted.
    EXPECT_EQ(test::failure_text(app.call("unpair", {{"workspace", ws.address()}})), "This computer is not paired.");
    // The command pauses the folder for the removal, and a failure after that must still take the
    // pause back, or the runner would stay stopped.
    std::lock_guard lock(app.state.run->paused_lock);
    EXPECT_TRUE(app.state.run->paused_folders.empty());
}

TEST_F(Unpair, StartAtLoginAndThePairingViewFollowWhatIsLeft) {
    auto const a = test::write_pairing(app.home, "http://127.0.0.1:1", "h1", "s1");
    auto const b = test::write_pairing(app.home, "http://127.0.0.1:2", "h2", "s2");
    test::write_pairing(app.home, "http://127.0.0.1:3", "h3", "s3", "shared");
    // The view names `a`, which is unpaired second, so the first unpairing shows that another
    // workspace's view is left alone.
    app.state.pairing.set(PairingView{.state = "approved", .id = a.filename().string(), .mode = "personal"});

    // Only success is checked, as the answer may carry a warning when the workspace cannot be
    // told.
    EXPECT_TRUE(app.call("unpair", {{"workspace", b.filename().string()}}));
    EXPECT_EQ(autostarts_off(), 0u);        // a personal pairing is left
    EXPECT_TRUE(app.state.pairing.get());   // the view names another workspace
    EXPECT_TRUE(app.call("unpair", {{"workspace", a.filename().string()}}));
    EXPECT_EQ(autostarts_off(), 1u);        // only a shared one is left
    EXPECT_FALSE(app.state.pairing.get());
}

TEST_F(Unpair, RenameKeepsTheNameTheWorkspaceAnswers) {
    auto const folder = pair_with(ws, "personal");
    // A name of nothing but blanks is refused before any request goes out.
    EXPECT_EQ(test::failure_text(app.call("helper_rename", {{"workspace", ""}, {"name", "  \t"}})),
              "Give the computer a name.");
    EXPECT_TRUE(ws.requests("PATCH", "/v1/helpers/self").empty());

    // The name is trimmed once, before it is sent, so the request, the answer and the saved file
    // all hold "Desk".
    EXPECT_EQ(app.call("helper_rename", {{"workspace", ""}, {"name", "  Desk  "}}), Value("Desk"));
    EXPECT_EQ(ws.requests("PATCH", "/v1/helpers/self").back().json(), (Value{{"name", "Desk"}}));
    EXPECT_EQ(helper::load_config(folder)->name, "Desk");

    // When the workspace settles on another name, that one is answered and saved: "Desk" was asked
    // for and "Desk (2)" is kept, so the computer shows the same name as the workspace.
    ws.script("PATCH", "/v1/helpers/self", Scripted::json(200, {{"helper", {{"name", "Desk (2)"}}}}));
    EXPECT_EQ(app.call("helper_rename", {{"workspace", ""}, {"name", "Desk"}}), Value("Desk (2)"));
    EXPECT_EQ(helper::load_config(folder)->name, "Desk (2)");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
