// ctest-label: tray
#include "tray/serve/dispatch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/link/runner_set.h"
#include "test_support/files.h"
#include "test_support/tray_commands.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

// The bodies a test ran, with the arguments each was given.
struct Ran {
    // Held by both `add` and `all`, so a body may record on one thread while the test reads on
    // another.
    std::mutex lock;
    std::vector<std::pair<std::string, json::Value>> calls;
    void add(std::string_view name, PageArgs const& args) {
        std::lock_guard held(lock);
        calls.emplace_back(std::string(name), json::Value(args.values));
    }
    // Answers a copy made under the lock, so the test can compare it while later bodies go on
    // recording.
    std::vector<std::pair<std::string, json::Value>> all() {
        std::lock_guard held(lock);
        return calls;
    }
};

// `ran` and `args` are taken by value because the coroutine's frame then owns them: the task may
// outlive the call that made it, and references would be left dangling.
Task<PageAnswer> recorded_async(std::shared_ptr<Ran> ran, std::string_view name, PageArgs args) {
    ran->add(name, args);
    co_return json::Value(nullptr);
}

// The program's table with every body replaced by one that records its arguments and answers null.
std::vector<PageCommand> recording_table(std::shared_ptr<Ran> const& ran) {
    // `table` is this function's own copy, so replacing bodies here leaves the program's table as
    // it is for the other tests.
    auto table = page_commands();
    for (auto& c : table) {
        auto const name = c.name;
        // Only the side that was set is replaced, so a sync command stays sync and an async one
        // stays async, and the dispatcher takes the same path for each name as with the real
        // bodies.
        if (c.sync)
            c.sync = [ran, name](App&, PageArgs const& a) -> PageAnswer {
                ran->add(name, a);
                return json::Value(nullptr);
            };
        else
            c.async = [ran, name](App&, PageArgs a) { return recorded_async(ran, name, std::move(a)); };
    }
    return table;
}

// `name` must be one of the table's commands, as the found place is dereferenced directly. The
// reference points into `table`, so a body assigned through it is the one a later dispatch through
// that table runs.
PageCommand& command_named(std::vector<PageCommand>& table, std::string_view name) {
    return *std::find_if(table.begin(), table.end(), [&](PageCommand const& c) { return c.name == name; });
}

// Drives page commands in two ways. `answer_of` hands a call straight to `command_dispatch` with a
// table the test may have changed; `served` goes in through the shell, so the access check and the
// program's own table take part. Both read the answer from what the headless shell recorded.
class Dispatch : public ::testing::Test {
protected:
    // Dispatches through `table` and waits for the answer.
    json::Value answer_of(std::vector<PageCommand> const& table, std::string name, json::Value args) {
        // Counted before the call, so the wait below ends on a new answer and not on one left by
        // an earlier call. The last record is this call's answer only while no other pending call
        // can be answered in the meantime.
        auto const before = app.shell.records("answer").size();
        auto call = app.shell.recorded(PageCall{.name = std::move(name), .args = std::move(args)});
        // True means the table holds the name and the call was taken; the answer itself may come
        // later, hence the wait.
        EXPECT_TRUE(command_dispatch(app.app, call, table));
        EXPECT_TRUE(app.shell.wait_for([&](HeadlessShell const& s) { return s.records("answer").size() > before; }));
        return app.shell.records("answer").back().detail;
    }
    json::Value served(std::string name, json::Value args = json::Value::object()) {
        auto const before = app.shell.records("answer").size();
        app.shell.call(app.app, std::move(name), std::move(args));
        EXPECT_TRUE(app.shell.wait_for([&](HeadlessShell const& s) { return s.records("answer").size() > before; }));
        return app.shell.records("answer").back().detail;
    }
    // A failed call is recorded with `err` and a successful one with `ok`. The tests compare the
    // whole object, so a wrong command name or a stray key fails them too.
    static json::Value failure(std::string_view command, std::string_view text) {
        return json::Value{{"command", command}, {"err", text}};
    }
    static json::Value ok(std::string_view command, json::Value value) {
        return json::Value{{"command", command}, {"ok", std::move(value)}};
    }

    test::TrayApp app;
};

TEST_F(Dispatch, ReadsEachArgumentByKeyAndKindBeforeTheBodyRuns) {
    auto ran = std::make_shared<Ran>();
    auto const table = recording_table(ran);
    struct Case {
        char const* command;
        json::Value args;
        json::Value body_args;   // null: the body must not run
        char const* failure;     // nullptr: answered null
    };
    // Arguments reach the body by position, in the order the command declares them. An optional
    // one that is absent or null arrives as null, keys the command does not know are dropped, and
    // a list fails on an element of the wrong kind. With two bad arguments the first declared is
    // reported: `workspace` null and `name` 3 give the text about `workspace`.
    Case const cases[] = {
        {"pair_start", json::Value::object(), nullptr,
         "invalid args `workspace` for command `pair_start`: command pair_start missing required key workspace"},
        {"pair_start", {{"workspace", "https://a.example"}, {"name", 3}}, nullptr,
         "invalid args `name` for command `pair_start`: invalid type: integer `3`, expected a string"},
        {"pair_start", {{"workspace", nullptr}, {"name", 3}}, nullptr,
         "invalid args `workspace` for command `pair_start`: invalid type: null, expected a string"},
        {"set_paused", {{"paused", "true"}}, nullptr,
         "invalid args `paused` for command `set_paused`: invalid type: string \"true\", expected a boolean"},
        {"set_paused", {{"paused", true}}, json::Value::array({true}), nullptr},
        {"reveal", {{"what", "log"}}, json::Value::array({"log", nullptr}), nullptr},
        {"reveal", {{"what", "log"}, {"workspace", nullptr}}, json::Value::array({"log", nullptr}), nullptr},
        {"reveal", {{"what", "actions"}, {"workspace", "w1"}}, json::Value::array({"actions", "w1"}), nullptr},
        {"reveal", {{"what", "log"}, {"workspace", 7}}, nullptr,
         "invalid args `workspace` for command `reveal`: invalid type: integer `7`, expected a string"},
        {"app_hide", {{"path", "/x"}, {"app", 1}, {"state", {{"home", "/"}}}}, json::Value::array({"/x"}), nullptr},
        {"app_icons", {{"hashes", {"a", 1}}}, nullptr,
         "invalid args `hashes` for command `app_icons`: invalid type: integer `1`, expected a string"},
        {"app_icons", {{"hashes", json::Value::array()}}, json::Value::array({json::Value::array()}), nullptr},
        // An async command's task reads its arguments the same way.
        {"helper_rename", {{"workspace", "w1"}}, nullptr,
         "invalid args `name` for command `helper_rename`: command helper_rename missing required key name"},
        {"helper_rename", {{"workspace", "w1"}, {"name", "Desk"}}, json::Value::array({"w1", "Desk"}), nullptr},
        {"agent_sessions", {{"anything", 1}}, json::Value::array(), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        // `ran` gathers calls over all cases, so each case measures its own growth: none when the
        // arguments are refused, exactly one otherwise.
        auto const before = ran->all().size();
        auto const answer = answer_of(table, c.command, c.args);
        if (c.failure)
            EXPECT_EQ(answer, failure(c.command, c.failure));
        else
            EXPECT_EQ(answer, ok(c.command, nullptr));
        auto const calls = ran->all();
        // Null and an empty array mean different things here: `agent_sessions` takes no arguments,
        // so its `[]` says the body ran with none, while null says it did not run.
        if (c.body_args.is_null()) {
            EXPECT_EQ(calls.size(), before);
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), std::make_pair(std::string(c.command), c.body_args));
        }
    }
    // A name matches exactly or not at all: the call is left to the shell.
    for (auto const* name : {"App_state", "app_state ", "appstate"}) {
        auto call = app.shell.recorded(PageCall{.name = name});
        EXPECT_FALSE(command_dispatch(app.app, call, table));
    }
    EXPECT_TRUE(app.shell.records("answer_again").empty());
}

TEST_F(Dispatch, ServesTheProgramsCommandsBehindTheAccessCheck) {
    EXPECT_EQ(served("app_hide", {{"path", "   "}}), failure("app_hide", "Say which app to remove."));
    // The path is trimmed before it is stored, as the file read below shows; the blank path above
    // trims to nothing and is refused.
    EXPECT_EQ(served("app_hide", {{"path", " /opt/tool/bin/tool "}}), ok("app_hide", nullptr));
    auto const computer = json::parse_or_discarded(test::read_text(app.home / "config.json"));
    EXPECT_EQ(computer["hidden_apps"], json::Value::array({"/opt/tool/bin/tool"}));

    // A name the page may not use and a name that does not exist get the same refusal.
    EXPECT_EQ(served("window.hide"), failure("window.hide", "Command window.hide not allowed by ACL"));
    EXPECT_EQ(served("app_stat"), failure("app_stat", "Command app_stat not allowed by ACL"));
    auto const before = app.shell.records("answer").size();
    // A known command is refused by where it comes from: a window label that differs from `main`
    // only in case, then a page from a remote address.
    app.shell.call(app.app, PageCall{.name = "app_state", .window = "Main"});
    app.shell.call(app.app, PageCall{.name = "app_state", .remote = "https://acme.palvenor.app/"});
    ASSERT_TRUE(app.shell.wait_for([&](HeadlessShell const& s) { return s.records("answer").size() == before + 2; }));
    // The earlier answers of this test are in the records too, so they are skipped by name.
    // `app_state` was called only in the two refused ways, so each of its answers must be the
    // refusal.
    for (auto const& r : app.shell.records("answer")) {
        if (r.detail["command"] != "app_state") continue;
        EXPECT_EQ(r.detail, failure("app_state", "Command app_state not allowed by ACL"));
    }

    EXPECT_TRUE(app.shell.records("answer_again").empty());
}

// The dialog blocks its thread until it is answered, so it runs through `run_blocking` and the
// coroutine is suspended meanwhile. No choice becomes null.
Task<PageAnswer> pick_on_pool(App& app) {
    auto picked = co_await run_blocking(app.runtime, [&app] { return app.shell.pick_file("Pick a program", "/"); });
    co_return json::Value(picked ? json::Value(*picked) : json::Value(nullptr));
}

TEST_F(Dispatch, AsyncCallsRunSideBySideAndSyncCallsAreNotHeldUp) {
    auto table = page_commands();
    command_named(table, "helper_rename").async = [](App& app, PageArgs) { return pick_on_pool(app); };
    // Held dialogs stay open until released. Were the calls run one after the other, the second
    // dialog would never open and the wait for two would fail.
    app.shell.hold_dialogs();
    app.shell.answer_dialogs("/usr/bin/blender");
    for (int i = 0; i < 2; ++i) {
        auto call = app.shell.recorded(PageCall{.name = "helper_rename", .args = {{"workspace", "w"}, {"name", "n"}}});
        ASSERT_TRUE(command_dispatch(app.app, call, table));
    }
    ASSERT_TRUE(app.shell.wait_for([](HeadlessShell const& s) { return s.open_dialogs() == 2; }));

    // Both wait in their dialogs; a sync command is answered meanwhile.
    EXPECT_EQ(answer_of(table, "app_hide", {{"path", ""}}), failure("app_hide", "Say which app to remove."));
    // The one answer is the sync command's, so both dialogs are still unanswered at this point.
    EXPECT_EQ(app.shell.records("answer").size(), 1u);

    app.shell.release_dialogs();
    ASSERT_TRUE(app.shell.wait_for([](HeadlessShell const& s) { return s.records("answer").size() == 3; }));
    auto const answers = app.shell.records("answer");
    // Index 0 is the sync answer from before the release. Both renames give the same answer, so
    // the order in which they finish does not matter.
    EXPECT_EQ(answers[1].detail, ok("helper_rename", "/usr/bin/blender"));
    EXPECT_EQ(answers[2].detail, ok("helper_rename", "/usr/bin/blender"));
}

Task<PageAnswer> link_with_progress(App& app) {
    app.shell.emit("agents://link", json::Value{{"tool", "codex"}, {"stage", "checking_auth"}, {"detail", nullptr}});
    co_return json::Value(nullptr);
}

TEST_F(Dispatch, AnEventSentBeforeItsCallsAnswerComesFirst) {
    auto table = page_commands();
    command_named(table, "tool_link").async = [](App& app, PageArgs) { return link_with_progress(app); };
    EXPECT_EQ(answer_of(table, "tool_link", {{"tool", "codex"}}), ok("tool_link", nullptr));
    // Read without a name, the records hold every kind in the order they came, which is what lets
    // the event's place before the answer be checked.
    auto const records = app.shell.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].what, "emit");
    EXPECT_EQ(records[0].detail["event"], "agents://link");
    EXPECT_EQ(records[1].what, "answer");
}

// The exception leaves the blocking work and comes out at the `co_await`, so the null below is not
// what gets answered.
Task<PageAnswer> fail_on_pool(App& app) {
    co_await run_blocking(app.runtime, []() -> int { throw std::runtime_error("the disk went away"); });
    co_return json::Value(nullptr);
}

TEST_F(Dispatch, WorkThatThrowsIsAnsweredAsStopped) {
    auto table = page_commands();
    command_named(table, "app_hide").sync = [](App&, PageArgs const&) -> PageAnswer {
        throw std::runtime_error("the disk went away");
    };
    for (auto const* name : {"unpair", "agents_tools", "app_pick"})
        command_named(table, name).async = [](App& app, PageArgs) { return fail_on_pool(app); };
    EXPECT_EQ(answer_of(table, "app_hide", {{"path", "/x"}}),
              failure("app_hide", "The background work stopped: the disk went away"));
    EXPECT_EQ(answer_of(table, "unpair", {{"workspace", "w"}}),
              failure("unpair", "The background work stopped: the disk went away"));
    // These two commands do not report the stop: the tool list comes back empty and the picker
    // answers null, as when nothing was picked.
    EXPECT_EQ(answer_of(table, "agents_tools", {}), ok("agents_tools", json::Value::array()));
    EXPECT_EQ(answer_of(table, "app_pick", {}), ok("app_pick", nullptr));
}

TEST_F(Dispatch, ClosingTheWindowHidesItEveryTime) {
    ASSERT_TRUE(app.shell.main_visible());
    hide_on_close(app.app, "main");
    hide_on_close(app.app, "main");
    EXPECT_FALSE(app.shell.main_visible());
    // The second close asked the shell to hide again although the window was already hidden.
    EXPECT_EQ(app.shell.records("hide_main").size(), 2u);
    app.shell.fail("hide_main", "the window is gone");
    hide_on_close(app.app, "main");   // a failure to hide changes nothing
    EXPECT_EQ(app.shell.records("hide_main").size(), 3u);
    EXPECT_TRUE(app.shell.records("exit").empty());
}

TEST_F(Dispatch, StartAtLoginHideAndTheUpdateHooksAnswerAsTheirFacilities) {
    EXPECT_EQ(served("set_autostart", {{"on", true}}), ok("set_autostart", nullptr));
    EXPECT_EQ(app.shell.autostart_enabled(), true);
    EXPECT_EQ(served("set_autostart", {{"on", false}}), ok("set_autostart", nullptr));
    app.shell.fail("set_autostart", "Permission denied");
    EXPECT_EQ(served("set_autostart", {{"on", true}}), failure("set_autostart", "Permission denied"));
    app.shell.fail("set_autostart", "");
    EXPECT_EQ(app.shell.autostart_enabled(), false);   // a failed switch left it as it was
    // Start at login is kept by the shell's facility; no switch, whether it worked or failed,
    // writes the app's settings file.
    EXPECT_FALSE(std::filesystem::exists(app.home / "app.json"));

    // Hidden however often, and a hide that fails is still answered null.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(served("hide_window"), ok("hide_window", nullptr));
    EXPECT_FALSE(app.shell.main_visible());
    app.shell.fail("hide_main", "the window is gone");
    EXPECT_EQ(served("hide_window"), ok("hide_window", nullptr));
    // Two hides that worked and one that failed: the failed attempt is recorded as well.
    EXPECT_EQ(app.shell.records("hide_main").size(), 3u);

    // Without the app's hooks the update commands do nothing; with them, each runs its own.
    EXPECT_EQ(served("update_check"), ok("update_check", nullptr));
    EXPECT_EQ(served("update_restart"), ok("update_restart", nullptr));
    std::vector<std::string> ran;
    // The hooks are set after the first calls and still take effect, so they are looked up at each
    // call.
    app.app.hooks = AppHooks{.update_check = [&](App&) { ran.push_back("check"); },
                             .update_restart = [&](App&) { ran.push_back("restart"); }};
    EXPECT_EQ(served("update_check"), ok("update_check", nullptr));
    EXPECT_EQ(served("update_restart"), ok("update_restart", nullptr));
    EXPECT_EQ(ran, (std::vector<std::string>{"check", "restart"}));
}

// Runs `set_paused` with real runners against a fake workspace, to check both what `app.json`
// holds and whether the paired computer's runner is active.
class SetPaused : public ::testing::Test {
protected:
    void SetUp() override {
        ws.set_poll_hold(100ms);
        // The workspace and the pairing on disk must hold the same secret. `folder` is the key by
        // which `active` asks for this pairing's runner.
        folder = test::write_pairing(app.home, ws.address(), ws.add_helper("pause-secret"), "pause-secret");
    }
    bool active() { return helper::runner_is_active(*app.state.run, folder); }
    // Stopping is asked for first and the end is waited for, so the next case does not start while
    // an old runner is still on its way out.
    void stop_runners() {
        helper::stop_all_runners(*app.state.run);
        ASSERT_TRUE(test::eventually([&] { return app.runners_ended(); }));
    }

    // Declared before `app` and so destroyed after it: the workspace is still there while the app
    // and its runners go down.
    fakes::FakeWorkspace ws;
    test::CommandApp app;
    std::filesystem::path folder;
};

TEST_F(SetPaused, WritesTheFileThenStopsOrStartsTheRunners) {
    struct Case {
        char const* before;   // app.json, or nullptr
        bool paused;
        char const* after;
        bool running;
    };
    // Other settings survive. A missing `paused` is added at the end and an existing one changes
    // in place, so `paused` stays ahead of `theme` in the third case. A leading byte order mark is
    // accepted and is gone after the write.
    Case const cases[] = {
        {nullptr, true, R"({"paused":true})", false},
        {R"({"theme":"dark"})", true, R"({"theme":"dark","paused":true})", false},
        {R"({"paused":true,"theme":"dark"})", false, R"({"paused":false,"theme":"dark"})", true},
        {"\xEF\xBB\xBF{\"paused\":true}", false, R"({"paused":false})", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        stop_runners();
        std::filesystem::remove(app.home / "app.json");
        if (c.before) test::write_text(app.home / "app.json", c.before);
        // Each case starts from the opposite of what it expects: runners up before a pause, none
        // before a resume. Otherwise a call that did nothing would pass.
        if (c.paused) helper::start_runners(*app.state.run);
        ASSERT_EQ(active(), c.paused);
        EXPECT_EQ(app.call("set_paused", {{"paused", c.paused}}), json::Value(nullptr));
        EXPECT_EQ(test::read_text(app.home / "app.json"), c.after);
        // Checked without a wait: the runner's state must already have changed when the call is
        // answered.
        EXPECT_EQ(active(), c.running);
    }
    // Runners already running are left alone.
    ASSERT_TRUE(active());
    EXPECT_EQ(app.call("set_paused", {{"paused", false}}), json::Value(nullptr));
    EXPECT_TRUE(active());
}

TEST_F(SetPaused, AFileThatCannotBeWrittenFailsTheCallAndLeavesTheRunnersAsTheyWere) {
    std::filesystem::create_directories(app.home / "app.json" / "in-the-way");   // no file can replace it
    // Saving directly gives the error text that the command must pass on unchanged, for a pause
    // and for a resume.
    auto const why = save_paused(app.state, true);
    ASSERT_FALSE(why);
    for (bool const paused : {true, false}) {
        SCOPED_TRACE(paused);
        stop_runners();
        // Again set so that a call that went through would flip the state: with `paused` true the
        // runner is up, and it must still be up after the failed call. This holds because the file
        // is written before the runners are touched.
        if (paused) helper::start_runners(*app.state.run);
        EXPECT_EQ(test::failure_text(app.call("set_paused", {{"paused", paused}})), why.error().text);
        EXPECT_EQ(active(), paused);
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
