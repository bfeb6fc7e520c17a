// ctest-label: actions
// The Python side through real python3: the package written into a home, reading an actions folder,
// and running actions with progress, logs, answers, failures and cancellation.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "helper/src/actions/action_env.h"
#include "helper/src/home/log.h"
#include "helper/src/actions/python_package.h"
#include "helper/src/actions/scripts.h"
#include "platform/files.h"
#include "platform/process.h"
#include <fmt/format.h>
#include "test_support/real_python.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One call of the report callback, stamped on arrival so that a test can check how far apart two
// reports came.
struct Progress {
    std::optional<double> fraction;
    std::string message;
    std::chrono::steady_clock::time_point at;
};

// Each test gets its own temporary home with the package installed and an empty actions folder.
// Tests write Python files there, adjust setup or timings, then call scan() or run(). As run() may
// be called from several threads at once, the mutex guards both the cached scan and the collected
// reports.
class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        forget_log();   // the actions' lines on standard output, however an earlier test opened the log
        auto python = install_python_package(home.path());
        ASSERT_TRUE(python) << python.error().text;
        setup.actions_folder = home.path() / "actions";
        setup.package_folder = *python;
        setup.python = {test::real_python()};
        fs::create_directories(setup.actions_folder);
    }

    // Built from the current setup on each call, so a change a test makes to setup is picked up by
    // the next scan or run.
    EnvMap env() const { return manifest_env(setup, {}); }

    // Reads the folder anew each time and leaves cached alone. Tests of the manifest call this
    // directly, while run() keeps its first result.
    ActionScan scan() { return read_manifest(setup, env(), timings); }

    // Runs an action of the folder; the folder is read once per test.
    std::expected<json::Value, Error> run(std::string const& action, json::Value job = json::Value::object(),
                                          std::shared_ptr<std::atomic<bool>> stop = nullptr, std::string const& token = "") {
        {
            // The first caller scans while holding the lock, so threads starting together wait and
            // share one result. The block ends before the action runs because the report callback
            // takes the same mutex, which is not recursive and would deadlock. Files written after
            // the first run() are not seen.
            std::lock_guard lock(mutex);
            if (!cached) cached = scan();
        }
        // The job is a by-value copy, so this sets or replaces its action without touching the
        // caller's object.
        job["action"] = action;
        return run_python_action(setup, *cached, job, env(),
                                 [&](std::optional<double> f, std::string const& m) {
                                     // Actions running side by side report from different threads,
                                     // and tests poll the vector while an action is still going.
                                     std::lock_guard lock(mutex);
                                     reports.push_back({f, m, std::chrono::steady_clock::now()});
                                     // Returning false from the callback cancels the action, which
                                     // is how the cancellation test stops one without the stop
                                     // flag.
                                     return answer;
                                 },
                                 stop, token, timings);
    }

    test::TempDir home;
    ActionsSetup setup;
    ScriptTimings timings;   // the runner's periods, shortened by a test
    std::vector<Progress> reports;
    // Read by the callback under the mutex but set by a test without it, so a test must set it
    // before it starts the thread that runs the action.
    bool answer = true;
    std::mutex mutex;
    std::optional<ActionScan> cached;
};

// SetUp has already installed the package once, so the call in this test is the second install
// over existing files.
TEST_F(Scripts, ThePackageIsWrittenOnceAndLeftAloneWhenUnchanged) {
    auto const folder = home.path() / "python" / "palvenor";
    for (auto const& [name, text] : python_package_files()) EXPECT_EQ(test::read_text(folder / std::string(name)), text) << name;
    auto const before = fs::last_write_time(folder / "actions.py");
    test::write_file(folder / "client.py", "changed");
    // A file that is not part of the package. The reinstall must leave it in place, as it only
    // deals with the files it knows.
    test::write_file(folder / "old.py", "left by an earlier version");
    // Lets the clock move on, so that rewriting actions.py would give it a visibly different time
    // and fail the comparison below.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(install_python_package(home.path()));
    EXPECT_EQ(fs::last_write_time(folder / "actions.py"), before);
    EXPECT_NE(test::read_text(folder / "client.py"), "changed");
    EXPECT_TRUE(fs::exists(folder / "old.py"));
    // No temporary file may stay behind in the folder, neither from the first install nor from the
    // one that restored client.py.
    for (auto const& entry : fs::directory_iterator(folder)) EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

// One folder holds good, broken and ignored files together, which shows that a broken file costs
// only its own actions. The name prefixes a_ to f_ fix the order: a_render.py claims publish
// first, so the later b_dup.py is the one reported as a duplicate.
TEST_F(Scripts, TheManifestListsActionsAndReportsBrokenFiles) {
    test::write_file(setup.actions_folder / "a_render.py", R"(
from palvenor import action

@action
def export_report(run):
    """Exports the report.

    The rest is not read."""

@action(name="Publish", inputs=["shot", {"key": "where", "type": "path", "required": True}],
        outputs=["url"], interpreter="maya", folder=True, interactive=True)
def publish(run):
    return {"url": "x"}
)");
    test::write_file(setup.actions_folder / "b_dup.py", "from palvenor import action\n@action\ndef publish(run): pass\n");
    test::write_file(setup.actions_folder / "c_syntax.py", "def broken(:\n");
    test::write_file(setup.actions_folder / "d_raise.py", "x = 1\nraise ValueError('no good')\n");
    test::write_file(setup.actions_folder / "e_open.py", "from palvenor import action\n@action\ndef open(run): pass\n");
    test::write_file(setup.actions_folder / "f_type.py",
          "from palvenor import action\n@action(inputs=[{'key': 'n', 'type': 'date'}])\ndef f(run): pass\n");
    // This file and the next two would raise SystemExit when loaded. That no error names them
    // below shows that a leading underscore, a leading dot and an upper-case extension each keep a
    // file from being loaded.
    test::write_file(setup.actions_folder / "_shared.py", "raise SystemExit('never loaded')\n");
    test::write_file(setup.actions_folder / ".hidden.py", "raise SystemExit('never loaded')\n");
    test::write_file(setup.actions_folder / "Shots.PY", "raise SystemExit('never loaded')\n");

    auto const found = scan();
    ASSERT_EQ(found.actions.size(), 2u) << json::Value(found.errors).dump();
    // With a bare decorator the rest is derived: export_report becomes the name "Export report",
    // and the docstring's first line the description. The whole text is compared, so key order
    // counts too, and outputs, interpreter and folder must be absent when they were not given.
    EXPECT_EQ(found.actions[0].dump(),
              R"({"id":"export_report","name":"Export report","description":"Exports the report.","applies_to":"any",)"
              R"("interactive":false,"inputs":[]})");
    // The short form "shot" grows into a full input: key shot, label Shot, type text, not
    // required. The input written as a dictionary keeps its own type and required flag and gets
    // only the label filled in.
    EXPECT_EQ(found.actions[1].dump(),
              R"({"id":"publish","name":"Publish","description":"","applies_to":"any","interactive":true,)"
              R"("inputs":[{"key":"shot","label":"Shot","type":"text","required":false},)"
              R"({"key":"where","label":"Where","type":"path","required":true}],)"
              R"("outputs":[{"key":"url","label":"Url"}],"interpreter":"maya","folder":true})");
    EXPECT_EQ(json::Value(found.errors).dump(),
              R"([{"file":"b_dup.py","error":"publish is already an action in a_render.py"},)"
              R"js({"file":"c_syntax.py","error":"SyntaxError: invalid syntax (line 1)"},)js"
              R"js({"file":"d_raise.py","error":"ValueError: no good (line 2)"},)js"
              R"({"file":"e_open.py","error":"'open' is one of the helper's own actions; rename the function"},)"
              R"({"file":"f_type.py","error":"f: input 'n' has type 'date'; use one of text, number, boolean, path, choice"}])");
    // The map leads from an action's id to its file and the interpreter it asked for. An empty
    // interpreter means that none was named.
    EXPECT_EQ(found.files.at("publish"), (ActionFile{"a_render.py", "maya"}));
    EXPECT_EQ(found.files.at("export_report"), (ActionFile{"a_render.py", ""}));
}

TEST_F(Scripts, ReadingTheManifestFailsAsOneError) {
    // Even an empty file counts as something to load. Without it no process would be started, and
    // none of the cases below could fail.
    test::write_file(setup.actions_folder / "a.py", "");
    struct Case {
        std::vector<std::string> python;
        std::string error;
    };
    // Small shell commands play the interpreter. The first shows that the last non-blank line of
    // error output becomes the reason, with its blanks trimmed. The next two exit with 0 but print
    // nothing or broken JSON, so only the exit code can be told. The last two fail before any
    // process runs: a missing program, and a blank one that is treated as not configured.
    Case const cases[] = {
        {{"/bin/sh", "-c", "echo Traceback >&2; echo '  ValueError: boom  ' >&2; echo >&2; exit 1"},
         "/bin/sh could not read the actions: ValueError: boom"},
        {{"/bin/sh", "-c", "exit 0"}, "/bin/sh could not read the actions (exit code: 0)"},
        {{"/bin/sh", "-c", "echo '{not json'"}, "/bin/sh could not read the actions (exit code: 0)"},
        {{"/nowhere/python3"}, "Could not start /nowhere/python3: No such file or directory (os error 2)"},
        {{" "}, "This helper has no interpreter called : add it under \"interpreters\" in its config.json"},
    };
    for (auto const& c : cases) {
        setup.python = c.python;
        auto const found = scan();
        EXPECT_TRUE(found.actions.empty());
        ASSERT_EQ(found.errors.size(), 1u);
        // The file is empty because the failure belongs to the reading as a whole and not to one
        // script.
        EXPECT_EQ(found.errors[0].dump(), json::Value({{"file", ""}, {"error", c.error}}).dump());
    }
}

TEST_F(Scripts, AFolderWithNothingToLoadStartsNoProcess) {
    // Starting this program would give a "Could not start" error, so an empty error list shows
    // that no process was tried, first for an empty folder and then for one with only ignored
    // files.
    setup.python = {"/nowhere/python3"};
    EXPECT_TRUE(scan().errors.empty());
    test::write_file(setup.actions_folder / "_shared.py", "");
    test::write_file(setup.actions_folder / ".x.py", "");
    auto const found = scan();
    EXPECT_TRUE(found.errors.empty());
    EXPECT_TRUE(found.actions.empty());
}

TEST_F(Scripts, TheManifestHasATimeLimit) {
    test::write_file(setup.actions_folder / "a.py", "");
    timings.manifest_limit = 1000ms;
    setup.python = {"/bin/sh", "-c", "sleep 20"};
    auto const start = std::chrono::steady_clock::now();
    auto const found = scan();
    // Loose enough for a busy machine, yet well below the 20 s the command would sleep if it were
    // not killed at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(found.errors.size(), 1u);
    EXPECT_EQ(found.errors[0]["error"], "Reading the actions took longer than 1s");
}

TEST_F(Scripts, AnActionStreamsProgressLogsAndAnswers) {
    // At most one report per 300 ms. Step 1 goes out at once, steps 2 to 5 and the message without
    // a fraction arrive within the same period, and only the last of them is kept.
    timings.report_period = 300ms;
    // The job gives no count, so the loop relies on the declared default of 5. The sleep of 0.4 s
    // outlasts the 300 ms period, which lets the pending report go out while the action is still
    // running. The raw write to the channel checks that a line which is not JSON does not spoil
    // the answer that follows.
    test::write_file(setup.actions_folder / "work.py", R"(
import sys, time
import palvenor.actions
from palvenor import action

@action(inputs=[{"key": "count", "type": "number", "default": 5}])
def work(run):
    for i in range(run.inputs["count"]):
        run.progress((i + 1) / 5, "step %d" % (i + 1))
    run.progress(message="no fraction")
    run.log("working on " + run.folder)
    print("printed, not an answer")
    sys.stderr.write("a warning with tok-123 in it\n")
    palvenor.actions._channel.write("not json at all\n")
    palvenor.actions._channel.flush()
    time.sleep(0.4)
    return {"job": run.job_id, "cwd": __import__("os").getcwd(), "roots": run.roots}
)");
    // The job's folder has to exist before the run, as a missing one is refused with an error.
    fs::create_directories(home.path() / "w");
    json::Value job{{"id", "j1"}, {"folder", (home.path() / "w").string()}, {"roots", {{"p", "/x"}}}};
    set_log_tag("ws");
    testing::internal::CaptureStdout();
    auto const answer = run("work", job, nullptr, "tok-123");
    auto const log = testing::internal::GetCapturedStdout();
    // The tag is shared by the whole process, so it is cleared before the first assertion that
    // could leave the test early.
    set_log_tag("");
    ASSERT_TRUE(answer) << answer.error().text;
    // The action reports its working directory with symbolic links resolved, so the expected path
    // must be resolved too, for instance where the temporary folder is reached through a link.
    auto const w = fs::canonical(home.path() / "w").string();
    EXPECT_EQ(*answer, (json::Value{{"job", "j1"}, {"cwd", w}, {"roots", {{"p", "/x"}}}}));
    // Six calls to run.progress end up as two reports.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fraction, 0.2);
    EXPECT_EQ(reports[0].message, "step 1");
    EXPECT_EQ(reports[1].fraction, std::nullopt);  // the latest pending report wins
    EXPECT_EQ(reports[1].message, "no fraction");
    // The gap should be the 300 ms period; 10 ms are allowed for the time between sending a report
    // and stamping it.
    EXPECT_GE(reports[1].at - reports[0].at, 290ms);
    EXPECT_NE(log.find("[ws]   working on " + (home.path() / "w").string()), std::string::npos) << log;
    EXPECT_NE(log.find("[ws]   printed, not an answer"), std::string::npos) << log;
    // The action wrote the token itself to its error output, and it is masked on the way to the
    // log. The check after this one makes sure that it appears nowhere else either.
    EXPECT_NE(log.find("[ws]   a warning with *** in it"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-123"), std::string::npos) << log;
    EXPECT_NE(log.find("  not json at all"), std::string::npos) << log;
    EXPECT_TRUE(running_action_pids().empty());
}

TEST_F(Scripts, FailuresAreSentencesForPeople) {
    test::write_file(setup.actions_folder / "fail.py", R"(
import sys
from palvenor import action
from palvenor.actions import _send

@action
def raises(run):
    raise RuntimeError("the render farm is down")

@action
def quits(run):
    sys.stderr.write("line 1\nline 2\r\nlast words\n")
    sys.exit(3)

@action
def result_then_exit(run):
    _send({"type": "result", "outputs": {}})
    sys.exit(3)

@action
def error_then_result(run):
    _send({"type": "error", "message": "first"})
    return {}

@action(inputs=[{"key": "name", "required": True, "label": "Shot name"}])
def needs(run):
    return {}
)");
    struct Case {
        std::string action;
        std::string error;
    };
    // The quits case quotes only the last line of error output. A result followed by a non-zero
    // exit does not count as an answer, and of two answers the first one holds. The needs case is
    // sent an empty name, which counts as missing, and the message uses the input's label instead
    // of its key.
    Case const cases[] = {
        {"raises", "RuntimeError: the render farm is down (line 8)"},
        {"quits", "The action ended without an answer (exit code: 3): last words"},
        {"result_then_exit", "The action ended without an answer (exit code: 3)"},
        {"error_then_result", "first"},
        {"needs", "The input 'Shot name' is missing"},
        {"nothing", "This helper does not know the action nothing"},
        {"", "The job names no action to run"},
    };
    // Only one capture of standard output can be active in a process, so a single one spans all
    // the threads instead of one for each run.
    testing::internal::CaptureStdout();
    // Each thread writes only its own slot, so no lock is needed. The optional tells a slot that
    // was not filled from a run that returned a value or an error.
    std::vector<std::optional<std::expected<json::Value, Error>>> answers(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] { answers[i] = run(cases[i].action, json::Value{{"inputs", {{"name", ""}}}}); });
    // Runs on this thread while the others are still busy, so the refusal of a missing folder is
    // tested next to running actions.
    auto const missing = run("raises", json::Value{{"folder", (home.path() / "missing").string()}});
    for (auto& r : runs) r.join();
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // First that the slot was filled, then that it holds an error; only then may error() be
        // read.
        ASSERT_TRUE(answers[i] && !*answers[i]) << cases[i].action;
        EXPECT_EQ(answers[i]->error().text, cases[i].error) << cases[i].action;
    }
    EXPECT_EQ(missing.error().text, "The folder " + (home.path() / "missing").string() + " is not on this computer");
}

TEST_F(Scripts, ALineOverTheLimitIsCutAndAnAnswerThatLongFails) {
    // 1048576 bytes, small enough that an action can exceed it quickly with 3000000 characters.
    timings.line_limit = std::size_t{1} << 20;
    // The scripts send an overlong line by each route: raw text, a log record, error output, a
    // raised error and a result. In result(), room is what the limit leaves after the JSON around
    // the text: 1048576 - 43 = 1048533 characters, so over=0 fills the line exactly and over=1
    // passes it by one byte.
    test::write_file(setup.actions_folder / "long.py", R"(
import json, sys
import palvenor.actions
from palvenor import action
from palvenor.actions import _send

def channel(text):
    palvenor.actions._channel.write(text)
    palvenor.actions._channel.flush()

@action
def text(run):
    channel("tok-123 " + "x" * 3000000 + "\n")
    return {"after": True}

@action
def log_record(run):
    _send({"type": "log", "message": "m" * 3000000})
    return {"after": True}

@action
def error_output(run):
    sys.stderr.write("e" * 3000000)
    sys.stderr.flush()
    sys.exit(1)

@action
def raises(run):
    raise ValueError("v" * 3000000)

@action(inputs=[{"key": "over", "type": "number"}])
def result(run):
    room = (1 << 20) - len(json.dumps({"type": "result", "outputs": {"text": ""}}))
    return {"text": "r" * (room + int(run.inputs["over"]))}
)");
    auto const too_long = "The action's answer is longer than 1 MiB, the longest line the helper reads";
    // The same sum as in the script, with the blanks after colons and commas that Python's
    // json.dumps writes. Without them the expected text would have the wrong length.
    auto const at_the_limit = (std::size_t{1} << 20) - std::string(R"({"type": "result", "outputs": {"text": ""}})").size();
    struct Case {
        std::string action;
        json::Value inputs;
        std::optional<json::Value> answer;
        std::string error;
    };
    // An overlong line that is only log text is cut, and the action still gets to answer. An
    // overlong error or result fails the action, since a cut answer cannot be read. Error output
    // keeps its first 16384 bytes, which leaves out 3000000 - 16384 = 2983616. The last two cases
    // stand on either side of the limit.
    Case const cases[] = {
        {"text", json::Value::object(), json::Value{{"after", true}}, ""},
        {"log_record", json::Value::object(), json::Value{{"after", true}}, ""},
        {"error_output", json::Value::object(), std::nullopt,
         "The action ended without an answer (exit code: 1): " + std::string(16384, 'e') + " ... (2983616 bytes left out)"},
        {"raises", json::Value::object(), std::nullopt, too_long},
        {"result", json::Value{{"over", 0}}, json::Value{{"text", std::string(at_the_limit, 'r')}}, ""},
        {"result", json::Value{{"over", 1}}, std::nullopt, too_long},
    };
    for (auto const& c : cases) {
        testing::internal::CaptureStdout();
        auto const answer = run(c.action, json::Value{{"inputs", c.inputs}}, nullptr, "tok-123");
        auto const log = testing::internal::GetCapturedStdout();
        if (c.answer) {
            // Only the start of the error is printed, as it can be very long here.
            ASSERT_TRUE(answer) << c.action << ": " << answer.error().text.substr(0, 200);
            EXPECT_EQ(*answer, *c.answer) << c.action;
        } else {
            ASSERT_FALSE(answer) << c.action;
            EXPECT_EQ(answer.error().text, c.error) << c.action;
        }
        // Each action writes about a megabyte or more, so this bound shows that the log gets the
        // shortened text.
        EXPECT_LT(log.size(), 200'000u) << c.action;
        EXPECT_EQ(log.find("tok-123"), std::string::npos) << c.action;
        if (c.action == "text") {
            // As the log cuts the whole line: "HH:MM:SS " and two blanks before it, 16384 bytes kept.
            EXPECT_NE(log.find("   *** xxxx"), std::string::npos) << log.substr(0, 200);
            // The 4 is "*** ", the token's mask and the blank after it. The token is thus masked
            // before the line is cut and counted: 15 + 3000000 - 16384 = 2983631.
            EXPECT_NE(log.find(fmt::format("x ... ({} bytes left out)\n", 9 + 2 + 4 + 3000000 - 16384)), std::string::npos);
        }
        // Once cut, the record is no longer complete JSON, so it reaches the log as raw text with
        // its braces and not as the message it carried.
        if (c.action == "log_record") EXPECT_NE(log.find(R"(   {"type": "log", "message": "mmmm)"), std::string::npos);
    }
}

bool gone(pid_t pid) {
    // A process that ended and was reaped, or a zombie waiting for its new parent.
    if (::kill(pid, 0) != 0) return true;
    // If the process vanishes between the two checks, the line stays empty and the answer is false
    // for now; the next call then sees that the process is gone. Callers therefore poll.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program's name stands in brackets and may itself hold blanks or brackets, so the last
    // one is searched. In "123 (sleep) Z" it is at index 10, and the state letter is two further
    // on, at 12.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Cancels in both ways, first through the stop flag and then by a callback that returns false.
// Either must end the action and also the process it started, which would otherwise run on.
TEST_F(Scripts, ACancelKillsTheActionAndWhatItStarted) {
    auto const pid_file = home.path() / "grandchild.pid";
    // The child's id is written and the file closed before progress is reported, so a report tells
    // the test that the id can be read.
    test::write_file(setup.actions_folder / "slow.py", R"(
import subprocess, sys, time
from palvenor import action

@action
def slow(run):
    child = subprocess.Popen(["sleep", "30"])
    with open(sys.argv[0] if False else ")" + pid_file.string() + R"(", "w") as f:
        f.write(str(child.pid))
    run.progress(0.5, "started")
    time.sleep(30)
)");
    for (bool by_reporter : {false, true}) {
        fs::remove(pid_file);
        // Without this the second round would find the first round's report and go on before its
        // own action had started.
        reports.clear();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        answer = !by_reporter;
        std::optional<std::expected<json::Value, Error>> result;
        testing::internal::CaptureStdout();
        // Scanned here, before the thread exists, so that the wait below is for the action alone.
        // The second round uses the same scan.
        if (!cached) cached = scan();
        std::thread runner([&] { result = run("slow", json::Value::object(), stop); });
        auto const until = std::chrono::steady_clock::now() + 30s;
        // The action is under way once it reported its progress (after writing its child's id).
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex);
                if (!reports.empty()) break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_t const grandchild = std::atoi(test::read_text(pid_file).c_str());
        // Without a child id the test is going to fail, but the action is stopped all the same, so
        // that join() does not wait for its sleep to end.
        if (grandchild <= 0) *stop = true;
        auto const cancelled = std::chrono::steady_clock::now();
        if (!by_reporter) *stop = true;
        runner.join();
        testing::internal::GetCapturedStdout();
        if (!by_reporter) {
            // Seen within a turn of the loop; the bound is loose for busy machines, far below the 30 s
            // the action would take on its own.
            EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
        }
        // The assertions come after join(), because leaving the function with a thread still
        // joinable would end the whole test program.
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().text, "Stopped: the job ended in the workspace");
        // The child's death may show a little after run() returns. The wait ends after 20 s,
        // before the child's own sleep of 30 s could make it look killed.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone(grandchild));
        EXPECT_TRUE(running_action_pids().empty());
    }
}

TEST_F(Scripts, AnActionThatEndsLeavesWhatItStartedRunning) {
    // The viewer gets none of the action's streams. If it had inherited them, they would stay open
    // after the action's end.
    test::write_file(setup.actions_folder / "viewer.py", R"(
import subprocess
from palvenor import action

@action
def show(run):
    viewer = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    return {"viewer": viewer.pid}
)");
    testing::internal::CaptureStdout();
    auto const result = run("show");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().text;
    pid_t const viewer = (*result)["viewer"].get<pid_t>();
    // Also protects the kill at the end, since a process id of 0 there would signal the test's own
    // process group.
    ASSERT_GT(viewer, 0);
    EXPECT_FALSE(gone(viewer)) << "the viewer the action started still runs after its end";
    EXPECT_TRUE(running_action_pids().empty());
    ::kill(viewer, SIGKILL);
}

TEST_F(Scripts, AnActionThatCannotBeWaitedForIsLost) {
    test::write_file(setup.actions_folder / "quick.py",
                     "from palvenor import action\n@action\ndef quick(run):\n    return {}\n");
    // Read before SIGCHLD is ignored, because reading the folder starts a process of its own.
    cached = scan();
    // With SIGCHLD ignored the system reaps ended children itself, so nobody can wait for the action.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before);
    testing::internal::CaptureStdout();
    // The earlier signal handling is put back right after this run and before any assertion, so
    // that a failure here does not upset later tests.
    auto const result = run("quick");
    testing::internal::GetCapturedStdout();
    ::sigaction(SIGCHLD, &before, nullptr);
    ASSERT_FALSE(result);
    // The script returned an empty result, yet the run is an error: without an exit status the
    // answer is not accepted.
    EXPECT_EQ(result.error().text, "Lost the action: No child processes (os error 10)");
    EXPECT_TRUE(running_action_pids().empty());
}

TEST_F(Scripts, StoppingTheHelperKillsRunningActions) {
    timings.second_kill = 200ms;
    test::write_file(setup.actions_folder / "slow.py",
          "import time\nfrom palvenor import action\n@action\ndef slow(run):\n    run.progress(0, 'up')\n    time.sleep(30)\n");
    std::optional<std::expected<json::Value, Error>> result;
    testing::internal::CaptureStdout();
    // Filled before the thread starts, so that the only process to wait for and to stop is the
    // action.
    cached = scan();
    std::thread runner([&] { result = run("slow"); });
    // Stopped once it runs: listed, and its first report in.
    auto const until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex);
            // Both are needed: the pid list shows that there is something to kill, the report that
            // the script's own code is running.
            if (!reports.empty() && !running_action_pids().empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Called from this thread while the other is still inside run(), which then returns with an
    // error of its own kind, different from a cancelled job's.
    kill_running_actions(timings.second_kill);
    runner.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text, "The helper stopped before the action ended");
    EXPECT_TRUE(is(result->error(), ActionFailure::helper_stopped));
    EXPECT_TRUE(running_action_pids().empty());
}

TEST(ScriptInterpreters, ComeFromTheSetupOrTheMachine) {
    ActionsSetup setup;
    setup.interpreters["maya"] = {"mayapy", "-x"};
    // An interpreter listed with an empty command is treated like one that is not listed, as the
    // loop below expects the same message for both.
    setup.interpreters["empty"] = {};
    auto const python3 = platform::find_program("python3");
    ASSERT_TRUE(python3);
    EXPECT_EQ(find_interpreter(setup, "").value(), (std::vector<std::string>{python3->string()}));
    EXPECT_EQ(find_interpreter(setup, "maya").value(), (std::vector<std::string>{"mayapy", "-x"}));
    for (char const* name : {"empty", "houdini"})
        EXPECT_EQ(find_interpreter(setup, name).error().text,
                  fmt::format("This helper has no interpreter called {}: add it under \"interpreters\" in its config.json", name));
    // The program is looked up on the machine and replaced by its full path, while the arguments
    // after it stay as written.
    setup.python = {"sh", "-e"};
    EXPECT_EQ(find_interpreter(setup, "").value(), (std::vector<std::string>{platform::find_program("sh")->string(), "-e"}));
    // A name with a folder in it comes back unchanged, though no such file has to exist.
    EXPECT_EQ(resolve_program("tools/python"), "tools/python");
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // As an int this value is negative, -1073741819. It is shown as unsigned hexadecimal, where
    // the small code above stays decimal.
    EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
}

TEST(ScriptSnapshots, ListPythonFilesSortedAndSeeChanges) {
    test::TempDir dir;
    ActionsSetup setup;
    setup.actions_folder = dir.path() / "missing";
    // A folder that does not exist gives an empty list and no error.
    EXPECT_TRUE(snapshot_actions_folder(setup).empty());
    setup.actions_folder = dir.path();
    // Written before a.py, so that the order checked below comes from sorting and not from
    // creation.
    test::write_file(dir.path() / "b.py", "12");
    test::write_file(dir.path() / "a.py", "1");
    test::write_file(dir.path() / "x.PY", "1");
    test::write_file(dir.path() / "readme.txt", "1");
    // A directory whose name ends in .py is listed as well, which makes three entries; x.PY and
    // readme.txt are left out.
    fs::create_directories(dir.path() / "pkg.py");
    auto const first = snapshot_actions_folder(setup);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].name, "a.py");
    EXPECT_EQ(first[1].name, "b.py");
    EXPECT_EQ(first[1].size, 2u);
    EXPECT_EQ(first[2].name, "pkg.py");
    EXPECT_EQ(snapshot_actions_folder(setup), first);
    // One byte longer than before, so the snapshots differ by size even if the file's time were
    // too coarse to show the change.
    test::write_file(dir.path() / "b.py", "123");
    EXPECT_NE(snapshot_actions_folder(setup), first);
}

}  // namespace
}  // namespace palvenor::helper
