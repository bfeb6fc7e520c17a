// ctest-label: shell
#include "tray/app/setup.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/actions/folder_jobs.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/real_python.h"
#include "test_support/tray_rig.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The next constant holds this address percent-encoded, so the two must change together: the Links
// tests rely on that link resolving to the workspace paired under this address.
constexpr char kPaired[] = "https://paired.example";
constexpr char kPairedLink[] = "palvenor-helper://pair?workspace=https%3A%2F%2Fpaired.example";

// What the shell was asked since `from`, as "what" or "what detail".
Texts asked(HeadlessShell const& shell, std::size_t from, Texts const& skip = {"autostart_enabled"}) {
    // `from` is a record count taken before the step under test, so the result holds only what
    // that step caused; when nothing was recorded since, the list is empty and compares equal to
    // `{}`.
    Texts out;
    auto const records = shell.records();
    for (auto i = from; i < records.size(); ++i) {
        // Queries of the autostart setting are dropped by default, so the exact list comparisons
        // in the tests don't depend on whether or how often it is asked.
        if (std::find(skip.begin(), skip.end(), records[i].what) != skip.end()) continue;
        // A record without detail gives its bare name, such as `show_main`; one with detail gets
        // its JSON after a space, such as `create_main {"visible":false}`. Expected texts must
        // match that dump character for character.
        out.push_back(records[i].detail.is_null() ? records[i].what : records[i].what + " " + records[i].detail.dump());
    }
    return out;
}

// Gives each test a rig whose home already holds one paired workspace. The pairing is made by
// writing its config and secret files directly, so no workspace server has to run.
class Links : public ::testing::Test {
protected:
    void SetUp() override {
        folder = helper::workspace_dir(rig.t.home, kPaired).dir;
        json::Value config{{"workspace", kPaired}, {"helper_id", "h1"}, {"name", "Test computer"},
                           {"mode", "personal"}, {"secret_store", "file"}};
        test::write_text(folder / "config.json", config.dump());
        test::write_text(folder / "secret", "s1");
        key = folder.filename().string();
    }
    test::TrayRig rig;
    fs::path folder;
    std::string key;
};

// Each case clears the pending link, handles one link and then checks three results together: the
// shell's records, the pending link and the text on standard output.
TEST_F(Links, ALinkShowsTheWindowThenNamesThePairedWorkspaceOrWaits) {
    struct Case {
        char const* link;
        Texts asked;                 // after show_main
        std::optional<std::string> pending;
        char const* logged;          // nullptr: nothing
    };
    // KEY is a placeholder that the loop below swaps for the fixture's folder name before
    // comparing.
    std::string const event = std::string(R"(emit {"event":"helper://workspace","payload":")") + "KEY" + "\"}";
    Case const cases[] = {
        {kPairedLink, {event}, std::nullopt, nullptr},
        {"palvenor-helper://pair?workspace=other.example", {}, "https://other.example", nullptr},
        {"palvenor-helper:pair?workspace=https://third.example/x", {}, "https://third.example", nullptr},
        {"palvenor-helper://open?workspace=x", {}, std::nullopt,
         "Palvenor Helper does not know what palvenor-helper://open?workspace=x asks for"},
        {"https://paired.example", {}, std::nullopt, "https://paired.example is not a Palvenor Helper link"},
        {"palvenor-helper://pair", {}, std::nullopt, "palvenor-helper://pair names no workspace"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        // Without emptying it first, the address left by the previous case would still be pending,
        // and the cases that expect none would fail.
        rig.t.state.link.take();
        auto const from = rig.t.shell.records().size();
        testing::internal::CaptureStdout();
        handle_deep_link(rig.t.app, c.link);
        auto const out = testing::internal::GetCapturedStdout();
        // The window is shown first for every link here, including those that are then refused
        // with a logged message.
        Texts expected{"show_main"};
        for (auto text : c.asked) {
            if (auto at = text.find("KEY"); at != std::string::npos) text.replace(at, 3, key);
            expected.push_back(text);
        }
        EXPECT_EQ(asked(rig.t.shell, from), expected);
        EXPECT_EQ(rig.t.state.link.get(), c.pending);
        // A link that is understood must log nothing at all, so the output is compared with the
        // empty text rather than merely searched.
        if (c.logged)
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    // Unpaired links: the last one wins; a paired one leaves the pending link alone.
    handle_deep_link(rig.t.app, "palvenor-helper://pair?workspace=one.example");
    handle_deep_link(rig.t.app, "palvenor-helper://pair?workspace=two.example");
    handle_deep_link(rig.t.app, kPairedLink);
    EXPECT_EQ(rig.t.state.link.get(), "https://two.example");
}

TEST_F(Links, ALaterStartHandsOverItsLinkOrShowsTheWindow) {
    struct Case {
        Texts argv;
        Texts asked;
        std::optional<std::string> pending;
    };
    std::string const event = std::string(R"(emit {"event":"helper://workspace","payload":")") + key + "\"}";
    // A hand-over without a link still shows the window, and `--hidden` makes no difference to a
    // later start. The link cases go through the same handling as above: a paired one emits the
    // event, an unpaired one becomes pending.
    Case const cases[] = {
        {{"/usr/bin/palvenor-helper"}, {"show_main"}, std::nullopt},
        {{"/usr/bin/palvenor-helper", "--hidden"}, {"show_main"}, std::nullopt},
        {{"/usr/bin/palvenor-helper", kPairedLink}, {"show_main", event}, std::nullopt},
        {{"/usr/bin/palvenor-helper", "palvenor-helper://pair?workspace=new.example"}, {"show_main"}, "https://new.example"},
        // Not a hand-over (three words), yet a link is there: the window is left alone.
        {{"/usr/bin/palvenor-helper", kPairedLink, "status"}, {}, std::nullopt},
        // The scheme in capitals is still ours for the hand-over, but no link by the exact test.
        {{"/usr/bin/palvenor-helper", "PALVENOR-HELPER://pair?workspace=caps.example"},
         {"show_main", "show_main"}, "https://caps.example"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        // Cases share one app, so the pending link of an earlier case has to be removed before the
        // next.
        rig.t.state.link.take();
        auto const from = rig.t.shell.records().size();
        on_second_instance(rig.t.app, c.argv, "/somewhere");
        EXPECT_EQ(asked(rig.t.shell, from), c.asked);
        EXPECT_EQ(rig.t.state.link.get(), c.pending);
    }
}

// Three separate rigs cover a set-up that succeeds despite a failed link claim, one that stops at
// the window and one that stops at the tray.
TEST(SetUp, MakesTheWindowAndTrayThenClaimsLinksHandlesItsOwnAndStartsTheRunners) {
    test::TrayRig rig;
    // Failing to claim the scheme is not fatal: the set-up is still expected to succeed and only
    // log the reason.
    rig.t.shell.fail("claim_link_scheme", "xdg-mime is not installed");
    testing::internal::CaptureStdout();
    auto const ready = setup_app(rig.t.app, false, {"/usr/bin/palvenor-helper", "palvenor-helper://pair?workspace=a.example"});
    auto const out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready) << ready.error().text;
    // The window is made hidden, as the `false` argument asks; the later `show_main` comes from
    // the link among the start's words, which is handled after the claim.
    Texts const expected{R"(create_main {"visible":false})", "create_tray", "claim_link_scheme", "show_main"};
    auto got = asked(rig.t.shell, 0);
    for (auto& g : got)
        if (g.starts_with("create_tray")) g = "create_tray";
    EXPECT_EQ(got, expected);
    EXPECT_NE(out.find("Could not claim palvenor-helper:// links: xdg-mime is not installed"), std::string::npos) << out;
    EXPECT_EQ(rig.t.state.link.get(), "https://a.example");
    EXPECT_TRUE(helper::folder_picker_registered());

    // A window that cannot be made ends the set-up before the tray.
    test::TrayRig failing;
    failing.t.shell.fail("create_main", "no display");
    auto const refused = setup_app(failing.t.app, true, {"/usr/bin/palvenor-helper"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no display");
    EXPECT_TRUE(failing.t.shell.records("create_tray").empty());

    // A tray that cannot be made ends it after the runners started: they are told to stop.
    test::TrayRig no_tray;
    // A pairing is needed for this case, since without one no runner would start and there would
    // be no stop flag to check.
    auto const folder = test::write_pairing(no_tray.t.home, "http://127.0.0.1:9", "h1", "s1");
    no_tray.t.shell.fail("create_tray", "no tray here");
    auto const untrayed = setup_app(no_tray.t.app, true, {"/usr/bin/palvenor-helper"});
    ASSERT_FALSE(untrayed);
    EXPECT_EQ(untrayed.error().text, "no tray here");
    // The runner map is shared state guarded by this lock, so it is held while the entry is read.
    std::lock_guard lock(no_tray.t.state.run->runners_lock);
    ASSERT_EQ(no_tray.t.state.run->runners.size(), 1u);
    // Runners are keyed by their workspace folder. The entry stays in the map after the failure,
    // with its stop flag set.
    EXPECT_TRUE(no_tray.t.state.run->runners.at(folder).stop->load());
}

// The app started after a helper was killed while it served the workspace (with a job's action
// running): that helper's status is still live, however long it waits (it was written in the future),
// but the workspace's runner lock is free. From the set-up on, the page and the tray show the workspace
// starting and then online as this app, never as not running nor in the killed helper's status; and
// the job the killed helper left is finished once.
TEST(SetUp, AfterAHelperWasKilledThePageShowsOnlyWhatThisAppDoes) {
    fakes::FakeWorkspace ws;
    ws.set_poll_hold(200ms);
    test::TrayRig rig;
    auto const agent_home = rig.t.tmp.path() / "agent-host";
    fs::create_directories(agent_home);
    ::setenv("PALVENOR_AGENT_HOST_HOME", agent_home.c_str(), 1);
    auto const folder = test::write_pairing(rig.t.home, ws.address(), ws.add_helper("kill-secret"), "kill-secret");
    ASSERT_TRUE(helper::save_computer(rig.t.home, helper::Computer{.python = {test::real_python()}}));
    // The action reports progress before it sleeps, which tells the test that the job is really
    // running; the long sleep keeps it unfinished until the kill.
    test::write_text(folder / "actions" / "wait.py", "import time\n"
                                                      "from palvenor import action\n"
                                                      "@action\n"
                                                      "def work(run):\n"
                                                      "    run.progress(0, 'working')\n"
                                                      "    time.sleep(60)\n");
    ws.add_job({{"id", "left-1"}, {"title", "Wait"}, {"action", "work"}, {"inputs", json::Value::object()}});

    platform::ProcessOptions killed_run;
    killed_run.argv = {test::helper_program().string(), "run"};
    // The child gets the rig's own home and the same agent folder as this process, so both serve
    // the same pairing.
    killed_run.env = test::HelperEnv{.home = rig.t.home, .extra = {{"PALVENOR_AGENT_HOST_HOME", agent_home.string()}}}.entries();
    killed_run.out = platform::Stdio::Null;
    killed_run.err = platform::Stdio::Null;
    auto killed = platform::spawn(killed_run);
    ASSERT_TRUE(killed) << killed.error().text;
    ASSERT_TRUE(test::eventually([&] { return !ws.job_progress("left-1").empty(); }, 120s));
    // SIGKILL cannot be caught, so the helper has no chance to write a stopped status or finish
    // its job.
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    ASSERT_TRUE(killed->wait_for(60s));
    auto left = helper::read_status(folder);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->pid, static_cast<std::uint32_t>(killed->pid()));
    // An hour ahead is far beyond the waits below, so the old status cannot go stale during the
    // test and hide a wrong reading of it.
    left->updated = helper::unix_now() + 3600;
    ASSERT_TRUE(helper::write_status(folder, *left));

    ASSERT_TRUE(setup_app(rig.t.app, true, {"/usr/bin/palvenor-helper"}));
    auto const ours = static_cast<std::uint32_t>(::getpid());
    // Asks for the state through the shell's call as the page does. Exactly one new answer must
    // have arrived by the time the call returns, so the last one belongs to this call.
    auto page_status = [&] {
        auto const from = rig.t.shell.records("answer").size();
        rig.t.shell.call(rig.t.app, "app_state");
        auto const answers = rig.t.shell.records("answer");
        EXPECT_EQ(answers.size(), from + 1);
        return answers.back().detail["ok"]["workspaces"][0]["status"];
    };
    Texts shown;   // each state the page showed, once each time it changed
    for (auto const until = std::chrono::steady_clock::now() + 60s;;) {
        auto const tooltip = rig.t.shell.tray_tooltip();
        auto const status = page_status();
        auto const file = helper::read_status(folder);
        auto const state = status["state"].get<std::string>();
        // Repeats are folded: starting, starting, online is kept as starting, online.
        if (shown.empty() || shown.back() != state) shown.push_back(state);
        EXPECT_TRUE(status["live"].get<bool>()) << status.dump();
        // The pid may be absent, but one that is present must be this process's and not the killed
        // helper's.
        if (status.contains("pid")) EXPECT_EQ(status["pid"], ours) << status.dump();
        // The tooltip was read first: online there means this app's status was online by then.
        EXPECT_TRUE(tooltip == "Palvenor Helper: Starting" || tooltip == "Palvenor Helper: Online as Test computer") << tooltip;
        if (tooltip != "Palvenor Helper: Starting") EXPECT_TRUE(file && file->pid == ours && file->state == "online");
        // Stopping at the first failure keeps the same message from repeating every 20 ms until
        // the deadline.
        if (state == "online" || std::chrono::steady_clock::now() >= until || HasFailure()) break;
        std::this_thread::sleep_for(20ms);
    }
    // If the loop ran out of time, the last state is still something else and fails here.
    EXPECT_EQ(shown.back(), "online") << testing::PrintToString(shown);
    for (auto const& state : shown) EXPECT_TRUE(state == "starting" || state == "online") << testing::PrintToString(shown);

    ASSERT_TRUE(test::eventually([&] { return ws.job_finish("left-1").has_value(); }, 60s));
    EXPECT_EQ(ws.job_finish("left-1"),
              (json::Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}}));
    // A failed finish sent by both the runner and a later clean-up would give 2 here.
    EXPECT_EQ(ws.finish_count("left-1"), 1u);
    ::unsetenv("PALVENOR_AGENT_HOST_HOME");
}

TEST(SetUp, TheFolderPickerShowsTheWindowAndAsksWithItsTitle) {
    test::TrayRig rig;
    // The window is made hidden beforehand, because the dialog is expected to have a parent.
    ASSERT_TRUE(rig.t.shell.create_main(false));
    struct Case {
        char const* start;
        DialogPick pick;
        std::optional<std::string> answer;
    };
    Case const cases[] = {
        {"/home/someone/code", "/home/someone/code/app", "/home/someone/code/app"},
        {"", std::nullopt, std::nullopt},
        {"/tmp", std::string("/tmp/bad-\xff"), "/tmp/bad-\xEF\xBF\xBD"},
        {"/tmp", "file:///tmp/a%20b", "/tmp/a b"},
        {"/tmp", "file://localhost/srv/work", "/srv/work"},
        {"/tmp", "file://server/share/work", std::nullopt},
        {"/tmp", "https://example.com/work", std::nullopt},
        {"/tmp", "smb://server/share/work", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pick.value_or("(cancelled)"));
        rig.t.shell.answer_dialogs(c.pick);
        auto const from = rig.t.shell.records().size();
        EXPECT_EQ(folder_picker(rig.t.app, c.start), c.answer);
        // The start folder is passed on unchanged, even when empty, and the request is the same
        // whatever the user then picks.
        json::Value const dialog{{"title", "Choose a working folder"}, {"start", c.start}, {"parent", true}};
        EXPECT_EQ(asked(rig.t.shell, from), (Texts{"show_main", "pick_folder " + dialog.dump()}));
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
