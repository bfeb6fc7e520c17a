// ctest-label: lanes agent
#include "helper/agent-host/src/lane/land_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/git_repo.h"
#include "test_support/paired_home.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using test::lines_of;

std::string numbered(std::string const& prefix) {
    std::string out;
    for (int i = 1; i <= 10; ++i) out += fmt::format("{}{}\n", prefix, i);
    return out;
}

// The file with its line `n` (from 1) replaced.
void change_line(fs::path const& file, int n, std::string const& text) {
    // A line number outside the file throws from at(), so a mistaken test stops here instead of
    // committing something else. Each line is written back with a line end.
    auto lines = lines_of(test::read_text(file));
    lines.at(n - 1) = text;
    std::string out;
    for (auto const& line : lines) out += line + "\n";
    test::write_file(file, out);
}

// What one run of the script gave. The code stays -1 when the run itself failed, with the reason
// in `err`; the script's own codes in these tests run from 0 to 5.
struct Landing {
    int code = -1;
    Lines out;
    std::string err;
};

// A repository whose main checkout holds a.txt and b.txt (ten lines each), the script in its git
// folder, and a task worktree beside it on its own branch. Stand-in programs go into "bin", which
// comes first on the script's PATH.
class LandBench {
public:
    // The two files are committed before the worktree is added, so the task branch starts with
    // them and has no commits beyond main. The script lies inside the git folder, where git status
    // does not list it.
    explicit LandBench(std::string branch = "task-x") : branch(std::move(branch)) {
        test::GitRepo::write(main(), "a.txt", numbered("a"));
        test::GitRepo::write(main(), "b.txt", numbered("b"));
        repo.commit(main(), "two files");
        test::write_file(script, std::string(land_script_text()));
        // The parameter of the same name has been moved from by now, so the member has to be
        // named.
        repo.add_worktree(task, this->branch);
        fs::create_directories(bin());
    }

    // Declared before the paths below, which are initialized from it.
    test::GitRepo repo;
    std::string const branch;
    fs::path const task = repo.root() / "repo.worktrees" / "lane-1";
    fs::path const script = repo.common_dir() / "palvenor" / "land.sh";

    fs::path const& main() const { return repo.main(); }
    fs::path bin() const { return repo.root() / "bin"; }
    // The lock is a folder, with the holder's process id in a file "pid" inside it.
    fs::path lock() const { return repo.common_dir() / "palvenor" / "land.lock"; }
    fs::path marker() const { return repo.common_dir() / "palvenor" / "landed" / leaf(); }
    fs::path history() const { return repo.common_dir() / "palvenor" / "history" / leaf(); }
    // The branch name with "/" turned into "-", so "task/a/b" gives one file "task-a-b" and not
    // nested folders. The script names its record files the same way, and the tests find them
    // through this.
    std::string leaf() const {
        auto out = branch;
        for (auto& c : out)
            if (c == '/') c = '-';
        return out;
    }
    std::string head(fs::path const& checkout) const { return repo.git(checkout, {"rev-parse", "HEAD"}); }

    // Commits a change to line `n` of `file` in the task's worktree.
    std::string task_commit(std::string const& file, int n, std::string const& text) const {
        // Changes a tracked file in the worktree only; the main checkout sees the change when it
        // lands. The result is the new commit's id, which tests compare with the marker and the
        // history.
        change_line(task / file, n, text);
        return repo.commit(task, "change " + file);
    }
    // A person's earlier work, kept in the main checkout's stash list.
    void earlier_stash() const {
        // Gives the stash list an entry that is not the script's. A landing that dropped or popped
        // the wrong entry would show up in the list or in README.
        test::GitRepo::write(main(), "README", "changed and set aside\n");
        repo.git({"stash", "push", "--quiet", "-m", "earlier work"});
    }
    void stand_in(std::string const& name, std::string const& body) const {
        test::write_file(bin() / name, "#!/bin/sh\n" + body, true);
    }
    // A git that runs the real one, with `before` and `after` run around it ("$args" holds the arguments).
    void git_wrapper(std::string const& before, std::string const& after = "") const {
        // Looked up on the test's own PATH, which does not have the bench's "bin". The wrapper
        // calls git by this full path, as the bare name would lead back to itself.
        auto const real = platform::find_program("git");
        ASSERT_TRUE(real);
        // The spaces around $* let a pattern such as *" status "* match a whole argument, also the
        // first or last one. `before` can exit and so keep the real git from running; `after` can
        // read $status, which is then passed on to the script.
        stand_in("git", fmt::format("args=\" $* \"\n{}\n\"{}\" \"$@\"\nstatus=$?\n{}\nexit $status\n", before,
                                    real->string(), after));
    }
    // A sleep that returns at once and counts its calls.
    void counting_sleep() const { stand_in("sleep", fmt::format("echo x >> \"{}\"\n", (bin() / "sleeps").string())); }
    std::size_t sleeps() const { return lines_of(test::read_text(bin() / "sleeps")).size(); }

    // What a person sees of the main checkout, to the byte.
    std::string main_state() const {
        // The porcelain v2 status prints the index's object ids, so a changed staging shows even
        // where the file's text is the same. "other.txt" appears by name through the status only;
        // its text is not compared.
        std::string out = repo.git({"status", "--porcelain=v2", "--untracked-files=all"}) + "\n--\n" +
                          repo.git({"stash", "list"}) + "\n--\n" + head(main()) + "\n";
        for (char const* file : {"a.txt", "b.txt", "new.txt", "README"}) out += test::read_text(main() / file) + "--\n";
        return out;
    }

    platform::ProcessOptions options(fs::path const& where) const {
        platform::ProcessOptions o;
        // The shell is named instead of relying on the script's first line, so the tests use dash
        // even where /bin/sh is another shell.
        o.argv = {"dash", script.string()};
        o.cwd = where;
        auto env = platform::current_environment();
        char const* path = std::getenv("PATH");
        platform::env_set(env, "PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        o.env = std::move(env);
        return o;
    }
    Landing land(fs::path const& where, std::chrono::seconds limit = 120s) const {
        auto ran = platform::run(options(where), "", limit);
        // A run that could not start or was cut off has no exit code of the script's, so it is
        // reported as -1, which no case expects.
        if (!ran) return {-1, {}, ran.error().text};
        return {ran->status.code, lines_of(ran->out), ran->err};
    }
    Landing land() const { return land(task); }

    // Call it after the landing and before further commits: the short id is read from the task's
    // HEAD at that moment.
    Lines landed_lines() const {
        return {fmt::format("Landed {} on main in {} ({}).", branch, main().string(),
                            repo.git(task, {"rev-parse", "--short", "HEAD"})),
                "Leave this worktree and its branch in place: the app removes both once this turn ends."};
    }
};

// The same advice is expected whether the task has commits of its own or not.
Lines rebase_lines(std::string const& branch) {
    return {"main has moved since " + branch + " was cut. Rebase here and land again:", "    git rebase main",
            "Resolve any conflicts in this worktree (you know this change), re-run the checks it needs, commit, then "
            "run this again."};
}

Lines concat(Lines a, Lines const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LandScript, TheTextIsTheFileOfTheTree) {
    // The file is read from the source tree at run time, so a built-in copy that has fallen behind
    // land.sh fails here.
    auto const file = fs::path(PALVENOR_SOURCE_DIR) / "helper/agent-host/src/lane/land.sh";
    auto const text = land_script_text();
    EXPECT_EQ(text, test::read_text(file));
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
}

// Each case gets its own repository. `arrange` prepares it, the main checkout is recorded, the
// script runs, and then the code, the lines, the lock and the main checkout are compared. A new
// case has to do its setup in `arrange`, or its own edits would count as changes made by the
// script.
TEST(LandScript, EachOutcomeWithItsLines) {
    struct Case {
        char const* name;
        std::function<fs::path(LandBench&)> arrange;  // gives the folder to run in
        int code;
        // A function and not plain text, because the lines hold the bench's folder and, after a
        // landing, a commit id that does not exist before `arrange`.
        std::function<Lines(LandBench&)> out;
        bool main_untouched;  // the main checkout exactly as it was
        // Does nothing by default, so a case without further checks can leave it out.
        std::function<void(LandBench&)> check = [](LandBench&) {};
    };
    Case const cases[] = {
        {"in the main checkout", [](LandBench& b) { return b.main(); }, 5,
         [](LandBench&) { return Lines{"Run this from the task's worktree, not from the main checkout."}; }, true},
        {"on a detached HEAD",
         [](LandBench& b) { return b.repo.add_detached_worktree(b.repo.root() / "repo.worktrees" / "loose"); }, 5,
         [](LandBench&) { return Lines{"This worktree is on a detached HEAD: check out the task branch first."}; },
         true},
        {"main checkout detached",
         [](LandBench& b) {
             // The task has a commit to land, so the only thing that stops it is the main
             // checkout's detached HEAD.
             b.task_commit("a.txt", 1, "task");
             b.repo.git({"checkout", "--quiet", "--detach"});
             return b.task;
         },
         5,
         [](LandBench& b) {
             return Lines{"The main checkout (" + b.main().string() +
                          ") is on a detached HEAD, so there is no branch to land on."};
         },
         true},
        {"uncommitted",
         [](LandBench& b) {
             b.task_commit("b.txt", 1, "task");
             // A tracked file with an edit stops the landing. The untracked notes.txt does not,
             // and is not listed: the expected output names a.txt alone.
             change_line(b.task / "a.txt", 2, "not committed");
             test::write_file(b.task / "notes.txt", "untracked\n");
             return b.task;
         },
         3,
         [](LandBench&) {
             return Lines{
                 "This worktree has uncommitted changes. Commit the files the task touched, then run this again:",
                 " M a.txt"};
         },
         true},
        {"nothing to land", [](LandBench& b) { return b.task; }, 0,
         [](LandBench&) { return Lines{"Nothing to land: task-x has no commits beyond main."}; }, true,
         [](LandBench& b) { EXPECT_FALSE(fs::exists(b.marker().parent_path())); }},
        {"behind",
         [](LandBench& b) {
             // Main has moved and the task has no commits. The answer is still to rebase, with
             // code 2, and not "Nothing to land".
             b.repo.commit_file(b.main(), "c.txt", "later\n", "later on main");
             return b.task;
         },
         2, [](LandBench&) { return rebase_lines("task-x"); }, true},
        {"diverged",
         [](LandBench& b) {
             b.repo.commit_file(b.main(), "c.txt", "later\n", "later on main");
             b.task_commit("a.txt", 1, "task");
             return b.task;
         },
         2, [](LandBench&) { return rebase_lines("task-x"); }, true},
        {"untracked files in the way",
         [](LandBench& b) {
             // Only new.txt is part of the change. other.txt is untracked in the main checkout
             // too, but nothing would overwrite it, so it must not be named.
             b.repo.commit_file(b.task, "new.txt", "the task's\n", "add new.txt");
             test::write_file(b.main() / "new.txt", "a person's\n");
             test::write_file(b.main() / "other.txt", "a person's too\n");
             return b.task;
         },
         4,
         [](LandBench& b) {
             return Lines{"Blocked: untracked files in the main checkout (" + b.main().string() +
                              ") would be overwritten by this change:",
                          "new.txt",
                          "They belong to whoever works there. Ask a person to move or commit them, then run this "
                          "again."};
         },
         true},
        {"conflicting edits",
         [](LandBench& b) {
             b.task_commit("a.txt", 1, "the task's line");
             b.task_commit("b.txt", 1, "the task's line");
             b.earlier_stash();
             change_line(b.main() / "b.txt", 5, "a person's staged line");
             b.repo.git({"add", "b.txt"});
             change_line(b.main() / "a.txt", 1, "a person's line");
             return b.task;
         },
         4,
         [](LandBench& b) {
             return Lines{"Blocked: this change conflicts with uncommitted edits in the main checkout (" +
                              b.main().string() + ") in:",
                          "a.txt",
                          "Those edits belong to whoever works there and nothing was touched. Ask a person to commit "
                          "or finish them, then run this again."};
         },
         true},
        {"edits the change does not touch",
         [](LandBench& b) {
             // The change and the person's edit are in different files, so the fast-forward can go
             // ahead with the edit in place: the expected lines do not mention a carry. The
             // untracked notes.txt gets a notice but does not stop the landing.
             b.task_commit("a.txt", 1, "the task's line");
             test::write_file(b.task / "notes.txt", "untracked\n");
             change_line(b.main() / "b.txt", 1, "a person's line");
             return b.task;
         },
         0,
         [](LandBench& b) {
             return concat({"Not in the commit (untracked here, left behind):", "notes.txt"}, b.landed_lines());
         },
         false,
         [](LandBench& b) {
             EXPECT_EQ(b.head(b.main()), b.head(b.task));
             EXPECT_EQ(b.repo.git({"status", "--short"}), " M b.txt");
             EXPECT_EQ(b.repo.git({"stash", "list"}), "");
             // 16 characters are the whole first line with its line end.
             EXPECT_EQ(test::read_text(b.main() / "a.txt").substr(0, 16), "the task's line\n");
         }},
        {"edits that merge cleanly",
         [](LandBench& b) {
             b.task_commit("a.txt", 1, "the task's line");
             b.task_commit("b.txt", 1, "the task's line");
             // Set aside before the edits below are made, because a stash push would take them
             // along.
             b.earlier_stash();
             change_line(b.main() / "a.txt", 10, "a person's staged line");
             b.repo.git({"add", "a.txt"});
             change_line(b.main() / "b.txt", 10, "a person's line");
             return b.task;
         },
         0,
         [](LandBench& b) {
             return concat({"Carried the uncommitted edits in the main checkout across the fast-forward."},
                           b.landed_lines());
         },
         false,
         [](LandBench& b) {
             EXPECT_EQ(b.head(b.main()), b.head(b.task));
             EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "a.txt");  // staged stays staged
             EXPECT_EQ(b.repo.git({"diff", "--name-only"}), "b.txt");
             auto const a = lines_of(test::read_text(b.main() / "a.txt"));
             EXPECT_EQ(a.front(), "the task's line");
             EXPECT_EQ(a.back(), "a person's staged line");
             EXPECT_EQ(lines_of(test::read_text(b.main() / "b.txt")).back(), "a person's line");
             // The older entry is the only one and is stash@{0} again, so the script removed its
             // own safety copy after the edits came back.
             EXPECT_EQ(b.repo.git({"stash", "list"}), "stash@{0}: On main: earlier work");
             EXPECT_EQ(test::read_text(b.marker()), b.head(b.task) + "\n");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LandBench b;
        auto const where = c.arrange(b);
        // Taken after `arrange`, so that the person's edits count as part of the state to be kept.
        auto const before = b.main_state();
        auto const landing = b.land(where);
        EXPECT_EQ(landing.code, c.code) << landing.err;
        // The expected lines are built only now, since landed_lines() reads the repository.
        EXPECT_EQ(landing.out, c.out(b)) << landing.err;
        if (c.main_untouched) EXPECT_EQ(b.main_state(), before);
        // Holds for refusals as well as landings: a lock left behind would hold up the next one.
        EXPECT_FALSE(fs::exists(b.lock()));
        c.check(b);
    }
}

// A second landing from the same branch replaces the marker but adds to the history. Each history
// line is main's commit before and after the landing, so the second line begins with the id that
// ended the first.
TEST(LandScript, TheMarkerAndHistoryAreNamedAfterTheBranch) {
    LandBench b("task/a/b");
    // Read before the landing moves main, as the first history line starts from it.
    auto const base = b.head(b.main());
    auto const first = b.task_commit("a.txt", 1, "first");
    auto landing = b.land();
    EXPECT_EQ(landing.code, 0) << landing.err;
    EXPECT_EQ(landing.out, b.landed_lines());
    EXPECT_EQ(b.marker().filename(), "task-a-b");
    EXPECT_EQ(test::read_text(b.marker()), first + "\n");
    EXPECT_EQ(test::read_text(b.history()), base + " " + first + "\n");

    // With no new commit this run must leave the history alone; the exact text compared at the end
    // would show an extra line.
    landing = b.land();
    EXPECT_EQ(landing.code, 0);
    EXPECT_EQ(landing.out, Lines{"Nothing to land: task/a/b has no commits beyond main."});

    auto const second = b.task_commit("a.txt", 2, "second");
    landing = b.land();
    EXPECT_EQ(landing.code, 0) << landing.err;
    EXPECT_EQ(landing.out, b.landed_lines());
    EXPECT_EQ(b.head(b.main()), second);
    EXPECT_EQ(test::read_text(b.marker()), second + "\n");
    EXPECT_EQ(test::read_text(b.history()), base + " " + first + "\n" + first + " " + second + "\n");
}

TEST(LandScript, AStaleLockIsTakenAtOnce) {
    LandBench b;
    b.task_commit("a.txt", 1, "task");
    b.counting_sleep();
    test::write_file(b.lock() / "pid", "2147483000\n");  // no such process
    auto const landing = b.land();
    EXPECT_EQ(landing.code, 0) << landing.err;
    EXPECT_EQ(landing.out, b.landed_lines());
    // The lock was taken over without a single wait. With no call the counting file is never made,
    // which counts as 0.
    EXPECT_EQ(b.sleeps(), 0u);
    EXPECT_FALSE(fs::exists(b.lock()));
}

TEST(LandScript, ALiveOrUnnamedHolderIsWaitedForSixHundredTimes) {
    // Six hundred waits start six hundred programs; the two cases run side by side, with room for a
    // loaded machine.
    struct Case {
        std::string pid;
        // Each case has its own repository, so the two landings cannot wait for each other's lock.
        LandBench b;
        std::string base;
        Landing landing;
    };
    std::vector<std::unique_ptr<Case>> cases;
    // The test's own process id names a holder that is alive for the whole test. The empty text
    // stands for a lock folder without a pid file.
    for (auto const& pid : {std::to_string(::getpid()) + "\n", std::string()}) {
        auto c = std::make_unique<Case>();
        c->pid = pid;
        c->b.task_commit("a.txt", 1, "task");
        c->b.counting_sleep();
        fs::create_directories(c->b.lock());
        if (!pid.empty()) test::write_file(c->b.lock() / "pid", pid);
        c->base = c->b.head(c->b.main());
        cases.push_back(std::move(c));
    }
    {
        // The threads are joined when this block ends, so both results are complete before they
        // are read below.
        std::vector<std::jthread> landings;
        // Longer than the usual 120 s, because each counted wait still starts a program.
        for (auto& c : cases) landings.emplace_back([&c] { c->landing = c->b.land(c->b.task, 280s); });
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c->pid.empty() ? "no pid file" : "a live holder");
        auto const& b = c->b;
        EXPECT_EQ(c->landing.code, 5) << c->landing.err;
        EXPECT_EQ(c->landing.out, Lines{"Another landing has held " + b.lock().string() +
                                        " for 10 minutes. Remove it if no landing is running, then run this again."});
        // One wait for each second of the 10 minutes the message speaks of.
        EXPECT_EQ(b.sleeps(), 600u);
        EXPECT_TRUE(fs::is_directory(b.lock()));  // the holder's lock stays
        // For the case without a pid file both sides are empty: the script must not have written
        // its own id into a lock it does not hold.
        EXPECT_EQ(test::read_text(b.lock() / "pid"), c->pid);
        EXPECT_EQ(b.head(b.main()), c->base);
    }
}

// The signal comes while the script holds the lock and before main has moved. The script must
// catch it, remove the lock and end with its own code 5 instead of dying from the signal.
TEST(LandScript, AnInterruptedLandingEndsWithFiveAndFreesTheLock) {
    LandBench b;
    b.task_commit("a.txt", 1, "task");
    auto const held = b.bin() / "held";
    // The first "git status" (the lock is held by then) waits until it is ended.
    b.git_wrapper(fmt::format("case $args in *\" status \"*) : > \"{}\"; while :; do sleep 0.05; done ;; esac",
                              held.string()));
    auto options = b.options(b.task);
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Null;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error().text;
    // Without this wait the signal could arrive before the script has taken the lock, and the test
    // would show nothing.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(held); }));
    // The lock names the script's own shell, which is the process started here. A later landing
    // uses this id to tell a live holder from a stale lock.
    EXPECT_EQ(test::read_text(b.lock() / "pid"), std::to_string(child->pid()) + "\n");
    // The signal goes to the whole group because a shell runs its trap only after the program in
    // the foreground has ended. Sent to the script alone, it would wait on the looping wrapper.
    child->kill_group(SIGTERM);
    auto const status = child->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 5);
    EXPECT_FALSE(fs::exists(b.lock()));
}

// The edits a clean carry moves across, with a git that misbehaves around it.
class CarryBench : public LandBench {
public:
    CarryBench() {
        task_commit("a.txt", 1, "the task's line");
        task_commit("b.txt", 1, "the task's line");
        earlier_stash();
        change_line(main() / "a.txt", 10, "a person's staged line");
        repo.git({"add", "a.txt"});
        change_line(main() / "b.txt", 10, "a person's line");
        base = head(main());
    }
    // Main's commit before the landing: the start of the expected history line, or where main must
    // still be when the landing stops.
    std::string base;
};

// Ends the landing right after the fast-forward that moves the main checkout; what it leaves.
void interrupt_after_the_fast_forward(LandBench const& b, std::string const& base, bool carry) {
    // Both callers run the same steps, so the trace says which one failed.
    SCOPED_TRACE(carry ? "carrying edits" : "plain fast-forward");
    auto const held = b.bin() / "held";
    // The wrapper lets the real merge finish and stops only if it succeeded. Main has then moved,
    // but the script has not yet heard back from git, which is the narrowest moment for recording
    // the landing.
    b.git_wrapper("", fmt::format("case $args in *\" merge --ff-only \"*) if [ $status -eq 0 ]; then : > \"{}\"; "
                                  "while :; do sleep 0.05; done; fi ;; esac",
                                  held.string()));
    auto child = platform::spawn(b.options(b.task));
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(held); }));
    child->kill_group(SIGTERM);
    // Collects the output while it waits, since the lines are compared here; the interruption
    // before the landing discards them.
    auto const watched = platform::watch(*child, {.limit = 60s});
    ASSERT_EQ(watched.end, platform::WatchEnd::Exited) << watched.error;
    EXPECT_EQ(watched.status.code, 5) << watched.err;
    auto const task_head = b.head(b.task);
    Lines expected{fmt::format("Interrupted, but task-x had landed on main in {} ({}): the landing is recorded.",
                               b.main().string(), b.repo.git(b.task, {"rev-parse", "--short", "HEAD"}))};
    // In the carry the person's edits were set aside before the fast-forward, so the message must
    // say where their copy is.
    if (carry) expected.push_back("A copy of the main checkout's uncommitted edits stays in stash@{0}.");
    EXPECT_EQ(lines_of(watched.out), expected) << watched.err;
    EXPECT_EQ(b.head(b.main()), task_head);
    EXPECT_EQ(test::read_text(b.marker()), task_head + "\n");
    // The record is complete although the script was stopped before its normal end.
    EXPECT_EQ(test::read_text(b.history()), base + " " + task_head + "\n");
    EXPECT_FALSE(fs::exists(b.lock()));

    // Run again, there is nothing left to land, and the record stays as it is.
    fs::remove(b.bin() / "git");
    auto const again = b.land();
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, Lines{"Nothing to land: task-x has no commits beyond main."});
    // Still a single line: the second run did not record the same landing twice.
    EXPECT_EQ(test::read_text(b.history()), base + " " + task_head + "\n");
}

TEST(LandScript, AnInterruptionAfterTheFastForwardStillRecordsTheLanding) {
    {
        LandBench b;
        auto const base = b.head(b.main());
        b.task_commit("a.txt", 1, "task");
        interrupt_after_the_fast_forward(b, base, false);
    }
    // The commits and edits are already made by CarryBench, and its `base` was read after them;
    // none of them moves main.
    CarryBench b;  // the fast-forward after the main checkout's edits were set aside
    interrupt_after_the_fast_forward(b, b.base, true);
}

TEST(LandScript, AnEditMadeDuringTheCarryStopsItUntouched) {
    CarryBench b;
    // Someone saves b.txt right after the safety copy is stored.
    b.git_wrapper("", fmt::format("case $args in *\" stash store \"*) echo late >> \"{}\" ;; esac",
                                  (b.main() / "b.txt").string()));
    auto const landing = b.land();
    EXPECT_EQ(landing.code, 5) << landing.err;
    EXPECT_EQ(landing.out, Lines{"The main checkout changed while its edits were being set aside; nothing was "
                                 "touched. Run this again."});
    auto const b_lines = lines_of(test::read_text(b.main() / "b.txt"));
    // The late line is the eleventh, and the person's earlier edit is still the tenth.
    EXPECT_EQ(b_lines.back(), "late");
    EXPECT_EQ(b_lines.at(9), "a person's line");
    EXPECT_EQ(b.head(b.main()), b.base);
    EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "a.txt");
    // The safety copy made in this run is gone again, because the edits never left the main
    // checkout.
    EXPECT_EQ(b.repo.git({"stash", "list"}), "stash@{0}: On main: earlier work");
    // Main did not move, so nothing may be recorded as landed.
    EXPECT_FALSE(fs::exists(b.marker()));
    EXPECT_FALSE(fs::exists(b.lock()));
}

TEST(LandScript, EditsThatDoNotComeBackLeaveTheirCopyAndTheMarker) {
    CarryBench b;
    // The wrapper exits before it calls the real git, so the edits are not brought back at all,
    // whatever git would have made of them.
    b.git_wrapper("case $args in *\" stash apply \"*) exit 1 ;; esac");
    auto const landing = b.land();
    EXPECT_EQ(landing.code, 5) << landing.err;
    EXPECT_EQ(landing.out,
              (Lines{"Landed, but the main checkout's uncommitted edits did not come back cleanly.",
                     "They are safe in stash@{0}: tell the person who works in " + b.main().string() +
                         " to run 'git stash pop' there."}));
    // The code is 5, yet the change is on main. The marker and the history must say so, since they
    // record the landing and not the return of the edits.
    EXPECT_EQ(b.head(b.main()), b.head(b.task));
    EXPECT_EQ(test::read_text(b.marker()), b.head(b.task) + "\n");
    EXPECT_EQ(test::read_text(b.history()), b.base + " " + b.head(b.task) + "\n");
    // The new copy is on top, which is why the message names stash@{0}, and the older entry has
    // moved down to stash@{1}.
    EXPECT_EQ(b.repo.git({"stash", "list"}),
              "stash@{0}: palvenor land task-x: safety copy of the uncommitted edits\n"
              "stash@{1}: On main: earlier work");
    // Does what the message tells the person to do, to show that the copy holds both the staged
    // and the unstaged edit and still applies on top of the landed change.
    b.repo.git({"stash", "pop", "--quiet"});
    EXPECT_EQ(lines_of(test::read_text(b.main() / "a.txt")).back(), "a person's staged line");
    EXPECT_EQ(lines_of(test::read_text(b.main() / "b.txt")).back(), "a person's line");
    EXPECT_FALSE(fs::exists(b.lock()));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
