// ctest-label: tray
// Pairing from the window against the fake workspace, with shortened polls: the views in order, the
// refusal, approval, both expiries, failed polls, cancels and a second start, and what an approval
// sets up for a shared and a personal pairing.
#include "tray/commands/pairing.h"

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/link/runner_set.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;

// Follows a pairing from start to approval, failure, expiry or cancel while it runs on its own
// thread. Tests start it, then watch what it leaves in app.state, in the workspace's folder, in
// the keyring and in the shell's records. Because the thread works at its own pace, a result that
// should appear is waited for with wait_for or eventually. A result that should not appear is
// final only after end_runtime has joined the thread, which is why the cancel tests call it before
// their last checks.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (app.tmp.path() / "agent-host").c_str(), 1);
        // Polls come quickly to keep the tests short, while the deadline is long enough not to end
        // a pairing by itself; the expiry test lowers it.
        app.state.periods.pairing = {.poll = 20ms, .give_up = 60s};
        ws.set_poll_hold(100ms);
    }
    // The pairing under way stops, and the runtime's end joins its thread while the workspaces are
    // still there to answer it.
    void TearDown() override {
        stop_pairing(app.state);
        app.end_runtime();
    }

    // Each call reads the state again, and the thread may have published a newer view in between.
    // To check several members of one view, keep the result of a single call.
    std::optional<PairingView> view() { return app.state.pairing.get(); }
    // Waits until the view's state is `state`; the view then.
    std::optional<PairingView> wait_for(std::string const& state) {
        // If the wait runs out, the failure is noted and the test goes on with whatever view there
        // is, possibly none.
        EXPECT_TRUE(test::eventually([&] { return view() && view()->state == state; })) << state;
        return view();
    }
    void start(std::string const& workspace, std::string const& mode = "personal") {
        // This calls pair_start directly, so the address check of the dispatched command does not
        // come first. The test of a refused request needs that to reach the failed view.
        pair_start(app.app, workspace, "Desk", mode);
    }
    fs::path folder_of(FakeWorkspace const& w) const { return app.home / "workspaces" / test::loopback_folder_name(w.address()); }
    // Whether the keyring still keeps a personal pairing's secret for the workspace.
    bool secret_kept(FakeWorkspace const& w) {
        // The configuration is built here from the two members set below instead of being loaded
        // from the folder, so the question can still be asked after the folder has been deleted.
        helper::Config config;
        config.workspace = w.address();
        config.secret_store = "keychain";
        return helper::read_secret(helper::WorkspaceDir{app.home, folder_of(w)}, config).has_value();
    }
    bool opened(std::string const& url) {
        for (auto const& r : app.shell.records("open_url"))
            if (r.detail.value("url", "") == url) return true;
        return false;
    }

    test::CommandApp app;
    // Members are destroyed in reverse order, so this workspace goes before app does. The pairing
    // thread must therefore be joined in TearDown and not left to app's destructor.
    FakeWorkspace ws;
};

TEST_F(Pairing, ViewsFollowTheExchangeUpToApproval) {
    // The first poll fails; its text stays in the views that follow.
    ws.script("GET", "/v1/helpers/pair/pairing-1", Scripted::detail(500, "Try later."));
    start(ws.address());
    auto const waiting = wait_for("waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(pairing_view_value(*waiting).size(), 7u);
    EXPECT_EQ(waiting->code, "CODE-1");
    EXPECT_EQ(waiting->approve_url, ws.address() + "/?integrations=helpers&code=CODE-1");
    EXPECT_EQ(waiting->workspace, ws.address());
    EXPECT_EQ(waiting->id, test::loopback_folder_name(ws.address()));
    EXPECT_EQ(waiting->mode, "personal");
    EXPECT_TRUE(test::eventually([&] { return opened(waiting->approve_url); }));   // opened after the view
    // The waiting view is published before the failed poll adds its text, so the message needs a
    // wait of its own.
    ASSERT_TRUE(test::eventually([&] { return !view()->message.empty(); }));
    auto const failed_poll = view()->message;
    EXPECT_NE(failed_poll.find("Try later."), std::string::npos) << failed_poll;
    EXPECT_EQ(view()->state, "waiting");

    ws.approve_pairing();
    auto const approved = wait_for("approved");
    // A later poll that succeeds does not clear the text of the failed one.
    EXPECT_EQ(approved->message, failed_poll);
    EXPECT_EQ(approved->code, "CODE-1");
    EXPECT_EQ(approved->mode, "personal");
    EXPECT_EQ(app.state.pending_pairing.get(), (helper::WorkspaceDir{app.home, folder_of(ws)}));
    EXPECT_TRUE(fs::is_directory(folder_of(ws) / "actions")) << "the folder the window shows is not there";
}

TEST_F(Pairing, ApprovalSetsUpTheWorkspaceByItsMode) {
    struct Case { char const* asked; char const* given; bool autostart; };
    // Only the exact word "shared" asks for a shared pairing; "Shared" and the empty text ask for
    // a personal one. The mode the workspace gives then decides: the last case asks for personal,
    // is given shared, and so does not turn on autostart.
    Case const cases[] = {{"shared", "shared", false}, {"Shared", "personal", true}, {"", "shared", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.asked);
        FakeWorkspace w;
        w.set_poll_hold(100ms);
        w.set_auto_approve(true, c.given);   // the first poll sees the approval
        test::write_text(app.home / "app.json", R"({"paused":true,"other":1})");
        // The shell's records add up over the cases, so each case compares with the count before
        // it. Over the three cases the count goes from 0 to 0, 1 and 1.
        auto const autostarts = app.shell.records("set_autostart").size();
        start(w.address(), c.asked);
        // pair_start has set the view by the time it returns, so no wait is needed here.
        EXPECT_EQ(view()->mode, std::string(c.asked) == "shared" ? "shared" : "personal");
        auto const approved = wait_for("approved");
        EXPECT_EQ(approved->mode, c.given);
        // Starting the runners is the thread's last step.
        ASSERT_TRUE(test::eventually([&] { return helper::runner_is_active(*app.state.run, folder_of(w)); }));
        // Approval ends a pause but keeps members of the file it has no use for.
        EXPECT_EQ(test::read_text(app.home / "app.json"), R"({"paused":false,"other":1})");
        EXPECT_EQ(app.shell.records("set_autostart").size(), autostarts + (c.autostart ? 1 : 0));
        // The runners are stopped before w goes out of scope at the end of this turn, as they
        // would otherwise go on with a workspace that is gone.
        helper::stop_all_runners(*app.state.run);
        pair_cancel(app.state);   // after approval: the pairing stays
        EXPECT_FALSE(view());
        EXPECT_TRUE(fs::exists(folder_of(w) / "config.json"));
    }
}

TEST_F(Pairing, ARefusedRequestFailsWithTheAddressAsTyped) {
    // An earlier pairing is noted as pending so that the end of the test can show a refused
    // request does not replace it.
    auto const before = helper::WorkspaceDir{app.home, app.home / "workspaces" / "earlier"};
    app.state.pending_pairing.set(before);
    std::string const typed = "  not an address ";
    start(typed, "shared");
    auto const failed = wait_for("failed");
    // The whole view is compared, so code, approval address and folder id must have stayed empty,
    // and the spaces around the typed address must still be there.
    EXPECT_EQ(*failed, (PairingView{.state = "failed", .workspace = typed, .mode = "shared",
                                    .message = helper::normalize_workspace_url(typed).error().text}));
    EXPECT_EQ(app.state.pending_pairing.get(), before);
}

TEST_F(Pairing, WhatIsNotAWorkspaceAddressIsRefusedAndNothingIsKept) {
    auto const before = helper::WorkspaceDir{app.home, app.home / "workspaces" / "earlier"};
    app.state.pending_pairing.set(before);
    // The link is set beforehand so that a refusal which cleared it would be noticed.
    app.state.link.set("https://linked.example");
    // The first address is 1,048,576 characters long. If any of it were kept in the state, the
    // limit of 65,536 bytes on app_state below would be passed.
    std::string const addresses[] = {std::string(1 << 20, 'a'), "https://" + std::string(254, 'a'), "ftp://ws.example",
                                     "javascript:alert(1)", " "};
    for (auto const& address : addresses) {
        // The trace is cut to 40 characters to keep the long address out of a failure's output.
        SCOPED_TRACE(address.substr(0, 40));
        auto const answer = app.call("pair_start", {{"workspace", address}, {"name", "Desk"}, {"mode", "personal"}});
        EXPECT_EQ(test::failure_text(answer), kNotAWorkspaceAddress);
        EXPECT_FALSE(view());
        EXPECT_FALSE(app.state.pairing_job.get());   // no pairing was started
        EXPECT_EQ(app.state.pending_pairing.get(), before);
        EXPECT_EQ(app.state.link.get(), "https://linked.example");
        auto const state = app.call("app_state");
        ASSERT_TRUE(state);
        EXPECT_LT(state->dump().size(), 64u * 1024);
    }
    EXPECT_FALSE(fs::exists(app.home / "workspaces"));

    // A workspace address still starts the pairing.
    auto const started = app.call("pair_start", {{"workspace", ws.address()}, {"name", "Desk"}, {"mode", "personal"}});
    EXPECT_EQ(started, json::Value(nullptr));
    EXPECT_TRUE(wait_for("waiting"));
}

TEST_F(Pairing, AnExpiredCodeLeavesNothingBehind) {
    struct Case { char const* how; bool by_workspace; };
    for (auto const c : {Case{"the workspace", true}, Case{"the deadline", false}}) {
        SCOPED_TRACE(c.how);
        FakeWorkspace w;
        // The deadline is set before the start. Two seconds leave time for the waiting view and
        // the failed poll to be seen before the pairing expires.
        app.state.periods.pairing.give_up = c.by_workspace ? 60s : 2s;
        w.script("GET", "/v1/helpers/pair/pairing-1", Scripted::detail(502, "Bad gateway."));
        start(w.address());
        ASSERT_TRUE(wait_for("waiting"));
        // Folder and secret are there while the code is still valid, so their absence at the end
        // means that expiry removed them.
        EXPECT_TRUE(fs::exists(folder_of(w) / "config.json"));
        EXPECT_TRUE(secret_kept(w));
        // The failed poll must have happened before the code expires, because the expired view is
        // expected to carry its text.
        ASSERT_TRUE(test::eventually([&] { return !view()->message.empty(); }));
        if (c.by_workspace) w.expire_pairing();
        auto const expired = wait_for("expired");
        EXPECT_NE(expired->message.find("Bad gateway."), std::string::npos) << expired->message;
        EXPECT_FALSE(fs::exists(folder_of(w)));
        EXPECT_FALSE(secret_kept(w));
    }
}

TEST_F(Pairing, CancelWhileWaitingForgetsThePairingAndShowsNothingMore) {
    start(ws.address());
    ASSERT_TRUE(wait_for("waiting"));
    app.state.link.set("https://deep.example");
    // Cancelling cleans up before it returns: view, link, pending pairing, job, folder and secret
    // are all checked without a wait.
    pair_cancel(app.state);
    EXPECT_FALSE(view());
    EXPECT_FALSE(app.state.link.get());
    EXPECT_FALSE(app.state.pending_pairing.get());
    EXPECT_FALSE(app.state.pairing_job.get());
    EXPECT_FALSE(fs::exists(folder_of(ws)));
    EXPECT_FALSE(secret_kept(ws));
    ws.approve_pairing();   // too late: the thread ends at its next look without a view
    app.end_runtime();      // which joins the pairing thread: nothing can follow
    // The checks are repeated after the join to show that the thread put nothing back after the
    // late approval.
    EXPECT_FALSE(view());
    EXPECT_FALSE(app.state.pending_pairing.get());
    EXPECT_FALSE(fs::exists(folder_of(ws)));
    EXPECT_FALSE(secret_kept(ws));
    EXPECT_FALSE(helper::runner_is_active(*app.state.run, folder_of(ws)));
    EXPECT_TRUE(app.shell.records("set_autostart").empty());
    pair_cancel(app.state);   // twice: nothing left to do
    EXPECT_FALSE(view());
}

TEST_F(Pairing, CancelWhileTheRequestIsHeldLeavesNoFilesAndOpensNoPage) {
    // The answer is held for a second so that the cancel falls between the request and its reply.
    // The reply then brings a valid code to a pairing that no longer exists.
    ws.script("POST", "/v1/helpers/pair",
              Scripted{.status = 200, .body = R"({"pairing":{"id":"pairing-9","code":"HELD-1"}})", .delay = 1s});
    start(ws.address());
    EXPECT_EQ(view()->state, "starting");
    // Without this wait the cancel could come before the request was sent, and the late reply
    // would not be tested.
    ASSERT_TRUE(ws.wait_for_requests("POST", "/v1/helpers/pair", 1, 60s));
    pair_cancel(app.state);
    app.end_runtime();   // which joins the pairing thread once the held request is answered
    EXPECT_FALSE(view());
    EXPECT_FALSE(app.state.pending_pairing.get());
    EXPECT_FALSE(fs::exists(folder_of(ws)));
    EXPECT_FALSE(secret_kept(ws));
    EXPECT_TRUE(app.shell.records("open_url").empty());
}

TEST_F(Pairing, ASecondStartKeepsTheFirstPairingsFiles) {
    start(ws.address());
    ASSERT_TRUE(wait_for("waiting"));
    FakeWorkspace second;
    start(second.address());
    // The second start has already replaced the first view with its own "starting", so the
    // "waiting" seen here belongs to the second pairing.
    auto const waiting = wait_for("waiting");
    EXPECT_EQ(waiting->workspace, second.address());
    ws.approve_pairing();   // the first thread publishes nothing more, whatever it sees
    EXPECT_EQ(app.state.pending_pairing.get(), (helper::WorkspaceDir{app.home, folder_of(second)}));
    // Starting another pairing leaves the folder of the first in place, unlike a cancel.
    EXPECT_TRUE(fs::exists(folder_of(ws) / "config.json"));
    EXPECT_EQ(view()->workspace, second.address());
    // Cancelling removes only the pairing now pending, which is the second; the first one's
    // configuration must outlast it.
    pair_cancel(app.state);
    EXPECT_FALSE(fs::exists(folder_of(second)));
    EXPECT_TRUE(fs::exists(folder_of(ws) / "config.json"));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
