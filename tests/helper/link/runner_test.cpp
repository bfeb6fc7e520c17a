// ctest-label: link
#include "helper/src/link/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "fakes/workspace.h"
#include "helper/src/actions/relay.h"
#include "helper/src/home/held.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/link/job.h"
#include "platform/process.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/refusing_port.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::status_state;

// Counts places where `text` starts, not lines: the search goes on one character after each hit,
// so two hits on one line count as two and overlapping hits count too ("aa" in "aaa" gives 2). The
// callers pass whole log sentences and expect 0 or 1.
std::size_t count_lines(std::string const& log, std::string const& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// A gate that holds actions until the test opens it.
struct Gate {
    // Guards `open` and `waiting`; the condition variable is notified after each change that
    // someone may be waiting for.
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;        // actions that may pass
    // Actions that are inside pass() at this moment.
    int waiting = 0;
    // Called on a job's worker thread. It counts itself as waiting, blocks until a permit is
    // there, then uses that permit up. After 10 s it goes on without one, so a test that fails
    // before it opens the gate does not leave the worker blocked for good.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return open > 0; });
        --open;
        --waiting;
    }
    // Permits add up and are kept until used, so a let() that comes before the matching pass() is
    // not lost. All waiters are woken, since one call may let several through.
    void let(int n) {
        std::lock_guard lock(mutex);
        open += n;
        changed.notify_all();
    }
    // How many actions are blocked right now. The number falls again as they leave, so a test
    // compares it while the gate is shut.
    int held() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

// Standard output through a pipe, so that a test sees the log's lines as they are written.
class StdoutTap {
public:
    // `text` has no newline at its end. `at` is when the reader thread cut the line out of the
    // pipe, so it can lag a little behind the moment the line was written.
    struct Line {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    // Puts a pipe in the place of descriptor 1 and starts a thread that reads it. Whatever runs in
    // the process and writes to standard output is caught until the destructor puts the old
    // descriptor back, so one tap at a time should be alive, and not together with gtest's
    // CaptureStdout.
    StdoutTap() {
        // Text still buffered from before belongs to the old standard output. Unflushed, it would
        // come out through the pipe and be counted as the runner's.
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
        // Keeps the real standard output reachable while descriptor 1 points at the pipe. The
        // pipe's writing end is then closed under its own number, so that descriptor 1 is the one
        // left and replacing it later gives the reader its end of file.
        m_saved = ::dup(1);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        m_read = fds[0];
        // The thread reads until the pipe's writing end is gone. It starts in the constructor's
        // body, when the mutex, the condition variable and the list it uses have already been
        // built.
        m_reader = std::thread([this] {
            // Carries an unfinished line over to the next read. After "a\nb\nc" the lines "a" and
            // "b" are stored and "c" stays here until its newline comes; text without a newline at
            // the end of the pipe is not stored.
            std::string partial;
            char buf[4096];
            for (ssize_t n; (n = ::read(m_read, buf, sizeof buf)) > 0;) {
                partial.append(buf, static_cast<std::size_t>(n));
                // Taken for each chunk and not for the whole loop, so that wait_for() and lines()
                // can look at the list while the thread is blocked in read().
                std::lock_guard lock(m_mutex);
                for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                    m_lines.push_back({partial.substr(0, nl), std::chrono::steady_clock::now()});
                // One notification for a whole chunk is enough, because the waiters count the
                // matching lines afresh each time they wake.
                m_changed.notify_all();
            }
        });
    }
    // The order matters: flush while descriptor 1 is still the pipe, so the last lines reach the
    // reader; put the old output back, which ends the reader's loop; join; and close the reading
    // end last, when no thread reads from it. Joining before the old output is back would wait for
    // ever.
    ~StdoutTap() {
        std::fflush(stdout);
        ::dup2(m_saved, 1);  // closes the pipe's last writing end: the reader ends
        ::close(m_saved);
        m_reader.join();
        ::close(m_read);
    }
    // The lines that contain `text`, once there are `count` of them (fewer when `limit` passed first).
    std::vector<Line> wait_for(std::string const& text, std::size_t count, std::chrono::milliseconds limit) {
        // `count` says when to stop waiting and does not cap the answer: all lines that match at
        // that moment come back. So a test that asks for 1 and compares the size with 1 also
        // notices a line said twice. With a limit of 0ms it is a plain look at what has been read
        // so far, used to show that a line is absent.
        std::unique_lock lock(m_mutex);
        // Scans all lines from the start at each call. It reads m_lines without locking, so it may
        // run only while `lock` is held, as it is inside the wait's predicate and after it.
        auto matching = [&] {
            std::vector<Line> found;
            for (auto const& line : m_lines)
                if (line.text.find(text) != std::string::npos) found.push_back(line);
            return found;
        };
        m_changed.wait_for(lock, limit, [&] { return matching().size() >= count; });
        return matching();
    }
    // A copy, so the lines can be examined after the tap is gone and gtest's messages go to the
    // real output again.
    std::vector<Line> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    // The real standard output, kept for the destructor to put back.
    int m_saved = -1;
    int m_read = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
};

// A local port that refuses connections (bound, not listening) until the test opens it; then it
// answers one request with 200 and an empty JSON object.
class LatePort {
public:
    // The number is known before anything listens, so a client can be pointed here first and be
    // refused.
    int port() const { return m_closed.port(); }
    // Starts listening, takes one connection and answers its request; the request's body and when the
    // connection came, or nothing when none came within `limit`.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> answer_one(std::chrono::milliseconds limit) {
        // The socket is bound already and stays with m_closed; listen() is what turns refusals
        // into connections. This function closes just the accepted connection.
        int const fd = m_closed.fd();
        if (::listen(fd, 4) != 0) return std::nullopt;
        // poll() gives 1 when a connection is waiting, 0 when the limit passed and -1 on an error.
        // Anything but 1 means there is nobody to answer, and accept() is not reached, where it
        // could block without a limit.
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        int const conn = ::accept(fd, nullptr, nullptr);
        // Noted before the request is read, so a test that measures how long the client waited
        // between two tries does not count the time the transfer took.
        auto const at = std::chrono::steady_clock::now();
        if (conn < 0) return std::nullopt;
        std::string request;
        char buf[4096];
        // The full length of the request in bytes, unknown (npos) until the blank line after the
        // headers has been seen.
        std::size_t wanted = std::string::npos;
        // Reads until headers and body are complete, the client closes, or nothing arrives for
        // `limit`. The limit counts anew for each read and not for the request as a whole.
        while (wanted == std::string::npos || request.size() < wanted) {
            pollfd readable{conn, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) break;
            ssize_t const n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
            // Searched in everything received so far and not in the last chunk alone, since the
            // four separator bytes may be split over two reads.
            auto const head_end = request.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                std::size_t length = 0;
                auto const at_length = request.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the line's end. A
                // match behind the headers is part of the body and is ignored. Without the header
                // the body counts as empty.
                if (at_length != std::string::npos && at_length < head_end) length = std::stoul(request.substr(at_length + 16));
                // The 4 is the blank line's "\r\n\r\n". With the separator at 120 and a body of 37
                // bytes, the request is complete at 161 bytes.
                wanted = head_end + 4 + length;
            }
        }
        // The length 2 is that of the body "{}". "Connection: close" tells the client not to send
        // a further request on a connection that is closed right after.
        std::string const answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                   "Connection: close\r\n\r\n{}";
        (void)::write(conn, answer.data(), answer.size());
        ::close(conn);
        // Gives the body alone. If the headers never became complete, whatever arrived is
        // returned, so that a failed comparison shows it.
        auto const head_end = request.find("\r\n\r\n");
        return std::make_pair(head_end == std::string::npos ? request : request.substr(head_end + 4), at);
    }

private:
    test::RefusingPort m_closed;
};

// Runs the real run_workspace() on a thread of its own against a fake workspace in the same
// process. A test calls pair(), sets `options` and scripts the fake's answers, then calls start(),
// and at the end end(). start() copies `options`, so later changes to it do not reach a runner
// that is already going.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PALVENOR_AGENT_HOST_HOME", (tmp.path() / "agent-host").c_str(), 1);
        ws.set_poll_hold(100ms);
        forget_log();   // the runner's lines on standard output, however an earlier test opened the log
    }
    // Reached with a valid future when a failed ASSERT left the test before end(); end() itself
    // calls get(), which makes the future invalid. The stop flag has to be set here, because
    // destroying a future from std::async waits for its thread, and the runner does not stop
    // unasked.
    void TearDown() override {
        if (runner.valid()) {
            stop->store(true);
            runner.wait_for(60s);
        }
    }

    // Makes the helper known to the fake workspace and writes the matching pairing to disk. It
    // fills `helper_id` and `folder`, which config(), start() and online() read, so it comes
    // before them.
    void pair(std::string const& mode = "personal") {
        helper_id = ws.add_helper(secret, "Test computer", mode);
        folder = test::write_pairing(home, ws.address(), helper_id, secret, mode);
    }
    // Built by hand to agree with what pair() registered. A test that pairs with another mode has
    // to pass the same mode here through start().
    Config config(std::string const& mode = "personal") const {
        Config c;
        c.workspace = ws.address();
        c.helper_id = helper_id;
        c.name = "Test computer";
        c.mode = mode;
        c.secret_store = "file";
        return c;
    }
    void start(std::string const& mode = "personal") {
        // Everything but the stop flag is handed over by value; the flag is a shared pointer, so
        // end() and the runner see the same one.
        RunnerStart s{.home = home,
                      .workspace_dir = folder,
                      .config = config(mode),
                      .secret = secret,
                      .stop = stop,
                      .update_switch = true,
                      .restart_switch = false,
                      .options = options};
        // The lambda owns its copy of `s`, since the local one is gone as soon as start() returns.
        // std::launch::async forces a thread; with the default policy the runner might not begin
        // until someone asked for its result.
        runner = std::async(std::launch::async, [s] { return run_workspace(s); });
    }
    // Asks the runner to stop and returns how it ended. The flag stays set afterwards: a test that
    // starts a second runner after this must first store false, or that runner would find itself
    // stopped.
    EndCode end() {
        stop->store(true);
        EXPECT_EQ(runner.wait_for(60s), std::future_status::ready);
        // Leaves the future invalid, which tells TearDown() that nothing is left to stop. If the
        // wait above timed out, this blocks until the runner does end.
        return runner.get();
    }
    // Watches the status file the runner writes, not the fake workspace, so true also means that
    // the file has been written.
    bool online() {
        return eventually([&] { return status_state(folder) == "online"; });
    }

    test::TempDir tmp;
    // Built from `tmp`, which must therefore stay declared before it.
    fs::path home = tmp.path() / "home";
    fakes::FakeWorkspace ws;
    std::string secret = "s3cret-value";
    std::string helper_id;
    fs::path folder;
    // Shared, so that copies held by the runner's side stay valid whatever happens to the
    // fixture's own.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    RunnerOptions options = test::fast_runner_options();
    // Declared last and so destroyed first: its destructor waits for the runner's thread while the
    // workspace, the folders and the options that thread uses still exist.
    std::future<EndCode> runner;
};

TEST_F(Runner, AnnouncesItselfComesOnlineAndPublishesItsOffers) {
    pair();
    // Two icon names of 32 characters. A picture is written for the first alone, so the second
    // stands for an icon the workspace asks for and the helper does not have.
    std::string const icon(32, 'a'), uncached(32, 'b');
    test::write_text(home / "icons" / (icon + ".png"), "PNG-BYTES");
    options.services.list_apps = [&](auto const&, auto const&, auto const&) {
        return std::vector<App>{App{.id = "ed-1", .app = "ed", .name = "Ed 1", .version = "1", .path = "/usr/bin/ed",
                                    .icon = icon, .source = "found"},
                                App{.id = "vi", .app = "vi", .name = "Vi", .path = "/usr/bin/vi", .source = "found"}};
    };
    // Asks for an icon that is there, one that is not, and a number in place of a name. Just the
    // first may lead to an upload; the other two must neither stop it nor keep the runner from
    // coming online.
    ws.set_missing_icons(json::Value{icon, uncached, 7});
    // The first look at the workspace is slow, so that "starting" can be seen.
    json::Value self{{"helper", *ws.helper(helper_id)}, {"roots", json::Value::array()}, {"apps", json::Value::array()}};
    auto slow = fakes::Scripted::json(200, self);
    // The state "starting" lasts as long as this first answer is out. Without the 400 ms the
    // runner could be online before the test looks at the file once.
    slow.delay = 400ms;
    ws.script("GET", "/v1/helpers/self", slow);
    StdoutTap out;
    start();

    EXPECT_TRUE(eventually([&] { return status_state(folder) == "starting"; }));
    ASSERT_TRUE(online());
    auto const online_line = out.wait_for("Online as", 1, 20s);
    ASSERT_EQ(online_line.size(), 1u);
    // Compared from the end, because each log line begins with the time of day.
    EXPECT_TRUE(online_line[0].text.ends_with(fmt::format(
        "Online as Test computer (personal) for {}. 2 app(s) found, 0 action(s) in {}, no storage roots seen. "
        "Waiting for jobs; press Ctrl-C to stop.",
        ws.address(), (folder / "actions").string())))
        << online_line[0].text;
    // Waited for separately, since being online does not show that the icon has been sent.
    ASSERT_TRUE(eventually([&] { return ws.icons().size() == 1; }));
    EXPECT_EQ(ws.icons().at(icon), "PNG-BYTES");

    auto manifest = *ws.manifest();
    EXPECT_EQ(manifest["version"], "0.2.27");
    EXPECT_EQ(manifest["os"], "linux");
    ASSERT_EQ(manifest["apps"].size(), 2u);
    EXPECT_EQ(manifest["apps"][0]["icon"], icon);
    // An app without an icon leaves the key out; it does not send an empty or null value.
    EXPECT_FALSE(manifest["apps"][1].contains("icon"));
    EXPECT_EQ(manifest["roots"], json::Value::array());
    // The comparison is with a list, so it fixes the order of the manifest's keys as well as their
    // names. A new key has to be added here at its place.
    std::vector<std::string> keys;
    for (auto const& [k, v] : manifest.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "hostname", "os", "arch", "apps", "actions", "roots", "mounts"}));

    auto status = test::status_json(folder);
    // The runner is a thread of the test program, so the process it names is this one.
    EXPECT_EQ(status["pid"], static_cast<unsigned>(::getpid()));
    EXPECT_EQ(status["mode"], "personal");
    EXPECT_EQ(status["apps"], (json::Value{"Ed 1", "Vi"}));
    EXPECT_EQ(end(), EndCode::stopped);
    EXPECT_EQ(status_state(folder), "stopped");
}

TEST_F(Runner, RunsJobsAndReportsThem) {
    pair();
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    // The quotes in the title show up escaped in the log lines checked below. The name under
    // context.requested_by is what the status and the log say for who asked.
    ws.add_job({{"id", "j1"}, {"title", "Say \"hi\""}, {"action", "demo.say"},
                {"context", {{"requested_by", {{"name", "Ada"}}}}}});
    // Run and reported like the others, but it leaves no trace in the status or the log.
    ws.add_job({{"id", "j2"}, {"title", "Browse"}, {"action", "folders.list"}});
    ws.add_job({{"id", "j3"}, {"title", "No context"}, {"action", "demo.other"}});

    auto finish = ws.wait_for_finish("j1", 20s);
    ASSERT_TRUE(finish);
    // `options` keeps its default run_action here, which answers with the action's name; that is
    // where "echo" comes from.
    EXPECT_EQ(*finish, (json::Value{{"status", "done"}, {"outputs", {{"echo", "demo.say"}}}}));
    ASSERT_TRUE(ws.wait_for_finish("j2", 20s));
    ASSERT_TRUE(ws.wait_for_finish("j3", 20s));
    // The finish reaches the workspace before the status file is sure to show it, so this polls.
    // Two entries are expected for three jobs, because folders.list is left out.
    ASSERT_TRUE(eventually([&] {
        auto jobs = test::status_json(folder)["jobs"];
        return jobs.size() == 2 && jobs[0]["status"] == "done" && jobs[1]["status"] == "done";
    }));
    auto jobs = test::status_json(folder)["jobs"];
    EXPECT_EQ(jobs[0]["id"], "j3");   // newest first; the quiet folders job has no entry
    // What stands in when a job carries no context: j3 was added without one.
    EXPECT_EQ(jobs[0]["asked_by"], "someone");
    EXPECT_EQ(jobs[1]["asked_by"], "Ada");
    EXPECT_EQ(end(), EndCode::stopped);

    auto log = testing::internal::GetCapturedStdout();
    // Past the C++ escapes the line reads: Running "Say \"hi\"" for Ada (job j1).
    EXPECT_EQ(count_lines(log, "Running \"Say \\\"hi\\\"\" for Ada (job j1)."), 1u) << log;
    EXPECT_EQ(count_lines(log, "Done: \"Say \\\"hi\\\"\"."), 1u);
    EXPECT_EQ(count_lines(log, "Browse"), 0u);
    EXPECT_EQ(count_lines(log, "Stopped: no new jobs."), 1u);
}

TEST_F(Runner, HandsEachActionToItsHandler) {
    pair();
    struct Case {
        std::string action;
        json::Value finish;
    };
    auto echoed = [](std::string const& a) { return json::Value{{"status", "done"}, {"outputs", {{"echo", a}}}}; };
    // Pins how exactly an action's name is matched. Names that begin with "agents." reach the
    // coding-tool handler, which turns these down because they name no tool. "agents" without the
    // dot, "Agents.link" with a capital and "code.open " with a trailing blank match no special
    // handler and fall through to run_action, which echoes them.
    Case const cases[] = {
        {"agents.", {{"status", "failed"}, {"error", "The job names no coding tool: claude, codex, cursor, grok or antigravity"}}},
        {"agents.link", {{"status", "failed"}, {"error", "The job names no coding tool: claude, codex, cursor, grok or antigravity"}}},
        {"agents", echoed("agents")},
        {"Agents.link", echoed("Agents.link")},
        {"code.open ", echoed("code.open ")},
    };
    start();
    ASSERT_TRUE(online());
    int n = 0;
    for (auto const& c : cases) ws.add_job({{"id", "d" + std::to_string(++n)}, {"title", c.action}, {"action", c.action}});
    // The exact name, without the blank, goes to its own handler and not to run_action.
    ws.add_job({{"id", "opener"}, {"title", "Open"}, {"action", "code.open"}});
    // Counts again from the start, so that d1 to d5 meet their cases in the order in which they
    // were added.
    n = 0;
    for (auto const& c : cases) {
        auto finish = ws.wait_for_finish("d" + std::to_string(++n), 20s);
        ASSERT_TRUE(finish) << c.action;
        EXPECT_EQ(*finish, c.finish) << c.action;
    }
    auto opened = ws.wait_for_finish("opener", 20s);
    ASSERT_TRUE(opened);
    // Two levels of outcome: the job itself is done, and the failure to open anything is told
    // inside its outputs.
    EXPECT_EQ((*opened)["status"], "done");
    EXPECT_EQ((*opened)["outputs"]["status"], "failed");
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST(QuotedText, EscapesLikeTheLog) {
    struct Case {
        char const* text;
        char const* quoted;
    };
    Case const cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"a\tb\r\n", "\"a\\tb\\r\\n\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"e\xCC\x81", "\"e\\u{301}\""},          // a combining mark
        {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},      // a space that is not a blank
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (auto const& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    // The length is given because a string literal passed as a plain pointer would end at its NUL
    // byte, and the byte under test would be missing.
    EXPECT_EQ(quoted_text(std::string_view("nul\0", 4)), "\"nul\\0\"");
}

TEST_F(Runner, AFifthJobWaitsWhileFourRun) {
    pair();
    Gate gate;
    // Each job blocks in the gate and so holds its slot until the test lets it go.
    options.services.run_action = [&](JobRecord const& job, ActionContext const&) -> JobResult {
        gate.pass();
        return json::Value{{"id", job.id()}};
    };
    start();
    ASSERT_TRUE(online());
    for (int i = 1; i <= 5; ++i) ws.add_job({{"id", "j" + std::to_string(i)}, {"title", "Wait"}, {"action", "demo.wait"}});
    ASSERT_TRUE(eventually([&] { return gate.held() == 4; }));
    // Taken once four jobs are blocked. The same count after the pause shows that a full runner
    // stops asking for jobs and does not merely leave what it is offered.
    auto const polls = ws.requests("GET", "/v1/helpers/self/jobs/next").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gate.held(), 4);
    EXPECT_FALSE(ws.job_claimed("j5"));
    EXPECT_EQ(ws.requests("GET", "/v1/helpers/self/jobs/next").size(), polls);   // no poll while full
    // One permit lets one job end. Its slot is free again, and the runner takes j5.
    gate.let(1);
    ASSERT_TRUE(eventually([&] { return ws.job_claimed("j5"); }));
    // The three that still wait and j5 need four permits; with the one before, that makes five for
    // five jobs.
    gate.let(4);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(ws.wait_for_finish("j" + std::to_string(i), 20s));
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST_F(Runner, FourTricklingRelaysDoNotHoldItsSlotsForGood) {
    pair();
    // A second server in the role of the address that relay jobs fetch from, apart from the
    // workspace that hands out the jobs.
    fakes::FakeWorkspace peer;
    // Lets the slow answers end early. They run on the peer's threads and refer to this flag,
    // which is why it is set before the test returns.
    std::atomic<bool> release{false};
    // One byte every 100 ms, for far longer than the exchange may take.
    peer.route("GET", "/trickle", [&](auto const&, auto& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            // Up to 600 bytes at 100 ms each, about 60 s for one answer.
            for (int i = 0; i < 600 && !release; ++i) {
                // A failed write means the relay has hung up, and returning false ends the answer.
                if (!sink.write("t", 1)) return false;
                std::this_thread::sleep_for(100ms);
            }
            sink.done();
            return true;
        });
    });
    peer.route("GET", "/quick", [](auto const&, auto& res) { res.set_content("ok", "text/plain"); });
    RelayLimits limits;
    // A limit on silence alone would not trip with a byte every 100 ms. The 1500 ms count for the
    // exchange as a whole, so each relay is cut off after some 15 bytes.
    limits.exchange = 1500ms;
    options.services.run_action = [&](JobRecord const& job, ActionContext const&) -> JobResult {
        return relay_call(job.inputs(), limits);
    };
    start();
    ASSERT_TRUE(online());
    for (int i = 1; i <= 4; ++i)
        ws.add_job({{"id", "t" + std::to_string(i)}, {"title", "Trickle"}, {"action", "relay.fetch"},
                    {"inputs", {{"url", peer.address() + "/trickle"}, {"timeout_ms", 1000}}}});
    // Added when four slow relays are already queued. Its finish within 30 s shows that slots come
    // free again long before the slow answers would have ended by themselves.
    ws.add_job({{"id", "q"}, {"title", "Quick"}, {"action", "relay.fetch"},
                {"inputs", {{"url", peer.address() + "/quick"}}}});
    auto quick = ws.wait_for_finish("q", 30s);
    ASSERT_TRUE(quick);
    EXPECT_EQ((*quick)["status"], "done") << quick->dump();
    for (int i = 1; i <= 4; ++i) {
        auto finish = ws.wait_for_finish("t" + std::to_string(i), 30s);
        ASSERT_TRUE(finish);
        // The reason after the colon is left open. What matters is that the failure says the
        // answer had begun and was cut short.
        EXPECT_NE(finish->dump().find("The answer from " + peer.address() + "/trickle stopped part way: "),
                  std::string::npos)
            << finish->dump();
    }
    // Lets answers that may still be trickling come to their end before `peer` is destroyed.
    release = true;
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST_F(Runner, KeepsSilentJobsAliveAndDropsJobsTheWorkspaceEnded) {
    pair();
    // Long enough that a job that returns at once never reaches it, even on a busy machine.
    options.timings.job.keep_alive = 2s;
    options.services.run_action = [&](JobRecord const& job, ActionContext const& context) -> JobResult {
        // The slow job stays quiet until its keep-alive report is in.
        if (job.id() == "slow") ws.wait_for_requests("POST", "/v1/helpers/self/jobs/slow/progress", 1, 60s);
        // The job is ended in the workspace first, so the report that follows is the one that
        // learns of it. The reporter then returns false and the job's own stop flag is set, both
        // by the time the call returns.
        if (job.id() == "ended") {
            ws.end_job("ended");
            EXPECT_FALSE(context.reporter(0.5, "half way"));
            EXPECT_TRUE(context.stop->load());
        }
        // The ended job returns a good result too; the checks below show that it is dropped and
        // not sent.
        return json::Value{{"ok", true}};
    };
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.add_job({{"id", "slow"}, {"title", "Slow"}, {"action", "demo.slow"}});
    ws.add_job({{"id", "quick"}, {"title", "Quick"}, {"action", "demo.quick"}});
    ws.add_job({{"id", "ended"}, {"title", "Ended"}, {"action", "demo.ended"}});
    ASSERT_TRUE(ws.wait_for_finish("slow", 20s));
    ASSERT_TRUE(ws.wait_for_finish("quick", 20s));
    auto progress = ws.job_progress("slow");
    ASSERT_GE(progress.size(), 1u);
    // A keep-alive carries an empty message and no progress number, so it cannot overwrite what an
    // action reported itself.
    EXPECT_EQ(progress[0], (json::Value{{"message", ""}}));
    // The quick job returns well within the 2 s, so no keep-alive falls due.
    EXPECT_TRUE(ws.job_progress("quick").empty());

    // No finish request comes for this job that could be waited for, so the status file is the
    // sign that the runner is through with it.
    ASSERT_TRUE(eventually([&] {
        auto const jobs = test::status_json(folder)["jobs"];
        for (auto const& j : jobs)
            if (j["id"] == "ended") return j["status"] == "failed";
        return false;
    }));
    auto const jobs = test::status_json(folder)["jobs"];
    for (auto const& j : jobs)
        if (j["id"] == "ended") {
            EXPECT_EQ(j["error"], "it ended in the workspace");
        }
    // Sending nothing is the rule here: the workspace has closed the job already, and the failure
    // is noted locally.
    EXPECT_EQ(ws.requests("POST", "/v1/helpers/self/jobs/ended/finish").size(), 0u);
    EXPECT_EQ(end(), EndCode::stopped);
    auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "Job ended ended in the workspace while it ran here; its result was dropped."), 1u) << log;
}

// The lines of `lines` that contain `text`.
std::vector<std::string> lines_with(std::vector<StdoutTap::Line> const& lines, std::string const& text) {
    std::vector<std::string> found;
    for (auto const& line : lines)
        if (line.text.find(text) != std::string::npos) found.push_back(line.text);
    return found;
}

TEST_F(Runner, TriesAFinishAgainOnlyWhileTheWorkspaceCannotBeReached) {
    // The answers each job's finish meets in turn; the last one is final. "drop": the connection
    // closes without an answer.
    struct Case {
        char const* id;
        std::vector<fakes::Scripted> answers;
        // The requests expected in all, the final one included. For "gw" the 502 is the one
        // scripted answer, and the second try meets the fake's normal one, which makes 2. For
        // "g404" two dropped connections and the 404 make 3.
        std::size_t tries;
        char const* last_line;   // the line that ends the tries; nullptr: the finish got through
    };
    fakes::Scripted const drop{.drop = true};
    // A dropped connection and a 502 mean that the workspace was not reached, and the finish is
    // tried again. 500, 401, 404 and 409 are answers from the workspace itself and end the tries,
    // whether they come first or after a drop.
    Case const cases[] = {
        {"gw", {fakes::Scripted::detail(502, "Bad gateway")}, 2, nullptr},
        {"bad", {fakes::Scripted::detail(500, "boom")}, 1, "Could not report job bad: the workspace answered 500: boom"},
        {"g401", {drop, fakes::Scripted::detail(401, "who are you")}, 2, "Could not report job g401: "},
        {"g404", {drop, drop, fakes::Scripted::detail(404, "No such job.")}, 3,
         "Could not report job g404: the workspace answered 404: No such job."},
        {"g409", {drop, fakes::Scripted::detail(409, "This job has ended.")}, 2,
         "Could not report job g409: the workspace answered 409: This job has ended."},
    };
    pair();
    for (auto const& c : cases)
        for (auto const& answer : c.answers) ws.script("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id), answer);
    std::vector<StdoutTap::Line> lines;
    // Ids that did not come to an end are gathered here and not asserted on the spot. An ASSERT
    // inside the block would leave before end() and write its message into the tap's pipe.
    std::string unfinished;
    {
        // The log as it is written; gtest's own lines come after it.
        StdoutTap tap;
        start();
        // A plain `if`, so that end() and the copy of the lines still happen when the runner does
        // not come online. The request counts further down then fail.
        if (online()) {
            for (auto const& c : cases) ws.add_job({{"id", c.id}, {"title", "Finish"}, {"action", "demo.a"}});
            for (auto const& c : cases) {
                // Once the last line is out (or the finish is in), the job's worker makes no more tries.
                bool const over = c.last_line ? tap.wait_for(c.last_line, 1, 30s).size() == 1 : ws.wait_for_finish(c.id, 30s).has_value();
                if (!over) unfinished += std::string(" ") + c.id;
            }
        }
        EXPECT_EQ(end(), EndCode::stopped);
        lines = tap.lines();
    }
    ASSERT_TRUE(unfinished.empty()) << "not over:" << unfinished;
    // Checked after the tap is gone, so that gtest's messages reach the real output.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ws.requests("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id)).size(), c.tries);
        // A result that had to wait says so once.
        auto const waited = lines_with(lines, fmt::format("Could not report job {} yet (", c.id));
        // Said once however many tries follow: "g404" waits twice and has one such line, and
        // "bad", settled at its first try, has none.
        EXPECT_EQ(waited.size(), c.tries > 1 ? 1u : 0u);
        if (!waited.empty()) EXPECT_TRUE(waited[0].ends_with("); its result waits to be reported until the workspace answers."));
        // The colon after the id marks the final line and the word "yet" the waiting one, so the
        // two searches do not catch each other's lines.
        if (!c.last_line) EXPECT_TRUE(lines_with(lines, fmt::format("Could not report job {}: ", c.id)).empty());
    }
    EXPECT_EQ(lines_with(lines, "Could not report job gw yet (the workspace answered 502: Bad gateway); its result waits").size(), 1u);
}

TEST_F(Runner, KeepsAJobsResultThroughAnOutageAndReportsItOnceTheWorkspaceAnswers) {
    // One job at a time: a second job runs only if the result that waits frees the slot.
    options.timings.max_jobs = 1;
    pair();
    auto const finish = std::string("/v1/helpers/self/jobs/o1/finish");
    // With -1 the answer does not run out after a number of requests; the connection is dropped
    // each time until clear_scripts() below.
    ws.script("POST", finish, fakes::Scripted{.drop = true}, -1);
    std::vector<StdoutTap::Line> lines;
    // Results are kept in flags and judged once the tap has ended, so that a failure's message is
    // not swallowed by the pipe.
    bool meanwhile = false, tried_on = false, kept = false;
    std::optional<json::Value> body;
    {
        StdoutTap tap;
        start();
        if (online()) {
            ws.add_job({{"id", "o1"}, {"title", "Outage"}, {"action", "demo.a"}});
            ws.add_job({{"id", "o2"}, {"title", "Meanwhile"}, {"action", "demo.b"}});
            // With one slot in all, o2 can finish only if o1 gave up its slot while its result
            // still waits.
            meanwhile = ws.wait_for_finish("o2", 30s).has_value();
            // Far more tries than the four of a bounded retry, and the result still waits.
            tried_on = ws.wait_for_requests("POST", finish, 8, 60s);
            // Two signs that the result is still held: the workspace has recorded no finish, and
            // the line that gives a job up is not in the log.
            kept = !ws.job_finish("o1") && tap.wait_for("Could not report job o1: ", 1, 0ms).empty();
            // The outage ends here. The next try of the same waiting worker meets the fake's
            // normal answer.
            ws.clear_scripts();
            body = ws.wait_for_finish("o1", 30s);
        }
        EXPECT_EQ(end(), EndCode::stopped);
        lines = tap.lines();
    }
    EXPECT_TRUE(meanwhile) << "the waiting result held the job's slot";
    EXPECT_TRUE(tried_on) << "the finish was not tried on";
    EXPECT_TRUE(kept) << "the result was dropped";
    ASSERT_TRUE(body) << "the result was never reported";
    EXPECT_EQ(*body, (json::Value{{"status", "done"}, {"outputs", {{"echo", "demo.a"}}}}));
    // Many tries were sent, but one was taken in, so the outage leads to no second report.
    EXPECT_EQ(ws.finish_count("o1"), 1u);
    EXPECT_EQ(lines_with(lines, "Could not report job o1 yet (").size(), 1u);
    EXPECT_TRUE(lines_with(lines, "Could not report job o1: ").empty());
    auto const jobs = test::status_json(folder)["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    for (auto const& j : jobs) EXPECT_EQ(j["status"], "done") << j.dump();
}

// Calls run_job() directly, without a runner around it, to see both ways a waiting result can end:
// the workspace answers again, or the stop allows one last try. The loop runs the same job through
// each, with fresh folders, port and stop flag.
TEST(JobFinish, AResultWaitsForAWorkspaceThatRefusesThenGetsThroughOrHasOneLastTryAtAStop) {
    for (bool const comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "the workspace comes back" : "the runner stops");
        test::TempDir tmp;
        // Bound but not listening, so the first try is refused at once and does not have to run
        // into a timeout.
        LatePort port;
        auto client = api_client(fmt::format("http://127.0.0.1:{}", port.port()), "s3cret-value",
                                 ApiLimits{.connect = 5s, .request = 10s, .body = 10s, .agents_switch = 10s});
        ASSERT_TRUE(client) << client.error().text;
        auto const stop = std::make_shared<std::atomic<bool>>(false);
        JobWork work;
        work.home = tmp.path();
        work.job = JobRecord{json::Value{{"id", "j1"}, {"title", "Report"}, {"action", "demo.report"}}};
        work.client = std::make_shared<ApiClient const>(std::move(*client));
        // This address has no port, and the requests do not depend on it: the client was built
        // above with the port that refuses.
        work.config = std::make_shared<Config const>(Config{.workspace = "http://127.0.0.1"});
        work.status = status_begin(tmp.path() / "ws", Status{}, stop, {});
        work.stop = stop;
        // Coming back: short waits; at a stop: waits far longer than the test waits for the last try.
        auto const unit = comes_back ? 200ms : std::chrono::milliseconds(10min);
        work.timings.finish_retry = unit;
        work.timings.finish_retry_max = 2 * unit;
        work.run_action = [](JobRecord const&, ActionContext const&) -> JobResult { return json::Value{{"ok", true}}; };

        std::vector<StdoutTap::Line> waiting, given_up;
        std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> received;
        // Atomic, because the callback runs on the worker's thread. It must come out as exactly 1:
        // a result that waits frees its slot early, and the end of the job must not free it again.
        std::atomic<int> slots_freed{0};
        {
            StdoutTap tap;
            // Declared after the tap, so its future is destroyed first and has waited for the
            // worker by the time the tap puts the old output back.
            auto worker = std::async(std::launch::async, [&] { run_job(work, [&] { ++slots_freed; }); });
            // Proof that the first try has been refused. Opening the port or setting the stop
            // before this line could let the job end without any wait.
            waiting = tap.wait_for("Could not report job j1 yet (", 1, 60s);
            EXPECT_EQ(waiting.size(), 1u);
            if (comes_back) {
                received = port.answer_one(60s);
            } else {
                // The flag is set before the wake, so that a wait which is woken finds it. The
                // wake alone would give it no reason to end.
                stop->store(true);
                wake_job_finishes();
            }
            EXPECT_EQ(worker.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
            // When the workspace came back the worker has ended already, and a look without
            // waiting shows that the line is absent. At a stop the line is expected, and the tap's
            // reader gets up to 10 s to take it in.
            given_up = tap.wait_for("Could not report job j1: ", 1, comes_back ? 0ms : 10s);
            // Asks for a second line that must not be there. The result replaces the earlier list
            // and holds the same first line with the same time.
            waiting = tap.wait_for("Could not report job j1 yet (", 2, 0ms);
        }
        EXPECT_EQ(slots_freed, 1);
        ASSERT_EQ(waiting.size(), 1u);
        // "HH:MM:SS Could not report job j1 yet (<the transport's reason>); its result waits ..."
        auto const& line = waiting[0].text;
        // The time "HH:MM:SS" takes 8 characters, so the text begins at index 8.
        EXPECT_EQ(line.find(" Could not report job j1 yet ("), 8u) << line;
        EXPECT_TRUE(line.ends_with("); its result waits to be reported until the workspace answers.")) << line;
        // The waiting line gives the bare reason from the transport, while the final line of the
        // stop round has this phrase in front of it.
        EXPECT_EQ(line.find("could not reach the workspace"), std::string::npos) << line;
        if (comes_back) {
            ASSERT_TRUE(received);
            // The next try must not come at once. The line's time is when the tap read it, which
            // may be later than when it was written, so 100 ms of the 200 ms wait are allowed for
            // that.
            EXPECT_GE(received->second - waiting[0].at, unit - 100ms);
            EXPECT_EQ(json::Value::parse(received->first), (json::Value{{"status", "done"}, {"outputs", {{"ok", true}}}}));
            EXPECT_TRUE(given_up.empty());
        } else {
            ASSERT_EQ(given_up.size(), 1u);
            EXPECT_NE(given_up[0].text.find(" Could not report job j1: could not reach the workspace: "), std::string::npos)
                << given_up[0].text;
        }
    }
}

// The process's stop in the moment after a left job was taken up and before its report began: the
// stop's own finish sends the result the earlier run left. Run in a process of its own, this program
// started again for this one test, since a stop of the process's jobs is for good.
void stop_before_a_left_report(fs::path const& dir) {
    fakes::FakeWorkspace ws;
    std::string const secret = "s3cret-value";
    auto const helper_id = ws.add_helper(secret, "Test computer", "personal");
    auto const folder = test::write_pairing(dir / "home", ws.address(), helper_id, secret, "personal");
    // The job is already with this helper on the workspace's side, as after a run that took it and
    // died, so it can be finished without being claimed.
    ws.add_taken_job({{"id", "r1"}, {"title", "Earlier"}, {"action", "demo.a"}});
    auto client = api_client(ws.address(), secret, ApiLimits{.connect = 5s, .request = 10s, .body = 10s, .agents_switch = 10s});
    ASSERT_TRUE(client) << client.error().text;
    auto const file = HeldFile::of(folder);
    // The state an earlier run leaves behind: the job is held with a finished result that was not
    // delivered.
    file->adopt({HeldEntry{.id = "r1", .result = HeldResult{.done = true, .outputs = {{"n", 1}}}}});

    // Catches the report that report_left_jobs() hands over to be run, without running it. The
    // test can then place the stop between the two.
    std::promise<std::function<void()>> handed;
    auto reporting = std::async(std::launch::async, [&] {
        report_left_jobs(file, std::make_shared<ApiClient const>(std::move(*client)), JobTimings{},
                         std::make_shared<std::atomic<bool>>(false),
                         [&](std::function<void()> report) { handed.set_value(std::move(report)); });
    });
    // Asking for the future after the thread has started loses nothing: a value that is set
    // already stays in the promise.
    auto report = handed.get_future();
    ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
    // With the report not yet begun, the stop finds r1 still held and sends its result itself.
    stop_jobs({}, JobStopTimings{.own_finishes = 100ms, .stop_finishes = 60s});
    report.get()();  // begins only now: the stop took the finish
    ASSERT_EQ(reporting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ws.job_finish("r1"), (json::Value{{"status", "done"}, {"outputs", {{"n", 1}}}}));
    // Both the stop and the late report could have sent it. One accepted finish shows that the
    // report, finding the job taken over, leaves it alone.
    EXPECT_EQ(ws.finish_count("r1"), 1u);
    // The entry is gone from the file, so a later run will not send the result once more.
    EXPECT_TRUE(file->entries().empty());
}

TEST(JobFinish, AStopBeforeALeftJobsReportBeginsSendsTheResultTheEarlierRunLeft) {
    // The variable tells the two roles apart. Without it this is the parent, which starts the
    // program again; with it this is the child, which does the work in the folder the value names.
    if (char const* dir = std::getenv("PALVENOR_LEFT_REPORT_STOP")) {
        stop_before_a_left_report(dir);
        return;
    }
    test::TempDir tmp;
    platform::ProcessOptions options;
    // The link to the running program's own file, so the same test binary is started wherever it
    // lies. The filter keeps the child to this one test and must be changed together with the
    // test's name.
    options.argv = {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=JobFinish.AStopBeforeALeftJobsReportBeginsSendsTheResultTheEarlierRunLeft"};
    auto env = platform::current_environment();
    // Added to a copy of the environment for the child alone; set in this process, it would send a
    // repeated run down the child's path.
    platform::env_set(env, "PALVENOR_LEFT_REPORT_STOP", tmp.path().string());
    options.env = std::move(env);
    options.ends_with_us = true;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error().text;
    auto const watched = platform::watch(*child, platform::WatchOptions{.limit = 180s});
    EXPECT_EQ(watched.end, platform::WatchEnd::Exited) << watched.out << watched.err;
    // gtest's exit code is not 0 when a check failed, so failures inside the child turn up here,
    // with its output as the message.
    EXPECT_EQ(watched.status.code, 0) << watched.out << watched.err;
}

TEST_F(Runner, AKeepAliveTurnedAwayChangesNothing) {
    pair();
    options.services.run_action = [&](JobRecord const& job, ActionContext const&) -> JobResult {
        // Quiet until two keep-alive reports were turned away.
        bool const seen = ws.wait_for_requests("POST", "/v1/helpers/self/jobs/" + job.id() + "/progress", 2, 30s);
        // Puts what the action saw into its outputs. If fewer than two reports came in time, the
        // finish says false and the comparison below fails.
        return json::Value{{"kept", seen}};
    };
    ws.script("POST", "/v1/helpers/self/jobs/k401/progress", fakes::Scripted::detail(401, "who are you"), 0);
    ws.script("POST", "/v1/helpers/self/jobs/k500/progress", fakes::Scripted::detail(500, "boom"), 0);
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    ws.add_job({{"id", "k401"}, {"title", "Turned away"}, {"action", "demo.quiet"}});
    ws.add_job({{"id", "k500"}, {"title", "Failed on"}, {"action", "demo.quiet"}});
    for (char const* id : {"k401", "k500"}) {
        auto const finish = ws.wait_for_finish(id, 40s);
        ASSERT_TRUE(finish) << id;
        EXPECT_EQ(*finish, (json::Value{{"status", "done"}, {"outputs", {{"kept", true}}}})) << id;
        // Each report has the plain keep-alive form; a refusal does not change what the next one
        // carries.
        for (auto const& report : ws.job_progress(id)) EXPECT_EQ(report, (json::Value{{"message", ""}})) << id;
    }
    ASSERT_TRUE(eventually([&] {
        auto const jobs = test::status_json(folder)["jobs"];
        return jobs.size() == 2 && jobs[0]["status"] == "done" && jobs[1]["status"] == "done";
    }));
    // A 401 to a keep-alive is not taken as the removal of this helper: the runner goes on
    // serving.
    EXPECT_EQ(status_state(folder), "online");
    EXPECT_EQ(end(), EndCode::stopped);
    // Ends the capture that was begun above; the text itself is not needed.
    testing::internal::GetCapturedStdout();
}

TEST_F(Runner, RidesOutAnOutageWithOneOfflineState) {
    pair();
    testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(online());
    // Four answers with 503, after which polls are answered as usual again and the runner can
    // recover by itself.
    ws.script("GET", "/v1/helpers/self/jobs/next", fakes::Scripted::detail(503, "down for a moment"), 4);
    EXPECT_TRUE(eventually([&] { return status_state(folder) == "offline"; }));
    EXPECT_EQ(test::status_json(folder)["message"], "the workspace answered 503: down for a moment");
    EXPECT_TRUE(online());
    EXPECT_EQ(end(), EndCode::stopped);
    auto log = testing::internal::GetCapturedStdout();
    // Four failed polls, one line: the outage is told when it begins and when it ends, not at each
    // try.
    EXPECT_EQ(count_lines(log, "the workspace answered 503: down for a moment. Retrying until the workspace answers."), 1u) << log;
    EXPECT_EQ(count_lines(log, "Back online."), 1u);
}

TEST_F(Runner, EndsRemovedWhenTheWorkspaceForgetsIt) {
    pair();
    start();
    ASSERT_TRUE(online());
    ws.remove_helper(helper_id);
    // Nobody sets the stop flag here; the runner has to find out and end by itself.
    ASSERT_EQ(runner.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(runner.get(), EndCode::removed);
    auto status = test::status_json(folder);
    EXPECT_EQ(status["state"], "removed");
    EXPECT_EQ(status["message"], "The workspace removed this computer. Pair it again to use it.");
}

// Another process's live status keeps the runner out only where the workspace's runner lock cannot
// tell (it cannot be made): with the lock free, no runner serves the workspace, and such a status is
// one that a helper killed while it served left behind.
TEST_F(Runner, KeepsOutOfTheWayOfAnotherLiveProcess) {
    pair();
    struct Case {
        std::string state;
        // Seconds since the other process last wrote its status.
        std::uint64_t age;
        bool lock_made;
        bool blocked;
    };
    // Where the lock cannot be made, the status decides: "online" 40 s old still counts as alive,
    // 50 s old does not, and "stopped" does not block even when fresh. Where the lock is free,
    // even a status written this very second is ignored.
    Case const cases[] = {{"online", 40, false, true},   {"online", 50, false, false}, {"stopped", 0, false, false},
                          {"online", 0, true, false},    {"starting", 10, true, false}};
    auto const lock_path = runner_lock_path(folder);
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} s ago, lock {}", c.state, c.age, c.lock_made ? "free" : "not made"));
        // Clears what the round before left there, be it a lock file or the directory that stands
        // in its way.
        fs::remove_all(lock_path);
        if (!c.lock_made) fs::create_directories(lock_path);   // no file can be locked there
        // A complete status in the helper's own form, with pid 1: a process that is running but is
        // not this one.
        json::Value other{{"state", c.state},      {"name", "x"},   {"mode", "personal"}, {"workspace", ws.address()},
                          {"version", "0.2.27"},  {"apps", json::Value::array()},        {"app_list", json::Value::array()},
                          {"actions", json::Value::array()}, {"roots", json::Value::array()}, {"jobs", json::Value::array()},
                          {"message", ""},        {"pid", 1},      {"updated", unix_now() - c.age}};
        test::write_text(folder / "status.json", other.dump(2));
        // Compared byte for byte afterwards, to show that a runner which keeps out does not touch
        // the other's status.
        auto const before = test::read_text(folder / "status.json");
        // The end() of an earlier round leaves the flag set, and the next runner would stop at
        // once.
        stop->store(false);
        start();
        if (c.blocked) {
            ASSERT_EQ(runner.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(runner.get(), EndCode::served_elsewhere);
            EXPECT_EQ(test::read_text(folder / "status.json"), before);
        } else {
            // The state alone would prove nothing, since the planted status may say "online" too.
            // The pid shows that this runner has written over it.
            EXPECT_TRUE(eventually([&] {
                auto const status = read_status(folder);
                return status && status->state == "online" && status->pid == static_cast<std::uint32_t>(::getpid());
            }));
            EXPECT_EQ(end(), EndCode::stopped);
        }
    }
    fs::remove_all(lock_path);
}

TEST_F(Runner, KeepsOutWhileAnotherRunnerHoldsTheWorkspacesLock) {
    pair();
    // Held by the test in the same process as the runner. The runner must be kept out all the
    // same, so the lock has to tell two holders within one process apart.
    auto held = take_runner_lock(folder);
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_EQ(runner_lock_path(folder).parent_path(), folder.parent_path());   // outside the folder unpairing removes
    EXPECT_EQ(runner_lock_holder(folder), static_cast<std::uint32_t>(::getpid()));
    StdoutTap out;
    start();
    ASSERT_EQ(runner.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(runner.get(), EndCode::served_elsewhere);
    EXPECT_EQ(out.wait_for(fmt::format("A helper already takes jobs from {} here (process {}): stop that one first.",
                                       ws.address(), ::getpid()),
                           1, 20s)
                  .size(),
              1u);
    EXPECT_FALSE(fs::exists(folder / "status.json"));   // untouched
    // Lets go of the lock. The stop flag was not set in the first round, so the second start needs
    // no reset.
    held->reset();
    start();
    EXPECT_TRUE(online());
    EXPECT_EQ(end(), EndCode::stopped);
}

TEST_F(Runner, SaysOnceThatItsStatusCannotBeWritten) {
    pair();
    // A directory that is not empty at the file's place: renaming a file over it fails for any
    // user, whatever the permissions are.
    fs::create_directories(folder / "status.json" / "in-the-way");   // no file can be renamed over it
    StdoutTap out;
    start();
    // online() cannot be used, as it reads the very file that cannot be written here. The log line
    // takes its place.
    ASSERT_EQ(out.wait_for("Online as", 1, 60s).size(), 1u);
    // Heartbeats that fail after the start stay silent.
    ASSERT_TRUE(ws.wait_for_requests("GET", "/v1/helpers/self/jobs/next", 4, 60s));
    EXPECT_EQ(end(), EndCode::stopped);
    auto const said = out.wait_for("Could not write", 1, 0ms);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].text.ends_with(fmt::format(
        "Could not write {}: other helpers and `palvenor-helper status` cannot see that this one takes jobs from {}.",
        (folder / "status.json").string(), ws.address())))
        << said[0].text;
}

// The mark of a process that has ended, for the owner of a run that is gone.
platform::ProcessMark gone_run() {
    // A real process, so that the mark has the form of a true owner and names no other program on
    // the machine.
    auto child = platform::spawn({.argv = {"sleep", "600"}, .out = platform::Stdio::Null, .err = platform::Stdio::Null}).value();
    // Read while the process is still alive; once it has been reaped there is nothing left to read
    // it from.
    auto mark = platform::process_mark(child.pid()).value();
    child.kill_and_reap();
    return mark;
}

TEST_F(Runner, FinishesWhatAnEarlierRunLeftOnceBeforeItTakesANewJob) {
    pair();
    // An action of the gone run, still running in its group.
    auto left_running = platform::spawn({.argv = {"sleep", "600"}, .out = platform::Stdio::Null, .err = platform::Stdio::Null});
    ASSERT_TRUE(left_running);
    // Each job the gone run left, with its result or without one, the answer its finish meets here
    // (none: taken in), and the one line that says what became of it (its start and its end).
    // "unreachable": the connection closes unanswered until the runner has stopped.
    struct Case {
        char const* id;
        bool with_result;
        // Also decides how often the finish is tried: a drop or a 503 is met by each try, any
        // other answer once.
        std::optional<fakes::Scripted> answer;
        // A line is split in two where the transport's own reason stands in the middle, since its
        // wording is not fixed here. The other cases give the line whole.
        std::string begins;
        std::string ends;
    };
    auto const answered = [](int status, char const* detail) { return fakes::Scripted::detail(status, detail); };
    fakes::Scripted const unreachable{.drop = true};
    // The ids beginning with r have a result, those with n have none. Without an answer the finish
    // is taken in. 404 and 409 mean the job is gone, 401 that the helper was removed, 400 and 500
    // that the finish is refused; all these drop the entry. 503 and a lost connection keep it for
    // the next run.
    Case const cases[] = {
        {"r1", true, std::nullopt, "Reported the result of job r1, which an earlier run could not report.", ""},
        {"n1", false, std::nullopt, "Finished job n1 as failed: The helper stopped before the job ended.", ""},
        {"r404", true, answered(404, "No such job."),
         "Job r404 is gone from the workspace (the workspace answered 404: No such job.); the result an earlier run left "
         "for it was dropped.", ""},
        {"n404", false, answered(404, "No such job."),
         "Job n404 is gone from the workspace (the workspace answered 404: No such job.); an earlier run left it "
         "unfinished, and it was dropped.", ""},
        {"n409", false, answered(409, "This job has ended."),
         "Job n409 is gone from the workspace (the workspace answered 409: This job has ended.); an earlier run left it "
         "unfinished, and it was dropped.", ""},
        {"r400", true, answered(400, "Bad outputs."),
         "Could not report job r400 (the workspace answered 400: Bad outputs.); the result an earlier run left for it was "
         "dropped.", ""},
        {"n400", false, answered(400, "Bad outputs."),
         "Could not finish job n400 as failed (the workspace answered 400: Bad outputs.); an earlier run left it "
         "unfinished, and it was dropped.", ""},
        {"r401", true, answered(401, "Unknown helper."),
         "Could not report job r401 (the workspace answered 401: Unknown helper.); this helper was removed from the "
         "workspace, and the result an earlier run left for the job was dropped.", ""},
        {"n401", false, answered(401, "Unknown helper."),
         "Could not finish job n401 as failed (the workspace answered 401: Unknown helper.); this helper was removed "
         "from the workspace, and the job an earlier run left unfinished was dropped.", ""},
        {"r500", true, answered(500, "boom"),
         "Could not report job r500 (the workspace answered 500: boom); the result an earlier run left for it was dropped.", ""},
        {"n500", false, answered(500, "boom"),
         "Could not finish job n500 as failed (the workspace answered 500: boom); an earlier run left it unfinished, and "
         "it was dropped.", ""},
        {"r503", true, answered(503, "Busy."),
         "Could not report job r503 (the workspace answered 503: Busy.); the result an earlier run left for it waits for "
         "the next run of this workspace.", ""},
        {"n503", false, answered(503, "Busy."),
         "Could not finish job n503 as failed (the workspace answered 503: Busy.); an earlier run left it unfinished, and "
         "the next run of this workspace finishes it.", ""},
        {"rwait", true, unreachable, "Could not report job rwait (could not reach the workspace: ",
         "); the result an earlier run left for it waits for the next run of this workspace."},
        {"nwait", false, unreachable, "Could not finish job nwait as failed (could not reach the workspace: ",
         "); an earlier run left it unfinished, and the next run of this workspace finishes it."},
    };
    // While the workspace does not answer, the line that says what waits, once each.
    struct Waiting {
        char const* id;
        std::string line;
    };
    // Just the 503 cases, because their reason is known word for word.
    Waiting const waiting_lines[] = {
        {"r503", "Could not report job r503 yet (the workspace answered 503: Busy.); its result waits to be reported until "
                 "the workspace answers."},
        {"n503", "Could not finish job n503 as failed yet (the workspace answered 503: Busy.); an earlier run left it "
                 "unfinished, and it waits until the workspace answers."},
    };
    auto const owner = gone_run();
    HeldRecord earlier{.owner = owner};
    for (auto const& c : cases) {
        HeldEntry entry{.id = c.id};
        if (c.with_result) entry.result = HeldResult{.done = true, .outputs = {{"n", 1}}};
        // One job alone has a process group on record, the sleep started above. That is the one
        // action the log counts as ended.
        if (std::string_view(c.id) == "n1") entry.groups = {platform::process_mark(left_running->pid()).value()};
        earlier.jobs.push_back(std::move(entry));
        ws.add_taken_job({{"id", c.id}, {"title", "Earlier"}, {"action", "demo.a"}});
        bool const retried = c.answer && (c.answer->drop || c.answer->status == 503);
        // An answer scripted once makes a second try visible: it would be counted as another
        // request. With -1 the two kinds that wait go on meeting the same answer until the stop.
        if (c.answer) ws.script("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id), *c.answer, retried ? -1 : 1);
    }
    // The file's name comes from the pid of the run that wrote it. That process is gone, so the
    // new runner may take the entries over.
    test::write_text(held_path(folder, owner.pid), held_text(earlier));
    ws.add_job({{"id", "new"}, {"title", "New"}, {"action", "demo.a"}});
    std::vector<StdoutTap::Line> lines;
    {
        StdoutTap tap;
        start();
        EXPECT_TRUE(ws.wait_for_finish("new", 60s));
        EXPECT_EQ(end(), EndCode::stopped);
        // The four that wait have their last try at the stop, on threads the runner let go.
        EXPECT_EQ(tap.wait_for("next run of this workspace", 4, 30s).size(), 4u);
        lines = tap.lines();
    }
    EXPECT_TRUE(test::process_ended(left_running->pid(), 20s)) << "the action the earlier run left still runs";
    EXPECT_EQ(ws.job_finish("r1"), (json::Value{{"status", "done"}, {"outputs", {{"n", 1}}}}));
    // Without a result there is nothing to hand on, so the job is failed with a fixed text. The
    // same text ends with a full stop in the log line.
    EXPECT_EQ(ws.job_finish("n1"), (json::Value{{"status", "failed"}, {"error", "The helper stopped before the job ended"}}));
    EXPECT_EQ(lines_with(lines, "Ended 1 action(s) that an earlier run left running.").size(), 1u);
    for (auto const& w : waiting_lines) EXPECT_EQ(lines_with(lines, w.line).size(), 1u) << w.id;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        if (!c.answer || (!c.answer->drop && c.answer->status != 503))
            EXPECT_EQ(ws.requests("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id)).size(), 1u);
        auto const said = lines_with(lines, c.begins);
        EXPECT_EQ(said.size(), 1u) << fmt::format("{}", fmt::join(lines_with(lines, fmt::format(" {} ", c.id)), "\n"));
        if (said.size() == 1) EXPECT_TRUE(said[0].ends_with(c.ends)) << said[0];
    }
    // Each was tried before the new job was taken; only the two that wait are still held.
    auto const log = ws.requests();
    // The index of the first request to a path. A path that was not asked for gives the log's
    // length, which is above every index, so a finish that was not sent fails the comparison
    // below.
    auto const at = [&](std::string const& path) {
        return std::find_if(log.begin(), log.end(), [&](auto const& r) { return r.path == path; }) - log.begin();
    };
    auto const claimed = at("/v1/helpers/self/jobs/new/claim");
    for (auto const& c : cases) EXPECT_LT(at(fmt::format("/v1/helpers/self/jobs/{}/finish", c.id)), claimed) << c.id;
    // The entries have moved from the gone run's file to one named after this process, which is
    // read next.
    EXPECT_FALSE(fs::exists(held_path(folder, owner.pid)));
    auto const waiting = read_held_text(test::read_text(held_path(folder, ::getpid())));
    ASSERT_TRUE(waiting) << waiting.error().text;
    std::set<std::string> ids;
    for (auto const& entry : waiting->jobs) ids.insert(entry.id);
    // Both 503 jobs and both unreachable ones are still held after the stop, ready for the next
    // run. A set is compared, so their order in the file does not matter.
    EXPECT_EQ(ids, (std::set<std::string>{"r503", "n503", "rwait", "nwait"}));
}

// A 401 to a finish (this helper removed) says the workspace's text alone for a job of this run, and
// the answer with its status for a job an earlier run left, whose line says what became of it.
TEST_F(Runner, AFinishAnswered401IsSaidAloneForAJobOfThisRunAndWithItsStatusForALeftOne) {
    pair();
    struct Case {
        char const* id;
        bool left;  // an earlier run's, without a result
        std::string line;
    };
    Case const cases[] = {
        {"live", false, "Could not report job live: Unknown helper."},
        {"left", true,
         "Could not finish job left as failed (the workspace answered 401: Unknown helper.); this helper was "
         "removed from the workspace, and the job an earlier run left unfinished was dropped."},
    };
    auto const owner = gone_run();
    HeldRecord earlier{.owner = owner};
    for (auto const& c : cases) {
        ws.script("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id),
                  fakes::Scripted::detail(401, "Unknown helper."));
        if (c.left) {
            // Held without a result, so the runner has to finish it as failed.
            earlier.jobs.push_back(HeldEntry{.id = c.id});
            ws.add_taken_job({{"id", c.id}, {"title", "Earlier"}, {"action", "demo.a"}});
        } else {
            ws.add_job({{"id", c.id}, {"title", "Now"}, {"action", "demo.a"}});
        }
    }
    test::write_text(held_path(folder, owner.pid), held_text(earlier));
    std::vector<StdoutTap::Line> lines;
    {
        StdoutTap tap;
        start();
        // Waited for before the stop, so that both jobs have had their answers while the runner
        // was still going.
        EXPECT_EQ(tap.wait_for("Could not ", 2, 60s).size(), 2u);
        // The 401 to a finish does not end the runner as removed; it still stops in the ordinary
        // way when asked.
        EXPECT_EQ(end(), EndCode::stopped);
        lines = tap.lines();
    }
    auto const said = lines_with(lines, "Could not ");
    EXPECT_EQ(said.size(), 2u) << fmt::format("{}", fmt::join(said, "\n"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ws.requests("POST", fmt::format("/v1/helpers/self/jobs/{}/finish", c.id)).size(), 1u);
        // The blank in front ties the match to the start of the message, right after the time of
        // day, so that no longer message with the same ending passes.
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](std::string const& line) { return line.ends_with(" " + c.line); }),
                  1)
            << fmt::format("{}", fmt::join(said, "\n"));
    }
}

TEST_F(Runner, AHeldFileThatCannotBeReadIsSaidAndItStillTakesJobs) {
    pair();
    // A well-formed record to spoil. Cut in half it is no longer whole JSON, and the error names
    // the line where reading failed.
    auto const whole = held_text(HeldRecord{.owner = gone_run(), .jobs = {HeldEntry{.id = "x1"}}});
    struct Case {
        char const* name;
        std::string text;
        std::string error;
    };
    // Three ways to be unreadable: text that breaks off, text that is not JSON at all, and good
    // JSON in which one value is neither "done" nor "failed". The last one shows that a record is
    // refused as a whole, even though its job id could be read.
    Case const cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2), " at line "},
        {"not JSON", "held: x1\n", "expected value at line 1 column 1"},
        {"a result of neither kind",
         R"({"pid": 1, "started": 2, "boot": "b", "jobs": [{"id": "x1", "result": {"status": "lost"}}]})",
         R"(invalid value: "lost", expected "done" or "failed")"},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round plants its file under the pid of a freshly ended process, so the runner sees
        // it as left by a run that is gone.
        auto const path = held_path(folder, gone_run().pid);
        test::write_text(path, c.text);
        // A new id for each round, since the fake workspace remembers the finishes of the rounds
        // before.
        auto const id = fmt::format("ok{}", ++round);
        ws.add_job({{"id", id}, {"title", "Still"}, {"action", "demo.a"}});
        std::vector<StdoutTap::Line> said;
        {
            StdoutTap tap;
            stop->store(false);
            start();
            EXPECT_TRUE(ws.wait_for_finish(id, 60s)) << "the runner took no job";
            EXPECT_EQ(end(), EndCode::stopped);
            // The runner has ended by now, so the line is not waited for. The path in it ties the
            // message to this round's file.
            said = tap.wait_for(fmt::format("Could not read what an earlier run held ({}: ", path.string()), 1, 0ms);
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].text.find(c.error), std::string::npos) << said[0].text;
        EXPECT_TRUE(said[0].text.ends_with("); the jobs it held are left to the workspace.")) << said[0].text;
        // The unreadable file is removed, so the next run does not complain about it again.
        EXPECT_FALSE(fs::exists(path));
        // The runner does not guess: nothing is sent for x1, not even where its name stands
        // readable in the file.
        EXPECT_EQ(ws.finish_count("x1"), 0u);
    }
}

}  // namespace
}  // namespace palvenor::helper
