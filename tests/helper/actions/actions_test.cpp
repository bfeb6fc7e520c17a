// ctest-label: actions
// The action catalogue, the dispatch of claimed jobs (built-in, Python and refused), the exact
// environment of every kind of process a job starts, and the folder jobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "helper/src/actions/action_env.h"
#include "helper/src/actions/actions.h"
#include "helper/src/home/config.h"
#include "helper/src/actions/folder_jobs.h"
#include "helper/src/home/log.h"
#include "helper/src/actions/scripts.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_support/real_python.h"
#include "test_support/files.h"
#include "test_support/own_process.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps the catalogue's order, so comparing the result with a list checks the order of the actions
// as well as which are there.
std::vector<std::string> ids(std::vector<ActionDecl> const& catalogue) {
    std::vector<std::string> out;
    for (auto const& d : catalogue) out.push_back(d["id"]);
    return out;
}

// The environment a process was started with, as "NAME=value" lines sorted by name.
EnvMap read_env_dump(fs::path const& path) {
    EnvMap env;
    auto const text = test::read_text(path);
    size_t start = 0;
    // Entries end in a NUL byte. With "A=1\0B=x=y\0" the first find gives 3, the entry is "A=1"
    // and the next start is 4. A last entry without a NUL runs to the end of the text.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        auto entry = text.substr(start, end - start);
        // Splits at the first "=", so "B=x=y" gives B the value "x=y". An entry without "=" is
        // dropped.
        if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

// The fake picker every test registers (the cell is filled once per process).
std::vector<std::string> g_starts;
// What the fake dialog answers; no value stands for a dialog closed without a choice.
std::optional<std::string> g_choice;
void register_fake_picker() {
    // The callback captures nothing and works on the globals, so it does not matter which test's
    // registration is the one in force, and it never refers to a fixture that is gone.
    register_folder_picker([](std::string const& start) {
        g_starts.push_back(start);
        return g_choice;
    });
}

class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        Config config;
        Computer computer;
        // Each value meets a rule in the environment test: an app's own TEMP replaces this one, a
        // job's task id replaces "config-task", and the package folder is put in front of the two
        // PYTHONPATH entries.
        computer.env = {{"TEMP", "/from/config"}, {"PALVENOR_TASK_ID", "config-task"}, {"PYTHONPATH", "/lib/a:/lib/b"}};
        auto made = actions_dir(home.path(), home.path() / "workspaces" / "w", config, computer);
        ASSERT_TRUE(made) << made.error().text;
        context.setup = *made;
        // Set after the whole setup is assigned, which would otherwise overwrite it.
        context.setup.python = {test::real_python()};
        context.workspace = "https://team.example.com";
        context.helper_id = "h1";
        context.env = computer.env;
        root = home.path() / "projects";
        fs::create_directories(root / "shows");
        context.roots = {{"projects", root.string()}};
        context.reporter = [](std::optional<double>, std::string const&) { return true; };
        bin = home.path() / "bin";
        fs::create_directories(bin);
        // A std::string must not be built from a null pointer, so an unset PATH is remembered as
        // empty text, and TearDown then sets it to empty instead of removing it.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    }
    // PATH belongs to the whole process, so without this the next test would still search a bin
    // folder of this one.
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    JobResult run(json::Value job) { return run_action(JobRecord{std::move(job)}, context); }

    // A program that saves the environment it was started with, and its arguments.
    fs::path recorder(std::string const& name, std::string const& exit_code = "0") {
        auto const path = bin / name;
        // The shell expands $$ to its own process id, and /proc/<pid>/environ holds the
        // environment as it was at the start, so variables the shell adds for itself do not show
        // up. The .args file has the working folder on its first line, then one argument per line.
        test::write_file(path,
              "#!/bin/sh\ncat /proc/$$/environ > '" + (home.path() / (name + ".env")).string() + "'\n" +
                  "printf '%s\\n' \"$PWD\" \"$@\" > '" + (home.path() / (name + ".args")).string() + "'\nexit " + exit_code + "\n",
              true);
        return path;
    }

    // What action_env gives a job with this context, before the additions for the process itself.
    EnvMap base_env() const {
        // Later layers win: the system's variables, then the computer's, then the job's.
        // PALVENOR_TASK_ID is "config-task" after the loop and "t1" at the end.
        EnvMap env = clean_env();
        for (auto const& [k, v] : context.env) env[k] = v;
        env["PALVENOR_URL"] = "https://team.example.com";
        env["PALVENOR_HELPER_ID"] = "h1";
        env["PALVENOR_JOB_ID"] = "j1";
        env["PALVENOR_REQUESTED_BY"] = "Ann";
        env["PALVENOR_TASK_ID"] = "t1";
        // The job's title has a NUL between "1" and "0"; it is dropped, while the line feed stays.
        env["PALVENOR_TASK_TITLE"] = "Shot\n10";
        // The board in the job's context has an empty id, so this value comes from the task's
        // board_id.
        env["PALVENOR_BOARD_ID"] = "b1";
        env["PALVENOR_BOARD_NAME"] = "Board";
        return env;
    }
    // The title is given with its length, 8 bytes, because a plain C string would end at the NUL.
    // The literal is split before the last "0", since "\00" would be read as one octal escape.
    json::Value job(char const* action) const {
        return json::Value{{"id", "j1"},
                           {"action", action},
                           {"run_token", "run-token-1"},
                           {"context",
                            {{"task", {{"id", "t1"}, {"key", 7}, {"title", std::string("Shot\n1\0" "0", 8)}, {"board_id", "b1"}}},
                             {"board", {{"id", ""}, {"name", "Board"}}},
                             {"requested_by", {{"id", "u1"}, {"name", "Ann"}}}}}};
    }

    test::TempDir home;
    ActionContext context;
    fs::path root, bin;
    std::string old_path;
};

// The folder picker is registered once per process, and the catalogue is looked at before it is:
// a process of its own.
TEST_F(Actions, TheCatalogueOfAPersonalAndASharedHelper) {
    if (!test::in_own_process()) return test::run_in_own_process();
    std::vector<ActionDecl> python{
        json::Value{{"id", "render"}, {"interactive", false}},
        json::Value{{"id", "preview"}, {"interactive", true}},
        json::Value{{"id", "ask"}, {"interactive", "yes"}},
    };
    using Ids = std::vector<std::string>;
    // The first argument is 0 here, so "launch" is missing; the calls with 2 and 1 on a personal
    // helper list it.
    EXPECT_EQ(ids(list_actions(0, false, python)),
              (Ids{"code.open", "open", "folders.list", "relay.fetch", "render", "preview", "ask"}));
    // Of the Python actions only "preview" goes. The "interactive" of "ask" is the text "yes", not
    // the boolean true, so it does not count as interactive.
    EXPECT_EQ(ids(list_actions(0, true, python)), (Ids{"folders.list", "relay.fetch", "render", "ask"}));
    register_fake_picker();
    // With a picker registered "folders.pick" joins the end of the list, but for a personal helper
    // only: the shared list below stays as it was.
    EXPECT_EQ(ids(list_actions(2, false, {})), (Ids{"code.open", "open", "launch", "folders.list", "relay.fetch", "folders.pick"}));
    EXPECT_EQ(ids(list_actions(2, true, {})), (Ids{"folders.list", "relay.fetch"}));
    auto const all = list_actions(1, false, {});
    // Compared as dumped text, so the order of the keys counts, and so does a key that is absent,
    // such as "hidden" on "launch". The indexes 2 and 4 rely on "launch" being listed.
    EXPECT_EQ(all[0].dump(),
              R"({"id":"code.open","name":"Open in a coding tool","description":"Opens a task's repository in a coding tool )"
              R"(on this computer, with its prompt.","builtin":true,"hidden":true,"interactive":true,)"
              R"("inputs":[{"key":"url","label":"Link","type":"text","required":true}]})");
    EXPECT_EQ(all[2].dump(),
              R"({"id":"launch","name":"Launch an app","description":"Starts an app on this computer with the task's context.",)"
              R"("builtin":true,"interactive":true,"inputs":[{"key":"app","label":"App","type":"app","required":true},)"
              R"({"key":"path","label":"File","type":"path","required":false}]})");
    EXPECT_EQ(all[4].dump(),
              R"({"id":"relay.fetch","name":"Relay a call","description":"Makes one HTTP call from this computer and answers )"
              R"(what came back.","builtin":true,"hidden":true,"interactive":false,)"
              R"("inputs":[{"key":"url","label":"Address","type":"text","required":true}]})");
}

TEST_F(Actions, ASharedHelperRefusesWhatWouldOpenAWindowOrLeaveItsRoots) {
    context.shared = true;
    context.apps = {App{.id = "tool", .name = "Tool", .path = "/bin/true"}};
    // The action is declared and has a file, so its refusal comes from being interactive and not
    // from being unknown. The app above is there for the same reason.
    context.scan.actions = {json::Value{{"id", "preview"}, {"interactive", true}}};
    context.scan.files["preview"] = ActionFile{"p.py", ""};
    struct Case {
        json::Value job;
        std::string error;
    };
    // The folder cases differ in their reason: "/etc" and "~" resolve to places outside the roots,
    // while "other:x" names a root the computer does not have. "code.open" is in a personal
    // helper's catalogue, yet a job for it is answered as unknown here. The number 5 is no action
    // name at all.
    Case const cases[] = {
        {{{"action", "open"}, {"inputs", {{"path", "projects:shows"}}}}, "A shared helper never opens windows"},
        {{{"action", "launch"}, {"inputs", {{"app", "tool"}}}}, "A shared helper never opens windows"},
        {{{"action", "preview"}}, "A shared helper never opens windows"},
        {{{"action", "folders.pick"}}, "A shared helper never opens windows"},
        {{{"action", "folders.list"}, {"folder", "/etc"}},
         "The folder /etc does not open on this computer: /etc is not on a storage root this computer sees, and a shared "
         "helper reaches nothing else"},
        {{{"action", "folders.list"}, {"folder", "~"}},
         "The folder ~ does not open on this computer: " + std::string(std::getenv("HOME")) +
             "/ is not on a storage root this computer sees, and a shared helper reaches nothing else"},
        {{{"action", "folders.list"}, {"folder", "other:x"}},
         "The folder other:x does not open on this computer: This computer does not see the storage root other"},
        {{{"action", "code.open"}}, "This helper does not know the action code.open"},
        {{{"action", 5}}, "The job names no action to run"},
    };
    for (auto const& c : cases) {
        auto const answer = run(c.job);
        ASSERT_FALSE(answer) << c.job.dump();
        EXPECT_EQ(answer.error().text, c.error) << c.job.dump();
    }
    // An absolute path is accepted when it lies inside a root: what counts is where the folder is,
    // not how it is written.
    auto const inside = run({{"action", "folders.list"}, {"folder", (root / "shows").string()}});
    ASSERT_TRUE(inside);
    EXPECT_EQ((*inside)["status"], "ok");
}

TEST_F(Actions, FolderJobsListAndPick) {
    fs::create_directories(root / "shows" / "a");
    fs::create_directories(root / "shows" / ".git");
    // This root has no folder on disk. It must be missing from the "roots" of the listing below,
    // and a path on it is "not_found", not "refused".
    context.roots.push_back({"gone", (home.path() / "missing").string()});
    // Also leaves context.shared at the value of the last call, which is why it is set again
    // before the picker part.
    auto const list = [&](std::string path, bool shared) {
        context.shared = shared;
        auto answer = run({{"action", "folders.list"}, {"inputs", {{"path", path}}}});
        EXPECT_TRUE(answer);
        return *answer;
    };
    // A blank path counts as none, and a shared helper then starts at its storage root. That is
    // the top for it, so "parent" is empty, and "home" is empty too.
    auto const shared_top = list(" ", true);
    // The temporary folder may be reached through a symbolic link. The listing answers resolved
    // paths in "path" and "crumbs", but gives "roots" as they were configured.
    auto const r = fs::canonical(root).string();
    EXPECT_EQ(shared_top.dump(),
              json::Value({{"status", "ok"}, {"message", ""}, {"path", r}, {"name", "projects"}, {"parent", ""},
                           {"crumbs", {{{"name", "projects"}, {"path", r}}}},
                           {"folders", {{{"name", "shows"}, {"path", r + "/shows"}}}},
                           {"truncated", false}, {"home", ""},
                           {"roots", {{{"name", "projects"}, {"path", root.string()}}}}, {"repo", ""}})
                  .dump());
    auto const shows = list("projects:shows", true);
    EXPECT_EQ(shows["parent"], r);
    // Two folders were made in "shows"; ".git" is left out, so only "a" remains.
    EXPECT_EQ(shows["folders"].size(), 1u);
    EXPECT_EQ(list("projects:../x", true)["status"], "refused");
    EXPECT_EQ(list("gone:x", false)["status"], "not_found");
    // A personal helper opens the user's home folder for an empty path, where the shared one
    // opened a root.
    auto const personal = list("", false);
    EXPECT_EQ(personal["path"], fs::canonical(std::getenv("HOME")).string());
    EXPECT_EQ(personal["home"], std::getenv("HOME"));
    context.roots.clear();
    EXPECT_EQ(list("", true)["status"], "nowhere");
    EXPECT_EQ(list("", true)["message"], "This computer sees none of the workspace's storage roots");

    context.shared = false;
    // Another test in the same process may have registered the picker already, and a registration
    // cannot be taken back, so this answer is checked only while there is none.
    if (!folder_picker_registered()) {
        EXPECT_EQ(run({{"action", "folders.pick"}}).error().text,
                  "This computer runs no window, so it cannot open a folder dialog");
    }
    register_fake_picker();
    // The list outlives a test, so it is emptied for the comparison at the end to see just the two
    // picks made here.
    g_starts.clear();
    auto& starts = g_starts;
    auto& choice = g_choice;
    choice = "/chosen";
    context.roots = {{"projects", root.string()}};
    EXPECT_EQ(*run({{"action", "folders.pick"}, {"inputs", {{"path", "projects:shows"}}}}), (json::Value{{"path", "/chosen"}}));
    choice.reset();
    // Two rules in one job: an unknown storage root does not fail the pick, it only makes the
    // dialog start at "", and a dialog closed without a choice answers an empty path instead of an
    // error.
    EXPECT_EQ(*run({{"action", "folders.pick"}, {"inputs", {{"path", "nowhere:shows"}}}}), (json::Value{{"path", ""}}));
    EXPECT_EQ(starts, (std::vector<std::string>{fs::canonical(root / "shows").string(), ""}));
}

TEST_F(Actions, EveryKindOfProcessGetsExactlyItsEnvironment) {
    // A launched app: the app's own variables after the computer's, the package on PYTHONPATH, no token.
    auto const app = recorder("app");
    // The app's TEMP has to win over the "/from/config" of the computer.
    context.apps = {App{.id = "tool", .name = "Tool", .path = app.string(), .args = {"--flag"}, .env = {{"TEMP", "/from/app"}}}};
    auto const file = root / "shows" / "a.txt";
    test::write_file(file, "x");
    auto j = job("launch");
    j["inputs"] = {{"app", "tool"}, {"path", "projects:shows/a.txt"}};
    // The "~" becomes the home folder in PALVENOR_FOLDER. The test never creates "renders", so the
    // folder need not exist.
    j["folder"] = "~/renders";
    auto launched = run(j);
    ASSERT_TRUE(launched) << launched.error().text;
    EXPECT_EQ((*launched)["app"], "tool");
    EnvMap expected = base_env();
    expected["TEMP"] = "/from/app";
    expected["PALVENOR_FOLDER"] = std::string(std::getenv("HOME")) + "/renders";
    expected["PYTHONPATH"] = context.setup.package_folder.string() + ":/lib/a:/lib/b";
    // The maps are compared whole, so a variable too many, such as the run token, fails the test
    // just as a missing one does.
    EXPECT_EQ(read_env_dump(home.path() / "app.env"), expected);
    auto const canonical_file = fs::canonical(file);
    // The app runs in the folder of its file and gets its own arguments first, then the resolved
    // path of the file.
    EXPECT_EQ(test::read_text(home.path() / "app.args"),
              canonical_file.parent_path().string() + "\n--flag\n" + canonical_file.string() + "\n");

    // open: the job's variables alone.
    recorder("xdg-open");
    // The recorder named xdg-open sits in the bin folder at the front of PATH, so it takes the
    // place of the desktop's own program.
    auto opened = run([&] {
        auto o = job("open");
        o["inputs"] = {{"path", "projects:shows"}};
        return o;
    }());
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, (json::Value{{"path", fs::canonical(root / "shows").string()}}));
    // Starts afresh, because the launch part added to the map. PYTHONPATH is the computer's
    // "/lib/a:/lib/b" here, without the package folder.
    expected = base_env();
    EXPECT_EQ(read_env_dump(home.path() / "xdg-open.env"), expected);

    // A Python action: the package on PYTHONPATH, the run token, no compiled caches.
    test::write_file(context.setup.actions_folder / "env.py", R"(
from palvenor import action
@action
def dump(run):
    return {"env": open("/proc/self/environ", "rb").read().decode()}
)");
    context.scan = read_manifest(context.setup, manifest_env(context.setup, context.env));
    // The action's id is the name of the decorated function, "dump", not that of the file env.py.
    ASSERT_TRUE(context.scan.files.contains("dump"));
    auto dumped = run(job("dump"));
    ASSERT_TRUE(dumped) << dumped.error().text;
    // Written to a file only so that read_env_dump can parse it; the NUL bytes between the entries
    // survive the trip through JSON.
    test::write_file(home.path() / "python.env", (*dumped)["env"].get<std::string>());
    expected = base_env();
    expected["PYTHONPATH"] = context.setup.package_folder.string() + ":/lib/a:/lib/b";
    expected["PALVENOR_API_TOKEN"] = "run-token-1";
    expected["PYTHONDONTWRITEBYTECODE"] = "1";
    EXPECT_EQ(read_env_dump(home.path() / "python.env"), expected);

    // Reading the actions: the kept system variables, the computer's own, the package path.
    test::write_file(context.setup.actions_folder / "env.py",
          "open(" + json::Value((home.path() / "manifest.env").string()).dump() +
              ", 'wb').write(open('/proc/self/environ', 'rb').read())\n");
    // The file now writes its environment as soon as it is loaded and declares no action, so the
    // result is ignored and only the file it leaves behind matters.
    read_manifest(context.setup, manifest_env(context.setup, context.env));
    // Built from clean_env and not base_env, since no job is involved: PALVENOR_TASK_ID stays
    // "config-task" and there is no run token.
    expected = clean_env();
    for (auto const& [k, v] : context.env) expected[k] = v;
    expected["PYTHONPATH"] = context.setup.package_folder.string() + ":/lib/a:/lib/b";
    expected["PYTHONDONTWRITEBYTECODE"] = "1";
    EXPECT_EQ(read_env_dump(home.path() / "manifest.env"), expected);
    EXPECT_EQ(expected["PATH"], platform::system_search_path());
}

TEST_F(Actions, EnvironmentRules) {
    EnvMap env{{"PYTHONPATH", ""}};
    python_path(env, "/pkg");
    // An empty old value is still joined with ":", which leaves an empty last entry.
    EXPECT_EQ(env["PYTHONPATH"], "/pkg:");
    env = {{"PYTHONPATH", "/a:b"}};
    python_path(env, "/pk:g");
    EXPECT_EQ(env["PYTHONPATH"], "/a:b");  // a folder holding ":" cannot be joined
    env.clear();
    set_env_text(env, "A", json::Value(""));
    set_env_text(env, "B", json::Value(3));
    set_env_text(env, "C", json::Value(std::string("x\0y", 3)));
    // Empty text and a number set no variable at all, and a NUL inside a text is taken out: the 3
    // bytes "x\0y" become "xy".
    EXPECT_EQ(env, (EnvMap{{"C", "xy"}}));
    ::setenv("HOME", std::getenv("HOME"), 1);
    ::setenv("PALVENOR_LEAK", "1", 1);
    // PALVENOR_LEAK is in this process's environment by now, so its absence shows that clean_env
    // picks variables instead of copying them all.
    auto const clean = clean_env();
    EXPECT_FALSE(clean.contains("PALVENOR_LEAK"));
    EXPECT_EQ(clean.at("HOME"), std::getenv("HOME"));
}

TEST_F(Actions, LaunchWatchesTheAppBriefly) {
    // Long enough for the short scripts to end within the watch, and far shorter than the 5
    // seconds "stays" sleeps, so each script falls clearly on one side.
    context.launch.watch = 600ms;
    recorder("fails", "1");
    recorder("quick", "0");
    test::write_file(bin / "stays", "#!/bin/sh\nsleep 5\n", true);
    context.apps = {App{.id = "fails", .name = "Fails", .path = (bin / "fails").string()},
                    App{.id = "quick", .name = "Quick", .path = (bin / "quick").string()},
                    App{.id = "stays", .name = "Stays", .path = (bin / "stays").string()},
                    App{.id = "gone", .name = "Gone", .path = (bin / "gone").string()}};
    EXPECT_EQ(run({{"action", "launch"}, {"inputs", {{"app", "fails"}}}}).error().text, "Fails quit right away (exit code: 1)");
    EXPECT_EQ(run({{"action", "launch"}, {"inputs", {{"app", "nothing"}}}}).error().text, "This computer has no app called nothing");
    // A blank path is an error, while leaving the path out, as the next launch of "quick" does, is
    // allowed.
    EXPECT_EQ(run({{"action", "launch"}, {"inputs", {{"app", "quick"}, {"path", " "}}}}).error().text, "No path was given");
    // No file was written for "gone", so this is the system's own failure to start it, which reads
    // differently from an app that started and quit.
    EXPECT_EQ(run({{"action", "launch"}, {"inputs", {{"app", "gone"}}}}).error().text,
              "Could not start Gone: No such file or directory (os error 2)");
    // Quitting within the watch is no failure when the exit code is 0.
    auto quick = run({{"action", "launch"}, {"inputs", {{"app", "quick"}}}});
    ASSERT_TRUE(quick);
    // Without a file or folder the app starts in the home folder, and with no arguments the .args
    // file has just that one line.
    EXPECT_EQ(test::read_text(home.path() / "quick.args"), std::string(std::getenv("HOME")) + "\n");
    auto const start = std::chrono::steady_clock::now();
    auto stays = run({{"action", "launch"}, {"inputs", {{"app", "stays"}}}});
    ASSERT_TRUE(stays);
    // The answer must come only after the 600 ms watch has passed; 50 ms are allowed for imprecise
    // timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_TRUE((*stays)["pid"].is_number());
    EXPECT_EQ(run({{"action", "open"}}).error().text, "No path was given");
}

TEST_F(Actions, PythonPathInputsResolveAgainstTheRoots) {
    test::write_file(context.setup.actions_folder / "paths.py", R"(
from palvenor import action
@action(inputs=[{"key": "out", "type": "path"}, {"key": "blank", "type": "path"}, "note"])
def where(run):
    return {"inputs": run.inputs, "roots": run.roots, "folder": run.folder}
)");
    context.scan = read_manifest(context.setup, manifest_env(context.setup, context.env));
    auto j = job("where");
    j["run_token"] = "";
    j["folder"] = "projects:shows";
    // One input for each rule: "out" is declared as a path and resolves although "new" does not
    // exist, "blank" is a path but stays as it is, and "note" is not declared as a path, so
    // "projects:x" reaches the action unchanged.
    j["inputs"] = {{"out", "projects:shows/new/file.exr"}, {"blank", " "}, {"note", "projects:x"}};
    auto answer = run(j);
    ASSERT_TRUE(answer) << answer.error().text;
    auto const shows = fs::canonical(root / "shows").string();
    EXPECT_EQ((*answer)["inputs"],
              (json::Value{{"out", shows + "/new/file.exr"}, {"blank", " "}, {"note", "projects:x"}}));
    // The action gets the roots as configured, while the job's folder arrives resolved.
    EXPECT_EQ((*answer)["roots"], (json::Value{{"projects", root.string()}}));
    EXPECT_EQ((*answer)["folder"], shows);
    // The earlier run got a copy of the job, so it can be changed and sent again. The error starts
    // with the key of the input that failed.
    j["inputs"]["out"] = "projects:../x";
    EXPECT_EQ(run(j).error().text, "out: projects:../x climbs out of its storage root");
}

}  // namespace
}  // namespace palvenor::helper
