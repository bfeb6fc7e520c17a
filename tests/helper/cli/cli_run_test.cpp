// ctest-label: cli
// The lifecycle commands as real processes against the fake workspace: pair, run and its exit codes,
// interrupts at any moment (with a library's thread that takes signals too), the service process,
// rename and unpair.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fakes/workspace.h"
#include "helper/src/home/config.h"
#include "helper/src/home/held.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "test_support/helper_process.h"
#include "test_support/interrupts.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/real_python.h"
#include "test_support/running_program.h"
#include "test_support/signed_builds.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Writes on disk what a pairing leaves there, so that most tests need no `pair` command: the
// workspace's folder, its config and its secret. The checks are EXPECT because an ASSERT cannot be
// used in a function that returns a value; a failed write marks the test and the folder is still
// returned.
helper::WorkspaceDir add_pairing(std::filesystem::path const& home, std::string const& address, std::string const& helper_id,
                                 std::string const& secret, std::string const& mode = "personal") {
    auto const dir = helper::workspace_dir(home, address);
    std::filesystem::create_directories(dir.dir);
    // The config says "file" because the secret is written to a file just below; the two have to
    // agree for the helper to find it. The service tests pass "shared" as the mode here and to
    // add_helper alike.
    helper::Config config{.workspace = address, .helper_id = helper_id, .name = "Desk", .mode = mode, .secret_store = "file"};
    EXPECT_TRUE(helper::save_config(dir.dir, config));
    EXPECT_TRUE(helper::write_secret_file(dir, secret));
    return dir;
}

// What one helper installation touches, in folders of the test's own. Tests declare it before the
// workspace and the processes, so it is destroyed after them and the folders outlast the handles
// of what used them.
struct Home {
    test::TempDir home;
    test::TempDir agents;
    test::RecordingSystemctl systemctl;
    // Takes `extra` by value so that the agent host's folder can be appended to whatever the test
    // passes. Without that variable the agent host would not be pointed at this test's folder.
    test::HelperEnv env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        extra.emplace_back("PALVENOR_AGENT_HOST_HOME", agents.path().string());
        return {.home = home.path(), .path_first = systemctl.dir(), .extra = std::move(extra)};
    }
};

// Starts the helper and returns at once, with the process still running. Its output is discarded,
// so these tests judge it by its exit code, its status file, its log and what the workspace
// received. A spawn that fails throws in value() or ends the test there.
platform::Child start_helper(std::vector<std::string> args, test::HelperEnv const& env,
                             std::filesystem::path const& program = test::helper_program()) {
    platform::ProcessOptions options;
    options.argv.push_back(program.string());
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.env = env.entries();
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Null;
    return platform::spawn(options).value();
}

// Reads the status file every 50 ms until it shows `state`. A status that is missing or cannot be
// read counts as "not yet". A state that comes and goes between two reads can be missed, so wait
// for states that last. With a limit of zero the file is not read at all.
bool wait_for_state(std::filesystem::path const& dir, std::string const& state, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto status = helper::read_status(dir);
        if (status && status->state == state) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}


// One run serves both pairings of the home. Both must be online before the signal, or a status
// written before serving began could hide that one of the two runners did not mark its end.
TEST(CliRun, CtrlCEndsWith130AndMarksEveryStatusStopped) {
    Home h;
    FakeWorkspace one;
    FakeWorkspace two;
    one.set_poll_hold(500ms);
    two.set_poll_hold(500ms);
    auto const dir_one = add_pairing(h.home.path(), one.address(), one.add_helper("pvh_one"), "pvh_one");
    auto const dir_two = add_pairing(h.home.path(), two.address(), two.add_helper("pvh_two"), "pvh_two");
    auto child = start_helper({"run"}, h.env());
    ASSERT_TRUE(wait_for_state(dir_one.dir, "online", 60s));
    ASSERT_TRUE(wait_for_state(dir_two.dir, "online", 60s));
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    auto const status = child.wait_for(60s);
    ASSERT_TRUE(status);
    // 130 is 128 + 2, the shell's way to write an end by SIGINT, but here the helper exits with it
    // by itself. The later tests expect the same 130 for SIGTERM and SIGHUP, so it is the code of
    // a stopped run and does not follow the signal's number.
    EXPECT_EQ(status->code, 130);
    for (auto const& dir : {dir_one.dir, dir_two.dir}) {
        auto const written = helper::read_status(dir);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->state, "stopped") << dir;
    }
}

// When a test interrupts the helper: as soon as it takes the signal, while its runner starts (the
// workspace holds its first call), once it is online, and while a job's action and a child of that
// action run.
enum class Moment { Taken, Starting, Online, ActionRunning };

// Words for the trace of a failed case. The switch has no default, so a compiler that checks enum
// switches can point out a moment added without its text; the empty return is for values outside
// the enum.
char const* to_text(Moment moment) {
    switch (moment) {
    case Moment::Taken: return "as soon as it is taken";
    case Moment::Starting: return "while starting";
    case Moment::Online: return "once online";
    case Moment::ActionRunning: return "while an action runs";
    }
    return "";
}

// One row of the interrupt tables, which the tests of `run` and of the service share. It stays an
// aggregate so that a row can be written as {Taken, SIGTERM, To::Process}.
struct Interrupt {
    Moment moment;
    int sig;
    test::SignalTo to;
};

// An action that starts a child, writes "<its own pid> <the child's pid>" to `pids` and waits.
void write_waiting_action(std::filesystem::path const& folder, std::filesystem::path const& pids) {
    std::filesystem::create_directories(folder);
    // The pids go to a ".part" file that is then renamed, so the file read_pids waits for appears
    // with both numbers already in it. Both sleeps last 600 s, far longer than the waits of the
    // test, so a process found gone was ended and did not just run out.
    std::ofstream(folder / "wait_here.py") << "import os, subprocess, time\n"
                                              "from palvenor import action\n"
                                              "@action\n"
                                              "def wait_here(run):\n"
                                              "    child = subprocess.Popen(['sleep', '600'])\n"
                                              "    with open('" << pids.string() << ".part', 'w') as f:\n"
                                              "        f.write('%d %d' % (os.getpid(), child.pid))\n"
                                              "    os.rename('" << pids.string() << ".part', '" << pids.string() << "')\n"
                                              "    time.sleep(600)\n"
                                              "    return {}\n";
}

// Waits for the file to exist and then reads it a single time, which is enough because the action
// renames it into place complete. "4711 4712" gives {4711, 4712}. At the limit it returns an empty
// list, which the caller notices by the count.
std::vector<pid_t> read_pids(std::filesystem::path const& file, std::chrono::milliseconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > until) return {};
        std::this_thread::sleep_for(50ms);
    }
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

// The interrupted helper and the processes that must be gone once it ended.
struct InterruptedHelper {
    // Empty until interrupt() has started the helper. expect_ended_cleanly uses it without asking,
    // so it must be handed a value that interrupt() returned.
    std::optional<platform::Child> child;
    // The pids the action wrote, if one ran, followed by the descendants seen just before the
    // signal. A pid may be in here twice, which does no harm: each entry is only checked for
    // having ended.
    std::vector<pid_t> processes;
};

// Starts the helper with `args` and the early thread in a home paired with `ws`, waits for the case's
// moment and sends the case's signal.
InterruptedHelper interrupt(Interrupt const& c, std::vector<std::string> args, Home const& h, FakeWorkspace& ws,
                            helper::WorkspaceDir const& dir, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The answer to script, the action and the job are all put in place before the helper starts,
    // so that it meets them on its first calls. Then the moment is awaited, the processes are
    // noted and the signal is sent, in that order.
    InterruptedHelper out;
    auto const self = std::string(FakeWorkspace::kBase) + "/self";
    auto const pids = h.home.path() / "action.pids";
    // Ten minutes is far more than the 60 s waits below, so the helper is still inside its first
    // call when the signal comes and has to give that call up to end in time.
    if (c.moment == Moment::Starting) ws.script("GET", self, fakes::Scripted{.delay = std::chrono::minutes(10)}, -1);
    if (c.moment == Moment::ActionRunning) {
        EXPECT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
        write_waiting_action(dir.dir / "actions", pids);
        ws.add_job(Value{{"id", "job-1"}, {"title", "Wait here"}, {"action", "wait_here"}, {"inputs", Value::object()}});
    }
    for (auto& e : test::early_thread_env()) extra.push_back(std::move(e));
    out.child = start_helper(std::move(args), h.env(std::move(extra)));
    auto const pid = out.child->pid();
    // Each moment is recognised by something visible from outside: a handler in place, a request
    // at the workspace, a state in the status file or the pids written by the action. Sleeping for
    // a guessed time instead would make the cases depend on the machine's speed.
    switch (c.moment) {
    // Before a handler is in place the signal's default effect would kill the process, and
    // expect_ended_cleanly would see an end by signal instead of an exit code. So the signal is
    // held back until the process catches it.
    case Moment::Taken: EXPECT_TRUE(test::wait_until_caught(pid, c.sig, 60s)); break;
    case Moment::Starting:
        // Both are needed: the request shows that the first call is open, and the status shows
        // that the runner has written "starting". After this the status must exist, which
        // expect_ended_cleanly relies on for every moment but Taken.
        EXPECT_TRUE(ws.wait_for_requests("GET", self, 1, 60s));
        EXPECT_TRUE(wait_for_state(dir.dir, "starting", 60s));
        break;
    case Moment::Online: EXPECT_TRUE(wait_for_state(dir.dir, "online", 60s)); break;
    case Moment::ActionRunning:
        // The limit is twice that of the other moments, since the job must first be taken and
        // Python started. Two pids are expected, the action's own and its child's.
        out.processes = read_pids(pids, 120s);
        EXPECT_EQ(out.processes.size(), 2u) << "the action did not start its child";
        break;
    }
    // Has to come before the signal: once the helper has ended, its children belong to another
    // parent and can no longer be found by starting from its pid.
    for (auto const below : test::descendants(pid)) out.processes.push_back(below);
    EXPECT_TRUE(test::send_signal(pid, c.sig, c.to));
    return out;
}

// The helper ended with `code` (not by the signal), its status says "stopped" and nothing it started
// is left. Taken before the runner wrote anything, the status may not be there yet; it is never live.
void expect_ended_cleanly(InterruptedHelper& interrupted, Interrupt const& c, helper::WorkspaceDir const& dir, int code) {
    // A failed ASSERT in here leaves this function only; the calling loop goes on with its next
    // case. Waiting for the helper's end comes first, because the status and the processes below
    // are judged as they are after it.
    auto const status = interrupted.child->wait_for(60s);
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_EQ(status->code, code);
    // An end by signal is told apart from an exit, so a helper that was simply killed cannot pass
    // for one that handled its stop.
    EXPECT_EQ(status->signal, 0);
    auto const written = helper::read_status(dir.dir);
    // For Taken a missing status is accepted, but one that is there must say "stopped" like the
    // others; for the other moments it has to exist.
    if (c.moment != Moment::Taken || written) {
        ASSERT_TRUE(written);
        EXPECT_EQ(written->state, "stopped");
    }
    for (auto const pid : interrupted.processes) EXPECT_TRUE(test::process_ended(pid)) << "process " << pid << " is left";
}

TEST(CliRun, AnInterruptAtAnyMomentEndsWith130StoppedAndNothingLeft) {
    using enum Moment;
    using To = test::SignalTo;
    // Nine rows out of the 24 that four moments, three signals and two targets would give. Each
    // moment is met with at least two signals and with both targets, so a handler that works only
    // on the main thread, or only for one signal, shows up.
    Interrupt const cases[] = {
        {Taken, SIGTERM, To::Process},       {Taken, SIGINT, To::EarlyThread},
        {Starting, SIGTERM, To::EarlyThread}, {Starting, SIGHUP, To::Process},
        {Online, SIGINT, To::EarlyThread},   {Online, SIGTERM, To::Process},
        {Online, SIGHUP, To::EarlyThread},   {ActionRunning, SIGTERM, To::EarlyThread},
        {ActionRunning, SIGINT, To::Process},
    };
    for (auto const& c : cases) {
        // Tells which row failed, as the checks sit in shared functions and their own lines would
        // not say it. sigabbrev_np gives the short name, "TERM" for SIGTERM.
        SCOPED_TRACE(fmt::format("{} to {} {}", sigabbrev_np(c.sig), test::to_text(c.to), to_text(c.moment)));
        // A new home and workspace for each row: a status or job left by the row before could
        // otherwise satisfy a wait too early.
        Home h;
        FakeWorkspace ws;
        ws.set_poll_hold(500ms);
        auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_i"), "pvh_i");
        auto run = interrupt(c, {"run"}, h, ws, dir);
        expect_ended_cleanly(run, c, dir, 130);
    }
}

// An action that waits, `silent`, or one that starts a child and waits, `parent`: it writes its pid
// ("<its pid> <the child's pid>" for `parent`) as the name of a file of its own in `pids`.
enum class StartsChild { No, Yes };
// Differs from the overload above in that many jobs may run the action at once: each process makes
// a file of its own, so none overwrites another's. The pid is in the name and the file stays
// empty, so a reader cannot meet a half-written number.
void write_waiting_action(std::filesystem::path const& folder, std::filesystem::path const& pids, StartsChild child) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(pids);
    // Chooses the script's file name, the function's name and its body together. Jobs name the
    // action "parent" or "silent", so the names must change in step with the jobs that use them.
    bool const parent = child == StartsChild::Yes;
    std::ofstream(folder / (parent ? "parent.py" : "silent.py"))
        << "import os, subprocess, time\n"
           "from palvenor import action\n"
           "@action\n"
           "def " << (parent ? "parent" : "silent") << "(run):\n"
        << (parent ? "    child = subprocess.Popen(['sleep', '600'])\n"
                     "    name = '%d %d' % (os.getpid(), child.pid)\n"
                   : "    name = str(os.getpid())\n")
        << "    open(os.path.join('" << pids.string() << "', name), 'w').close()\n"
           "    time.sleep(600)\n"
           "    return {}\n";
}

// The pids that the actions of write_waiting_action wrote.
std::vector<pid_t> pids_written(std::filesystem::path const& pids) {
    // Collects the numbers of all file names into one list: "4711" adds one pid and "4711 4712"
    // adds two. Callers therefore compare with a number of processes and not of files. The order
    // is that of the directory and says nothing about the order of starting.
    std::vector<pid_t> out;
    // With an error code, a folder that does not exist yet gives an empty list instead of an
    // exception, so this can be polled from the start.
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(pids, ec)) {
        std::istringstream in(e.path().filename().string());
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    }
    return out;
}

// Processes of this machine whose command line names `text`.
std::vector<pid_t> processes_naming(std::string const& text) {
    // Finds processes that did not get as far as writing their pid, by looking for `text` in each
    // command line. Pass something particular to the test, such as a path in its temporary folder:
    // a short or common text would match processes of others.
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("/proc", ec)) {
        auto const name = e.path().filename().string();
        // Among the entries of /proc the ones named by digits alone are processes; this skips
        // names such as "self" or "meminfo", on which stoi below would throw.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended since the directory was read leaves a file that cannot be opened or
        // is empty, so its line matches nothing. The arguments in it are separated by zero bytes,
        // which a std::string holds and find() passes over.
        std::ifstream in(e.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(in)), {});
        if (line.find(text) != std::string::npos && !test::process_gone(std::stoi(name))) out.push_back(std::stoi(name));
    }
    return out;
}

// Brings the run to a known point with four jobs in hand, each in a different or deliberately
// unfinished state, and stops it there. The holds make that point certain, so the outcome of every
// job can be named beforehand.
TEST(CliRun, AStopWithJobsRunningAndMoreQueuedLeavesNoActionAndFinishesEveryJobItTook) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_s"), "pvh_s");
    ASSERT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
    auto const actions = dir.dir / "actions";
    auto const pids = h.home.path() / "pids";
    write_waiting_action(actions, pids, StartsChild::No);
    // Writes its pid before it reports progress, so once the workspace has seen that report the
    // pid file of this action exists too.
    std::ofstream(actions / "reporting.py") << "import os, time\n"
                                               "from palvenor import action\n"
                                               "@action\n"
                                               "def reporting(run):\n"
                                               "    open(os.path.join('" << pids.string() << "', str(os.getpid())), 'w').close()\n"
                                               "    run.progress(0.5, 'half way')\n"
                                               "    time.sleep(600)\n"
                                               "    return {}\n";
    // What the run takes at once: two silent actions; one whose progress report the workspace holds
    // unanswered, so that its worker is still waiting at the stop; and a claim the workspace answers
    // only once the stop is under way. Then eight more jobs, none of them to be taken.
    auto const jobs = std::string(FakeWorkspace::kBase) + "/self/jobs/";
    // Both holds are set before any job is offered, or the run could get its answers before they
    // took effect.
    ws.hold(jobs + "job-3/progress", true);
    ws.hold(jobs + "job-4/claim", true);
    std::vector<std::string> ids;
    // The order of adding decides the roles: job-1 and job-2 are silent, job-3 reports progress
    // and job-4 is caught in its claim. job-5 to job-12 show that a stopping run takes nothing
    // more.
    for (int i = 1; i <= 12; ++i) {
        ids.push_back(fmt::format("job-{}", i));
        ws.add_job(Value{{"id", ids.back()}, {"title", "Silent"}, {"action", i == 3 ? "reporting" : "silent"}, {"inputs", Value::object()}});
    }
    auto child = start_helper({"run"}, h.env());
    // These two requests prove that job-3's worker waits for an answer and that job-4's claim is
    // open. A signal sent sooner could find the run with fewer jobs, and the expected errors below
    // would not fit.
    ASSERT_TRUE(ws.wait_for_requests("POST", jobs + "job-3/progress", 1, 120s)) << "the run did not report progress";
    ASSERT_TRUE(ws.wait_for_requests("POST", jobs + "job-4/claim", 1, 120s)) << "the run did not claim a fourth job";
    // Three pids and not four: job-4 has no action yet, because its claim is still unanswered.
    auto const until = std::chrono::steady_clock::now() + 120s;
    while (pids_written(pids).size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pids_written(pids).size(), 3u) << "the run did not start three actions";
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // The claim is answered once the stop has killed the actions.
    for (auto const pid : pids_written(pids)) EXPECT_TRUE(test::process_ended(pid, 30s)) << "action " << pid << " is left";
    // Released only now, so the answer reaches a run that is already stopping. job-4 is then
    // claimed but has not run, which is why its error differs from that of the other three. Left
    // on hold, the claim would stay unanswered while the helper is awaited.
    ws.hold(jobs + "job-4/claim", false);
    auto const status = child.wait_for(60s);
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_EQ(status->code, 130);
    auto const written = helper::read_status(dir.dir);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, "stopped");

    // Every action that wrote its pid, before or after the signal, has ended, and no process of the
    // actions folder is left (one that had not yet written its pid included).
    for (auto const pid : processes_naming(actions.string())) {
        EXPECT_TRUE(test::process_ended(pid, 5s)) << "process " << pid << " is left";
        ::kill(pid, SIGKILL);   // so that a failure leaves nothing behind on this machine
    }
    // Each job it held when the signal came finished as failed, saying why; no job taken after it.
    std::map<std::string, std::string> const finished = {
        {"job-1", "The helper stopped before the job ended"},
        {"job-2", "The helper stopped before the job ended"},
        {"job-3", "The helper stopped before the job ended"},
        {"job-4", "The helper stopped before the job could run"},
    };
    // Goes through all twelve jobs, not just the four in the map, so that a job claimed after the
    // signal fails the first check. job-5 onwards are expected to be unclaimed and have nothing
    // more to compare.
    for (auto const& id : ids) {
        auto const it = finished.find(id);
        EXPECT_EQ(ws.job_claimed(id), it != finished.end()) << id;
        if (it == finished.end()) continue;
        auto const finish = ws.job_finish(id);
        ASSERT_TRUE(finish) << id << " was taken and never finished";
        // Compares the whole report and not single fields, so an additional field such as outputs
        // on a failed job would be noticed too.
        EXPECT_EQ(finish->dump(), Value({{"status", "failed"}, {"error", it->second}}).dump()) << id;
        // The content alone would look right if a job were finished twice with the same words; the
        // count rules that out.
        EXPECT_EQ(ws.finish_count(id), 1u) << id;
    }
}

// The exit code tells whoever started the run why it ended, so each reason has its own number.
// Each block has a home of its own, so that no pairing or status is carried to the next.
TEST(CliRun, ExitCodesOfARun) {
    // 2: nothing paired.
    {
        Home h;
        auto const result = test::run_helper({"run"}, h.env());
        EXPECT_EQ(result.status.code, 2);
        EXPECT_EQ(result.err, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");
    }
    // 3: the workspace removed this helper.
    {
        Home h;
        FakeWorkspace ws;
        auto const id = ws.add_helper("pvh_gone");
        // The helper is removed at the workspace while the pairing is still written to disk. So
        // the run starts with a pairing that looks whole and learns of the removal from the
        // workspace's answer.
        ws.remove_helper(id);
        auto const dir = add_pairing(h.home.path(), ws.address(), id, "pvh_gone");
        auto const result = test::run_helper({"run"}, h.env(), 30s);
        EXPECT_EQ(result.status.code, 3) << result.err;
        auto const status = helper::read_status(dir.dir);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "removed");
    }
    // 4: another live helper takes this workspace's jobs (it holds the workspace's runner lock).
    {
        Home h;
        FakeWorkspace ws;
        auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_busy"), "pvh_busy");
        // The test process itself plays the other helper. `held` must stay in scope until the run
        // has ended, because the lock is kept through it.
        auto const held = helper::take_runner_lock(dir.dir);
        ASSERT_TRUE(held) << held.error().text;
        // The status carries the test's own pid and the present time, so it describes a process
        // that really lives and a state that is fresh, to go with the lock.
        helper::Status other{.state = "online", .workspace = ws.address(), .pid = static_cast<std::uint32_t>(::getpid()),
                             .updated = static_cast<std::uint64_t>(std::time(nullptr))};
        ASSERT_TRUE(helper::write_status(dir.dir, other));
        auto const result = test::run_helper({"run"}, h.env(), 30s);
        EXPECT_EQ(result.status.code, 4);
        EXPECT_NE(result.err.find("Another helper on this computer already takes jobs from these workspaces: stop it first.\n"),
                  std::string::npos)
            << result.err;
    }
}

// Two `run`s of one home started at the same moment: both children are forked first and wait on
// one pipe, whose end each reads only once the test and both children have closed its writing end.
std::array<pid_t, 2> start_two_runs_together(std::vector<std::string> argv, std::vector<std::string> env,
                                             std::array<std::filesystem::path, 2> const& outputs) {
    // The argument lists are built before any fork: a child forked from a process with threads
    // should do nothing but simple system calls until it runs its program, and allocating memory
    // is not among them. The pointers lead into `argv` and `env`, taken by value, which live until
    // the function returns.
    std::vector<char*> args, envs;
    for (auto& a : argv) args.push_back(a.data());
    // execve finds the end of each list by a null pointer, so both lists get one.
    args.push_back(nullptr);
    for (auto& e : env) envs.push_back(e.data());
    envs.push_back(nullptr);
    int gate[2];
    EXPECT_EQ(::pipe(gate), 0);
    std::array<int, 2> out{};
    // O_TRUNC empties what the last round wrote, so each text belongs to its own round. O_CLOEXEC
    // closes these descriptors when the helper starts; its output and errors go on through the
    // copies that dup2 makes, which do not carry that flag.
    for (int i = 0; i < 2; ++i) out[i] = ::open(outputs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::array<pid_t, 2> pids{};
    for (int i = 0; i < 2; ++i) {
        // The first child waits while the second is forked. Each child closes its own copy of the
        // writing end, and the test closes the last one after the loop; only then does reading
        // give 0, for both at the same time. A child that kept its copy would wait for itself.
        pids[i] = ::fork();
        if (pids[i] == 0) {
            ::close(gate[1]);
            // Nothing is ever written to the pipe, so this byte stays unused and the end of the
            // pipe is the message. A read broken off by a signal is repeated; another error ends
            // the wait.
            char c;
            for (ssize_t n; (n = ::read(gate[0], &c, 1)) != 0;)
                if (n < 0 && errno != EINTR) break;
            ::dup2(out[i], 1);
            ::dup2(out[i], 2);
            ::execve(args[0], args.data(), envs.data());
            ::_exit(127);
        }
    }
    ::close(gate[1]);
    ::close(gate[0]);
    // The children have their own copies, so the test gives up its own here and does not gather
    // two more open files in each round.
    for (int fd : out) ::close(fd);
    return pids;
}

// A forked run: its exit code once it has ended (reaped once), killed at the end of its round when
// it still runs then.
struct ForkedRun {
    pid_t pid = -1;
    // Kept once known, because a process can be waited for successfully a single time. Later calls
    // answer from here and do not ask the system about a pid that may by then belong to another
    // process.
    std::optional<int> code;
    // Not explicit, so that an array can be filled straight from pids. Copying is forbidden below
    // because two owners would each try to kill and reap the same process.
    ForkedRun(pid_t p) : pid(p) {}
    ForkedRun(ForkedRun const&) = delete;
    ~ForkedRun() {
        // The test for a pid above 0 matters: after a failed fork it is -1, and kill(-1) signals
        // every process the user may signal. A run that has ended is only reaped; one that still
        // runs is killed and then waited for, so that no zombie stays.
        if (pid > 0 && !ended_within(0ms) && ::kill(pid, SIGKILL) == 0) (void)ended_within(60s);
    }
    // The exit code once it has ended, or none when it still runs at `limit`.
    std::optional<int> ended_within(std::chrono::milliseconds limit) {
        // Looks at least once even with a limit of 0 ms, which makes that call a plain "has it
        // ended?". An exit gives its own code, and a death by signal gives 128 plus the signal: a
        // run killed by an unhandled SIGTERM shows 143 and cannot be taken for the 130 of an
        // orderly stop.
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!code) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() >= until) break;
            else std::this_thread::sleep_for(20ms);
        }
        return code;
    }
};

// Gives the bytes unchanged, and an empty string when the file cannot be opened, so that a missing
// file shows up as a failed comparison or search and not as an exception.
std::string file_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Guards the race for the workspace's lock when neither run has a head start. Whichever wins is
// fine; what must hold is that one serves and publishes while the other is refused.
TEST(CliRun, OfTwoRunsStartedTogetherExactlyOneServes) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(300ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_two"), "pvh_two");
    std::array<std::filesystem::path, 2> const outputs{h.home.path() / "run-a.txt", h.home.path() / "run-b.txt"};
    // Repeated because a race may go well by chance. The home stays the same through the rounds,
    // so each later one also starts from the status file and lock file left by the run before.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Taken anew in each round: the count at the workspace goes on growing, and the check at
        // the end expects it to be one higher, so the refused run must not have published its
        // manifest.
        auto const published = ws.manifest_count();
        auto const pids = start_two_runs_together({test::helper_program().string(), "run"}, h.env().entries(), outputs);
        // Declared inside the loop, so when an ASSERT leaves the test early, or a round ends, what
        // still runs is killed before the home is removed.
        ForkedRun runs[2] = {pids[0], pids[1]};
        // The one that does not serve ends with 4 and says why; the other serves until it is stopped.
        int loser = -1;
        // The roles are not known beforehand, so both runs are asked until one has ended, and its
        // index is kept for the rest of the round.
        ASSERT_TRUE(test::eventually([&] {
            for (int i = 0; i < 2 && loser < 0; ++i)
                if (runs[i].ended_within(0ms)) loser = i;
            return loser >= 0;
        }, 60s));
        // The other index of the two: 0 gives 1 and 1 gives 0.
        int const server = 1 - loser;
        EXPECT_EQ(runs[loser].code, 4) << file_text(outputs[loser]);
        // The pid is compared as well as the state, so that it is the surviving run's own status
        // and not one written by another process that satisfies the wait.
        ASSERT_TRUE(test::eventually([&] {
            auto const status = helper::read_status(dir.dir);
            return status && status->state == "online" && status->pid == static_cast<std::uint32_t>(pids[server]);
        }, 60s));
        EXPECT_FALSE(runs[server].ended_within(0ms)) << "the serving run ended";
        ASSERT_EQ(::kill(pids[server], SIGTERM), 0);
        EXPECT_EQ(runs[server].ended_within(60s), 130);
        // Read after both have ended, so the texts are complete.
        auto const served = file_text(outputs[server]);
        auto const refused = file_text(outputs[loser]);
        EXPECT_NE(served.find("Online as "), std::string::npos) << served;
        EXPECT_EQ(refused.find("Online as "), std::string::npos) << refused;
        EXPECT_NE(refused.find("Another helper on this computer already takes jobs from these workspaces: stop it first.\n"),
                  std::string::npos)
            << refused;
        EXPECT_EQ(ws.manifest_count(), published + 1);
    }
}

// A damaged pairing must not be treated as no pairing: that would invite the user to pair again
// and lose what the file still holds. So each command has to name the file, fail with 1 and leave
// its bytes alone.
TEST(CliRun, APairingFileThatDoesNotLoadIsNamedAndLeftAsItIs) {
    Home h;
    FakeWorkspace ws;
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_bad"), "pvh_bad");
    auto const path = dir.dir / "config.json";
    // Read before the first case overwrites it, as the cut case is made from the real config.
    auto const whole = file_text(path);
    struct Case {
        std::string name;
        std::string text;
        std::string error;   // the reading error, without its line and column when empty
    };
    // The place where the cut text breaks off depends on the config's length, and that on the
    // workspace's address, so this case gives no error text. The check below then compares only up
    // to "is not valid: ".
    Case const cases[] = {{"cut in half", whole.substr(0, whole.size() / 2), ""},
                          {"empty", "", "EOF while parsing a value at line 1 column 0"},
                          {"not JSON", "workspace = a\n", "expected value at line 1 column 1"}};
    std::vector<std::vector<std::string>> const commands = {
        {"status"}, {"run"}, {"rename", "Studio"}, {"unpair"}, {"status", "--workspace", ws.address()}};
    for (auto const& c : cases) {
        // Written once for each case and not for each command. The check of the file after each
        // command therefore also secures that the next one meets the same damage.
        test::write_text(path, c.text);
        for (auto const& command : commands) {
            SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(command, " ")));
            auto const result = test::run_helper(command, h.env(), 30s);
            EXPECT_EQ(result.status.code, 1) << result.out << result.err;
            auto const said = fmt::format("{} is not valid: {}", path.string(), c.error);
            EXPECT_TRUE(result.err.starts_with(said)) << result.err;
            EXPECT_EQ(result.err.find("not paired"), std::string::npos) << result.err;
            EXPECT_EQ(file_text(path), c.text);
        }
    }
    // Renaming and unpairing normally go to the workspace. That no such request came in shows that
    // both stopped at the unreadable file before changing anything there.
    EXPECT_TRUE(ws.requests("PATCH", "/v1/helpers/self").empty());
    EXPECT_TRUE(ws.requests("DELETE", "/v1/helpers/self").empty());
}

// A run killed with -9 lets go of the workspace's runner lock and leaves its status live. The next run,
// started at once, takes over however fresh that status is (one written in the future counts as live),
// finishes each job the killed run left once, and says nothing of another helper; a run started while
// that one serves is refused with 4.
TEST(CliRun, AKilledRunLeavesNoActionAndTheNextRunStartedAtOnceFinishesItsJobsOnce) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_k"), "pvh_k");
    ASSERT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
    auto const pids = h.home.path() / "pids";
    // Actions with a child of their own, so the test covers processes two levels below the run and
    // not only those it started directly.
    write_waiting_action(dir.dir / "actions", pids, StartsChild::Yes);
    for (auto const* id : {"k-1", "k-2"})
        ws.add_job(Value{{"id", id}, {"title", "Parent"}, {"action", "parent"}, {"inputs", Value::object()}});
    auto run = start_helper({"run"}, h.env());
    // Two jobs, each with an action and its child, make four pids.
    ASSERT_TRUE(test::eventually([&] { return pids_written(pids).size() == 4; }, 120s)) << "the actions did not start";
    auto const left = pids_written(pids);
    // SIGKILL cannot be caught, so the helper has no chance to clean up. What ends its actions
    // must work without it, which the check of every pid in `left` shows.
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    ASSERT_TRUE(run.wait_for(60s));
    for (auto const pid : left) EXPECT_TRUE(test::process_ended(pid, 10s)) << "process " << pid << " outlived the run";

    auto killed = helper::read_status(dir.dir);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->pid, static_cast<std::uint32_t>(run.pid()));
    // An hour ahead, so however slow the machine is, the status cannot grow stale before the next
    // run reads it. Were it allowed to age, a run that trusted the status more than the lock could
    // still pass.
    killed->updated = helper::unix_now() + 3600;
    ASSERT_TRUE(helper::write_status(dir.dir, *killed));
    // Checks the test's own premise: if this status did not count as live, the takeover below
    // would prove nothing.
    ASSERT_TRUE(helper::status_is_live(*killed));
    platform::ProcessOptions options;
    options.argv = {test::helper_program().string(), "run"};
    options.env = h.env().entries();
    // Started through RunningProgram and not start_helper, because what this run prints is
    // examined below.
    test::RunningProgram next(options);
    // The status left on disk was written by the killed run and may say "online" as well, so the
    // new pid is what shows that the next run has taken over.
    ASSERT_TRUE(test::eventually([&] {
        auto const status = helper::read_status(dir.dir);
        return status && status->state == "online" && status->pid == static_cast<std::uint32_t>(next.pid());
    }, 60s)) << next.output();
    ASSERT_TRUE(test::eventually([&] { return ws.job_finish("k-1") && ws.job_finish("k-2"); }, 60s))
        << "the next run did not finish the jobs";

    // Proves that the takeover left the lock working: while the next run serves, a third is turned
    // away like any second run.
    auto const refused = test::run_helper({"run"}, h.env(), 60s);
    EXPECT_EQ(refused.status.code, 4) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Another helper on this computer already takes jobs from these workspaces: stop it first.\n"),
              std::string::npos)
        << refused.err;

    next.signal(SIGTERM);
    auto const ended = next.wait(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 130);
    // Asked for after the end, when nothing more can be added. Both wordings of the advice to stop
    // another helper are searched for, since neither fits a run whose rival is dead.
    auto const said = next.output();
    EXPECT_EQ(said.find("stop it first"), std::string::npos) << said;
    EXPECT_EQ(said.find("stop that one first"), std::string::npos) << said;
    for (auto const* id : {"k-1", "k-2"}) {
        EXPECT_EQ(ws.job_finish(id), (Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}})) << id;
        EXPECT_EQ(ws.finish_count(id), 1u) << id;
    }
    for (auto const pid : left) ::kill(pid, SIGKILL);   // so that a failure leaves nothing behind on this machine
    // A "held-" file records the jobs a run has in hand. With both jobs finished none may remain,
    // or a later run would find them again.
    for (auto const& e : std::filesystem::directory_iterator(dir.dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("held-")) << e.path();
}

// An action that answers at once.
void write_quick_action(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    // Returns the id of its own job, so that the outputs show which job a reported result belongs
    // to and a mix-up between jobs would be seen.
    std::ofstream(folder / "quick.py") << "from palvenor import action\n"
                                          "@action\n"
                                          "def quick(run):\n"
                                          "    return {'job': run.job_id}\n";
}

// Three results exist but cannot be delivered, each for another reason. The first run has to stop
// in time all the same and keep them, and the second has to deliver or drop each one.
TEST(CliRun, AResultThatCouldNotBeReportedAtAStopIsReportedOnceByTheNextRun) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_o"), "pvh_o");
    ASSERT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
    write_quick_action(dir.dir / "actions");
    auto finish = [](std::string const& id) { return fmt::format("/v1/helpers/self/jobs/{}/finish", id); };
    // Refused (the connection closes unanswered), hanging (no answer at all), and one the workspace
    // forgets before the next run.
    ws.script("POST", finish("refused"), fakes::Scripted{.drop = true}, -1);
    // This request stays open for ten minutes, while the helper must end within 60 s of the
    // signal. So the stop may not wait for the answer.
    ws.script("POST", finish("hanging"), fakes::Scripted{.delay = std::chrono::minutes(10)}, -1);
    ws.script("POST", finish("forgotten"), fakes::Scripted{.drop = true}, -1);
    std::vector<std::string> const ids{"refused", "hanging", "forgotten"};
    for (auto const& id : ids) ws.add_job(Value{{"id", id}, {"title", "Quick"}, {"action", "quick"}, {"inputs", Value::object()}});
    auto run = start_helper({"run"}, h.env());
    // A first attempt to report each job shows that its result was there before the signal.
    // Without this wait a job might be stopped while running and count as failed.
    for (auto const& id : ids) ASSERT_TRUE(ws.wait_for_requests("POST", finish(id), 1, 120s)) << id;
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    auto const ended = run.wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 130);
    // Kept also for its length: the next run appends to the same log, and its part is later cut
    // off at this point.
    auto const log = file_text(h.home.path() / "helper.log");
    auto const said = log.find("could not be reported before the stop: the next run of this workspace reports them.");
    ASSERT_NE(said, std::string::npos) << log;
    // Cuts out the line around the match. With line ends at 100 and 220 it takes 119 characters
    // from 101 on. For the first line of the log there is no line end before it, and the unsigned
    // arithmetic comes out at position 0.
    auto const line = log.substr(log.rfind('\n', said) + 1, log.find('\n', said) - log.rfind('\n', said) - 1);
    for (auto const& id : ids) EXPECT_NE(line.find(id), std::string::npos) << line;
    EXPECT_EQ(log.find("Could not report job refused: "), std::string::npos) << "each result said once, in the stop's line";

    // From here the workspace accepts "refused" and "hanging" as usual; only "forgotten" gets an
    // answer of its own, that the job is unknown. It must be scripted before the next run starts.
    ws.clear_scripts();
    ws.script("POST", finish("forgotten"), fakes::Scripted::detail(404, "No such job."));
    auto next = start_helper({"run"}, h.env());
    ASSERT_TRUE(test::eventually([&] { return ws.job_finish("refused") && ws.job_finish("hanging"); }, 60s));
    // Counts the requests of both runs. The one from before the stop is the first, so the second
    // must come from the next run.
    ASSERT_TRUE(ws.wait_for_requests("POST", finish("forgotten"), 2, 60s));
    ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    ASSERT_TRUE(next.wait_for(60s));
    for (auto const* id : {"refused", "hanging"}) {
        EXPECT_EQ(ws.job_finish(id), (Value{{"status", "done"}, {"outputs", {{"job", id}}}})) << id;
        EXPECT_EQ(ws.finish_count(id), 1u) << id;
    }
    // The request arrived but was answered with 404, so it does not count as a finish: the result
    // was dropped and not delivered.
    EXPECT_EQ(ws.finish_count("forgotten"), 0u);
    // Skips what the first run wrote. The check below that nothing is left unreported would
    // otherwise find the first run's own line.
    auto const next_log = file_text(h.home.path() / "helper.log").substr(log.size());
    EXPECT_NE(next_log.find("Job forgotten is gone from the workspace (the workspace answered 404: No such job.); the result "
                            "an earlier run left for it was dropped."),
              std::string::npos)
        << next_log;
    EXPECT_EQ(next_log.find("could not be reported before the stop"), std::string::npos) << next_log;
    for (auto const& e : std::filesystem::directory_iterator(dir.dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("held-")) << e.path();
}

// Two jobs a gone run left, one with its result and one without, that the workspace does not take in
// (a gateway's 503) until the run is stopped: each line says what waits, and the next run, which the
// workspace answers, reports the result and finishes the other as failed.
TEST(CliRun, JobsAnEarlierRunLeftThatTheWorkspaceDoesNotTakeBeforeTheStopWaitForTheNextRun) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_l"), "pvh_l");
    auto finish = [](std::string const& id) { return fmt::format("/v1/helpers/self/jobs/{}/finish", id); };
    // The record needs an owner that really existed and is now gone. A process is started for its
    // mark, which is read while it lives, and is then killed and reaped, so that the run finds no
    // living owner.
    auto gone = platform::spawn({.argv = {"sleep", "600"}, .out = platform::Stdio::Null, .err = platform::Stdio::Null}).value();
    auto const owner = platform::process_mark(gone.pid()).value();
    gone.kill_and_reap();
    helper::HeldRecord earlier{.owner = owner};
    // "left-r" has its result and needs only to be reported; "left-n" has none, so nothing but a
    // failure can be reported for it. The two take different paths and get different lines in the
    // log.
    earlier.jobs.push_back(helper::HeldEntry{.id = "left-r", .result = helper::HeldResult{.done = true, .outputs = {{"n", 1}}}});
    earlier.jobs.push_back(helper::HeldEntry{.id = "left-n"});
    // The name of the file comes from the pid of the owner, and its text carries the same owner,
    // just as a run that is gone would leave it.
    test::write_text(helper::held_path(dir.dir, owner.pid), helper::held_text(earlier));
    for (auto const* id : {"left-r", "left-n"}) {
        // Added as already taken, since the earlier run had claimed them; offered as new jobs they
        // would be run instead of settled from the record.
        ws.add_taken_job(Value{{"id", id}, {"title", "Earlier"}, {"action", "quick"}});
        ws.script("POST", finish(id), fakes::Scripted::detail(503, "Busy."), -1);
    }

    auto run = start_helper({"run"}, h.env());
    // Two requests for each job show that the run tried again after the first 503 and did not give
    // the job up.
    for (auto const* id : {"left-r", "left-n"}) ASSERT_TRUE(ws.wait_for_requests("POST", finish(id), 2, 120s)) << id;
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    auto const ended = run.wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 130);
    auto const log = file_text(h.home.path() / "helper.log");
    for (auto const* line :
         {"Could not report job left-r yet (the workspace answered 503: Busy.); its result waits to be reported until the "
          "workspace answers.",
          "Could not finish job left-n as failed yet (the workspace answered 503: Busy.); an earlier run left it unfinished, "
          "and it waits until the workspace answers.",
          "The results of job(s) left-r could not be reported before the stop: the next run of this workspace reports them.",
          "Job(s) left-n could not be finished before the stop: the next run of this workspace finishes them as failed."})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // A job without a result must not be listed among the results that wait; it belongs in the
    // line about unfinished jobs.
    EXPECT_EQ(log.find("The results of job(s) left-r, left-n"), std::string::npos) << log;

    ws.clear_scripts();
    auto next = start_helper({"run"}, h.env());
    ASSERT_TRUE(test::eventually([&] { return ws.job_finish("left-r") && ws.job_finish("left-n"); }, 60s));
    ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
    ASSERT_TRUE(next.wait_for(60s));
    // The outputs are those written into the record above, so they have passed unchanged through
    // the file and two runs.
    EXPECT_EQ(ws.job_finish("left-r"), (Value{{"status", "done"}, {"outputs", {{"n", 1}}}}));
    EXPECT_EQ(ws.job_finish("left-n"), (Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}}));
    auto const next_log = file_text(h.home.path() / "helper.log").substr(log.size());
    EXPECT_NE(next_log.find("Reported the result of job left-r, which an earlier run could not report."), std::string::npos)
        << next_log;
    EXPECT_NE(next_log.find("Finished job left-n as failed: The helper stopped before the job ended."), std::string::npos)
        << next_log;
    for (auto const& e : std::filesystem::directory_iterator(dir.dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("held-")) << e.path();
}

TEST(CliPair, ApprovedPairingPrintsTheCodeAndStopsWithNoRun) {
    Home h;
    FakeWorkspace ws;
    // Has the workspace approve by itself, as nobody is there to enter the code.
    ws.set_auto_approve(true);
    // The quotes in the name test its escaping: the text Big "Desk" has to be printed with a
    // backslash before each inner quote.
    auto const result = test::run_helper({"pair", ws.address(), "--no-browser", "--no-run", "--name", "Big \"Desk\""},
                                         h.env({{"PALVENOR_HELPER_SECRET_STORE", "file"}}), 30s);
    ASSERT_EQ(result.status.code, 0) << result.err;
    // The code differs from one pairing to the next, so the expected text takes it from the
    // workspace's own record.
    auto const pairing = ws.pairings().at(0);
    auto const dir = helper::workspace_dir(h.home.path(), ws.address());
    // The whole output is compared, blank lines included. {0} is the address, {1} the code and {2}
    // the folder for actions, and the first two are used more than once.
    EXPECT_EQ(result.out, fmt::format("\nPair this computer with {0}\n\n    {1}\n\n"
                                      "Enter the code in Palvenor under Integrations > Palvenor Helper, or open:\n"
                                      "    {0}/?integrations=helpers&code={1}\n"
                                      "The code lasts 10 minutes.\n\n"
                                      "Paired with {0} as \"Big \\\"Desk\\\"\", a personal helper of its owner.\n"
                                      "Its actions go in {2}\n"
                                      "Start taking jobs with: palvenor-helper run\n",
                                      ws.address(), pairing.code, (dir.dir / "actions").string()));
    auto const config = helper::load_config(dir.dir);
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->helper_id.empty());
    // The folder it names is there to copy actions into, with no run yet; unpairing takes it again.
    EXPECT_TRUE(std::filesystem::is_directory(dir.dir / "actions"));
    // Run with the same secret store as the pairing, so that it looks for the secret where that
    // one put it. As this was the sole pairing, the "workspaces" folder above it must go as well.
    auto const unpaired = test::run_helper({"unpair"}, h.env({{"PALVENOR_HELPER_SECRET_STORE", "file"}}), 30s);
    ASSERT_EQ(unpaired.status.code, 0) << unpaired.err;
    EXPECT_FALSE(std::filesystem::exists(h.home.path() / "workspaces"));
}

TEST(CliPair, AddressesThatAreNotWebAddressesAreUsageErrors) {
    Home h;
    auto const result = test::run_helper({"pair", "not a web address"}, h.env());
    EXPECT_EQ(result.status.code, 2) << result.err;
    // Blanks alone count as no address, and are refused like a malformed one.
    auto const nothing = test::run_helper({"pair", "   "}, h.env());
    EXPECT_EQ(nothing.status.code, 2) << nothing.err;
}

TEST(CliRename, TrimsTheNameAndStoresTheWorkspacesAnswer) {
    Home h;
    FakeWorkspace ws;
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_r"), "pvh_r");
    // Refused with 1, unlike a bad address for `pair`, which gives 2. It must also not reach the
    // workspace: the single PATCH counted below belongs to the second command.
    auto const blank = test::run_helper({"rename", "   "}, h.env());
    EXPECT_EQ(blank.status.code, 1);
    EXPECT_EQ(blank.err, "Give the computer a name.\n");

    auto const renamed = test::run_helper({"rename", "  Studio PC  "}, h.env());
    ASSERT_EQ(renamed.status.code, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "This computer is now Studio PC.\n");
    auto const patches = ws.requests("PATCH", "/v1/helpers/self");
    ASSERT_EQ(patches.size(), 1u);
    // The name is trimmed before it is sent, and the config has to end up with the same text.
    EXPECT_EQ(patches[0].json(), (Value{{"name", "Studio PC"}}));
    EXPECT_EQ(helper::load_config(dir.dir)->name, "Studio PC");
}

TEST(CliUnpair, NothingPairedIsNoFailure) {
    Home h;
    auto const result = test::run_helper({"unpair"}, h.env());
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.out, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");
    // The pairing is there only so that `--workspace` has something to choose from. The address
    // asked for is not among the pairings, which gives 2, whereas having no pairing at all counts
    // as success.
    add_pairing(h.home.path(), "https://a.example", "helper-1", "pvh_a");
    auto const other = test::run_helper({"unpair", "--workspace", "b.example"}, h.env());
    EXPECT_EQ(other.status.code, 2);
}

TEST(CliUnpair, WhileARunServesTheWorkspaceNothingOfItStaysOnceTheRunHasEnded) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_u"), "pvh_u");
    auto run = start_helper({"run"}, h.env());
    ASSERT_TRUE(wait_for_state(dir.dir, "online", 60s));
    // The run holds the workspace's lock while the unpairing removes the folder.
    auto const unpaired = test::run_helper({"unpair"}, h.env(), 60s);
    ASSERT_EQ(unpaired.status.code, 0) << unpaired.err;
    // No signal is sent: the run has to notice by itself that its workspace is gone and end.
    ASSERT_TRUE(run.wait_for(60s)) << "the run went on after its workspace was unpaired";
    // Only for the message of a failed check. The folder should be missing by now, and the error
    // code keeps listing it from throwing.
    std::vector<std::string> left;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(h.home.path() / "workspaces", ec))
        left.push_back(e.path().filename().string());
    EXPECT_FALSE(std::filesystem::exists(h.home.path() / "workspaces")) << fmt::format("{}", fmt::join(left, ", "));
}

TEST(CliService, StopMarksTheStatusStoppedAndEndsWithZero) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_s", "Desk", "shared"), "pvh_s", "shared");
    // Started as the service manager would: INVOCATION_ID is the variable systemd sets for each
    // start of a unit.
    auto child = start_helper({"--home", h.home.path().string(), "--managed", "service", "run"},
                              h.env({{"INVOCATION_ID", "0123456789abcdef"}}));
    ASSERT_TRUE(wait_for_state(dir.dir, "online", 60s));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto const status = child.wait_for(60s);
    ASSERT_TRUE(status);
    // The same SIGTERM gives 130 for a plain `run`. For a service a stop that was asked for is a
    // normal end, and systemd would take another code for a failure.
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(helper::read_status(dir.dir)->state, "stopped");
}

// systemd's stop with four actions running: each job is finished once, saying that the helper stopped.
TEST(CliService, AStopWithActionsRunningFinishesEachJobAsStoppedByTheHelper) {
    Home h;
    FakeWorkspace ws;
    ws.set_poll_hold(500ms);
    auto const dir =
        add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_s", "Desk", "shared"), "pvh_s", "shared");
    ASSERT_TRUE(helper::save_computer(h.home.path(), helper::Computer{.python = {test::real_python()}}));
    auto const pids = h.home.path() / "pids";
    write_waiting_action(dir.dir / "actions", pids, StartsChild::No);
    std::vector<std::string> const ids = {"s-1", "s-2", "s-3", "s-4"};
    for (auto const& id : ids)
        ws.add_job(Value{{"id", id}, {"title", "Silent"}, {"action", "silent"}, {"inputs", Value::object()}});
    auto service = start_helper({"--home", h.home.path().string(), "--managed", "service", "run"},
                                h.env({{"INVOCATION_ID", "0123456789abcdef"}}));
    // The run must have all four in hand before the signal; a job not yet taken would stay
    // unfinished at the workspace and fail the checks at the end.
    ASSERT_TRUE(test::eventually([&] { return pids_written(pids).size() == ids.size(); }, 120s))
        << "the actions did not start";
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    auto const status = service.wait_for(60s);
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_EQ(status->code, 0);
    // The list is read again after the end, so an action that wrote its pid late is checked too.
    for (auto const pid : pids_written(pids)) {
        EXPECT_TRUE(test::process_ended(pid, 10s)) << "action " << pid << " is left";
        ::kill(pid, SIGKILL);  // so that a failure leaves nothing behind on this machine
    }
    for (auto const& id : ids) {
        EXPECT_EQ(ws.job_finish(id),
                  (Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}}))
            << id;
        EXPECT_EQ(ws.finish_count(id), 1u) << id;
    }
}

TEST(CliService, AnInterruptWhileItStartsOrServesEndsItWithZeroAndStopped) {
    using enum Moment;
    using To = test::SignalTo;
    // Covers the start and the serving. A stop with actions running has its own test above, so
    // that moment is left out here.
    Interrupt const cases[] = {
        {Taken, SIGTERM, To::Process}, {Starting, SIGTERM, To::EarlyThread}, {Online, SIGTERM, To::EarlyThread},
        {Online, SIGINT, To::Process},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} to {} {}", sigabbrev_np(c.sig), test::to_text(c.to), to_text(c.moment)));
        Home h;
        FakeWorkspace ws;
        ws.set_poll_hold(500ms);
        auto const dir = add_pairing(h.home.path(), ws.address(), ws.add_helper("pvh_s", "Desk", "shared"), "pvh_s", "shared");
        auto service = interrupt(c, {"--home", h.home.path().string(), "--managed", "service", "run"}, h, ws, dir,
                                 {{"INVOCATION_ID", "0123456789abcdef"}});
        expect_ended_cleanly(service, c, dir, 0);
    }
}

// Follows one update from the workspace's offer through the signed download to the swapped files.
// No signal is sent: the service ends by itself once the new program is in place.
TEST(CliService, AnUpdateInstalledUnderTheServiceEndsItWith75AndSwapsTheProgram) {
    auto const keys = test::build_release_keys();
    if (!keys) GTEST_SKIP() << "this build checks updates against a release key the tests cannot sign with";
    Home h;
    test::TempDir tmp;
    test::BuildServer server;
    // The service runs an installed copy of this build's helper.
    auto const bin = tmp.path() / "bin";
    // The update replaces the program file it runs from, so the service gets a copy. Run from the
    // build folder, it would overwrite the helper that the other tests use.
    auto const program = test::installed_copy(bin);
    test::write_file(h.home.path() / "installed-version", "0.2.27\n");

    // A small script stands in as the new program. Its text is plainly different from the real
    // helper, so comparing the file afterwards shows without doubt which one is in place.
    std::string const build = "#!/bin/sh\necho 'palvenor-helper 0.2.28'\n";
    server.put("build", build);
    // The signature and the hash offered below are both made from the very bytes served as
    // "build"; change one without the others and the update no longer matches. The version in the
    // signature is the offered one too.
    server.put("build.minisig", test::sign(tmp.path(), *keys, build, test::trusted_for("0.2.28", "app")));
    server.ws.set_update("app", Value{{"update", {{"version", "0.2.28"}, {"kind", "app"}, {"url", server.url("build")},
                                                  {"sha256", helper::secret_hash(build)}}}});
    auto const dir = add_pairing(h.home.path(), server.ws.address(), server.ws.add_helper("pvh_u", "Desk", "shared"),
                                 "pvh_u", "shared");

    // The short periods let the check for an update come within the 30 s the test waits. The
    // program passed is the installed copy, since that is the file to be replaced.
    auto child = start_helper({"--home", h.home.path().string(), "--managed", "service", "run"},
                              h.env({{"INVOCATION_ID", "0123456789abcdef"}, {"PALVENOR_HELPER_TEST_PERIODS", "short"}}),
                              program);
    auto const status = child.wait_for(30s);
    ASSERT_TRUE(status) << "the service did not end";
    // Not the 0 of a stop that was asked for, so an end for an update can be told from an ordinary
    // one.
    EXPECT_EQ(status->code, 75);
    // The new build sits at the program's path, the running one beside it; the service manager's
    // restart runs the new one.
    EXPECT_EQ(test::read_text(program), build);
    // The size equals that of this build's helper, which shows that the old program was moved
    // aside and not lost. The name with ".new" must be gone, as a leftover would mean that the
    // swap stopped halfway.
    EXPECT_EQ(std::filesystem::file_size(bin / "palvenor-helper.old"), std::filesystem::file_size(test::helper_program()));
    EXPECT_FALSE(std::filesystem::exists(bin / ".palvenor-helper.new"));
    // Was 0.2.27 before the start, so the installation also recorded the new version.
    EXPECT_EQ(test::read_text(h.home.path() / "installed-version"), "0.2.28\n");
    auto const asked = server.ws.requests("GET", std::string(FakeWorkspace::kBase) + "/self/update");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].query_value("kind"), "app");
    // Ending for an update also marks the status, so the service started next does not find one
    // that still looks live.
    EXPECT_EQ(helper::read_status(dir.dir)->state, "stopped");
}
}  // namespace
