// ctest-label: messages
#include "helper/agent-host/src/turn/permissions.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/records.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the option list from pairs of kind and id, in the order given, which the tests below rely
// on.
Value options(std::vector<std::pair<char const*, char const*>> kinds_ids) {
    Value list = Value::array();
    for (auto [kind, id] : kinds_ids) list.push_back(Value{{"optionId", id}, {"name", kind}, {"kind", kind}});
    return list;
}

// The default options give "yes" as the id to allow and "no" as the id to reject. In the tables
// below, "yes" therefore means allowed and "" means left undecided.
Value request(Value tool_call, Value opts = options({{"allow_once", "yes"}, {"reject_once", "no"}})) {
    return Value{{"requestId", "7"}, {"sessionId", "s"}, {"toolCall", std::move(tool_call)}, {"options", std::move(opts)}};
}

// The first option of a kind stands for that kind. In the second case the first allow_once has an
// empty id, so the later "x" is not tried and the choice moves on to allow_always with "a".
TEST(Permissions, AllowOptionTakesTheFirstOfEachKind) {
    EXPECT_EQ(allow_option_id(request(Value::object(), options({{"reject_once", "r"}, {"allow_always", "a"}}))), "a");
    EXPECT_EQ(allow_option_id(request(Value::object(),
                                      options({{"allow_once", ""}, {"allow_once", "x"}, {"allow_always", "a"}}))),
              "a");
    EXPECT_EQ(allow_option_id(request(Value::object(), options({{"reject_once", "r"}}))), "");
    // Options that are not a list give no id instead of an error.
    EXPECT_EQ(allow_option_id(Value{{"options", "none"}}), "");
}

// Checks which tool calls are allowed without asking the user. A wrong "yes" would let a call
// through unseen, so most of the table tries calls that come close to being allowed.
TEST(Permissions, SafeCallsAreAllowedAtOnce) {
    test::TempDir dir;
    // Links in the temporary path itself are resolved first, so that the paths built from it agree
    // with resolved ones.
    auto const cwd = fs::weakly_canonical(dir.path());
    fs::create_directories(cwd / "src");
    // A sibling whose name starts with the folder's own name. A plain text prefix test would take
    // it for a path inside, which the row with "-outside/x" guards against.
    fs::create_directories(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
    // One link leads out of the folder and the next stays within it, so a path has to be judged by
    // where it leads and not by how it is spelled.
    fs::create_directory_symlink("/etc", cwd / "link-out");
    fs::create_directory_symlink(cwd / "src", cwd / "link-in");
    auto const inside = (cwd / "src" / "a.txt").string();
    struct Case {
        char const* name;
        Value tool_call;
        char const* decided;
    };
    // A path like "src/../../x" goes into src, back to the folder and then above it, so it is
    // undecided. One path outside is enough to spoil a search whose other paths are inside. For
    // the session server the tool's words decide: list and search are allowed, update is not, and
    // sync_status mixes both kinds and is not either. tools_call is judged by the name in its
    // input.
    Case const cases[] = {
        {"think", Value{{"kind", "think"}}, "yes"},
        {"think, capital", Value{{"kind", "Think"}}, ""},
        {"read inside", Value{{"kind", "read"}, {"locations", Value::array({Value{{"path", inside}}})}}, "yes"},
        {"read relative", Value{{"kind", "read"}, {"rawInput", Value{{"file_path", "src/a.txt"}}}}, "yes"},
        {"read naming nothing", Value{{"kind", "read"}, {"rawInput", Value{{"pattern", "x"}}}}, ""},
        {"read outside", Value{{"kind", "read"}, {"rawInput", Value{{"path", "/etc/passwd"}}}}, ""},
        {"read dot-dot", Value{{"kind", "read"}, {"rawInput", Value{{"path", "src/../../x"}}}}, ""},
        {"read through a link out", Value{{"kind", "read"}, {"rawInput", Value{{"path", "link-out/passwd"}}}}, ""},
        {"read through a link in", Value{{"kind", "read"}, {"rawInput", Value{{"path", "link-in/a.txt"}}}}, "yes"},
        {"read a sibling with the folder's name as prefix",
         Value{{"kind", "read"},
               {"rawInput", Value{{"path", cwd.string() + "-outside/x"}}}},
         ""},
        {"search, one path out", Value{{"kind", "search"},
                                       {"locations", Value::array({Value{{"path", inside}}})},
                                       {"rawInput", Value{{"paths", Value::array({"src", "/tmp"})}}}},
         ""},
        {"search inside", Value{{"kind", "search"}, {"rawInput", Value{{"path", "."}, {"pattern", "todo"}}}}, "yes"},
        {"fetch", Value{{"kind", "fetch"}, {"rawInput", Value{{"url", "https://x"}}}}, ""},
        {"own server, read tool", Value{{"kind", "other"}, {"name", "mcp__palvenor-session__cards_list"}}, "yes"},
        {"own server as adapters spell it", Value{{"name", "mcp__palvenor_session__Cards_List"}}, "yes"},
        {"own server from the title", Value{{"title", "palvenor-session__notes_search"}}, "yes"},
        {"own server, write tool", Value{{"name", "mcp__palvenor-session__cards_update"}}, ""},
        {"own server, read and write words", Value{{"name", "mcp__palvenor-session__sync_status"}}, ""},
        {"own server, listed tool", Value{{"name", "mcp__palvenor-session__cards_ask_question"}}, "yes"},
        {"other palvenor-named server", Value{{"name", "mcp__palvenor__cards_list"}}, ""},
        {"own name in other letters", Value{{"name", "mcp__Palvenor-Session__cards_list"}}, ""},
        {"lookalike server", Value{{"name", "palvenor-dev__search"}}, ""},
        {"tools_call with a name",
         Value{{"name", "mcp__palvenor-session__tools_call"}, {"rawInput", Value{{"name", "notes_search"}}}}, "yes"},
        {"tools_call without one", Value{{"name", "mcp__palvenor-session__tools_call"}, {"rawInput", Value::object()}},
         ""},
        {"not an MCP tool", Value{{"kind", "execute"}, {"title", "ls"}}, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(safe_tool_option(request(c.tool_call), cwd.string()), c.decided) << c.name;
    // No allow option, or no working folder, decides nothing.
    EXPECT_EQ(safe_tool_option(request(Value{{"kind", "think"}}, options({{"reject_once", "n"}})), cwd.string()), "");
    // The path is the same one allowed above, so it is the empty working folder that makes the
    // difference.
    EXPECT_EQ(safe_tool_option(request(Value{{"kind", "read"}, {"rawInput", Value{{"path", inside}}}}), ""), "");
}

// For cursor and grok the level is applied here: "autonomous" allows edits and commands,
// "accept_edits" allows the edit but not the command, and "ask" allows nothing. For codex and
// claude the result stays empty even at "autonomous".
TEST(Permissions, ClientLevelsDecideForTheirBrands) {
    // Built ahead of the table because its rows refer to these two requests instead of copying
    // them.
    Value const edit = request(Value{{"kind", "edit"}});
    Value const run = request(Value{{"kind", "execute"}});
    struct Case {
        char const* brand;
        char const* level;
        Value const& req;
        char const* decided;
    };
    Case const cases[] = {
        {"cursor", "autonomous", run, "yes"}, {"grok", "autonomous", edit, "yes"}, {"cursor", "accept_edits", edit, "yes"},
        {"cursor", "accept_edits", run, ""},  {"cursor", "ask", edit, ""},         {"codex", "autonomous", run, ""},
        {"claude", "autonomous", edit, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(client_level_decision(c.req, c.level, c.brand), c.decided) << c.brand << " " << c.level;
    // Even the widest level can only pick an option that was offered, so a request with nothing
    // but a reject stays undecided.
    EXPECT_EQ(client_level_decision(request(Value::object(), options({{"reject_once", "n"}})), "autonomous", "cursor"),
              "");
}

// The pair is the time limit and the delay before the card question, both in milliseconds. The
// delay is half the limit, raised to a floor of 30000 but not beyond the limit itself.
TEST(Permissions, LimitsAndQuestionDelays) {
    PermissionLimits const defaults;
    EXPECT_EQ(permission_periods(10, defaults), (std::pair<std::uint64_t, std::uint64_t>{600000, 300000}));
    // 0.75 minutes is 45000 ms. Half would be 22500, so the floor of 30000 applies.
    EXPECT_EQ(permission_periods(0.75, defaults), (std::pair<std::uint64_t, std::uint64_t>{45000, 30000}));
    // 0.25 minutes is 15000 ms, which is below the floor, so the delay is cut to the limit.
    EXPECT_EQ(permission_periods(0.25, defaults), (std::pair<std::uint64_t, std::uint64_t>{15000, 15000}));
    EXPECT_EQ(permission_periods(1, defaults), (std::pair<std::uint64_t, std::uint64_t>{60000, 30000}));
    // A negative limit becomes 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(permission_periods(-1, defaults).first, 0u);
    // A product too large for the type stops at its maximum. Converting such a double directly
    // would be undefined behaviour.
    EXPECT_EQ(permission_periods(1e300, defaults).first, std::numeric_limits<std::uint64_t>::max());
}

// Records the answers and cancellations an expiry sends to the agent, and reports success for
// each.
struct AnsweringAgent final : test::StubSessionAgent {
    // The request id with the chosen option; an empty optional means the request was answered
    // without choosing one.
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;
    int cancels = 0;
    Task<std::expected<void, Error>> cancel(std::string) override {
        ++cancels;
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<void, Error>> answer_permission(std::string, std::string id,
                                                       std::optional<std::string> option) override {
        answers.emplace_back(id, option);
        co_return std::expected<void, Error>{};
    }
};

// One minute of "timeout_min" lasts 1 s here, and a question waits at least 200 ms.
PermissionLimits const kQuick{.minute_ms = 1000.0, .question_floor = 200ms, .cancel_limit = 500ms};

// A turn with short limits, a fake records server and a recording agent. Nothing happens between
// calls: timers and requests move on only while a test runs io, mostly through until().
struct Timed {
    fakes::RecordsApi api;
    // Starting the server is part of the member initialisation and must stay above client, which
    // connects to it while the object is still being built.
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    asio::io_context io;
    std::shared_ptr<PbClient> client =
        test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms})).value();
    std::shared_ptr<AnsweringAgent> agent = std::make_shared<AnsweringAgent>();
    SessionHandle session = std::make_shared<AgentSession>();
    ThreadHandle thread = std::make_shared<ChatThread>();
    TurnHandle turn;
    int changes = 0;

    // At 1000 ms to the minute, the default of 1.0 gives a limit of 1 s and a question after 500
    // ms.
    explicit Timed(double timeout_min = 1.0) {
        session->agent = agent;
        session->state.session_id = "acp-1";
        session->state.agent_name = "Ada";
        // The slash here and the space in the kickoff id must be escaped in a URL path. The tests
        // therefore expect card%2F1 and kick%201.
        session->state.card_id = "card/1";
        session->state.kickoff_push = "kick 1";
        session->state.timeout_min = timeout_min;
        turn = new_turn({.chat = thread,
                         .session = session,
                         .workspace = std::make_shared<test::PbTurnJobs>(client),
                         .executor = io.get_executor(),
                         .locale = "en",
                         .permission_limits = kQuick});
        // Counts how often the turn reports a change, which the tests use to see that an expiry
        // has done its work.
        turn->set_change_hook([this] { ++changes; });
    }

    // Stops what is still kept and lets the tasks and calls in flight finish before the client goes.
    ~Timed() {
        std::vector<std::string> ids;
        {
            // The ids are copied under the lock and withdrawn after it is released, because
            // withdrawing removes entries from this very list.
            std::lock_guard lock(turn->mutex);
            for (auto const& a : turn->state.timed_approvals) ids.push_back(a.request_id);
        }
        for (auto const& id : ids) withdraw_permission_request(*turn, id);
        // A context that has stopped returns from run_for at once, so it is restarted before the
        // remaining work is given time.
        io.restart();
        io.run_for(2s);  // returns as soon as no work is left
    }

    // Stores an approval message as the turn does and records it.
    void ask(std::string const& cid, std::string const& request_id, std::string const& summary) {
        // The summary becomes the text of the card question, and the request id under state is
        // what an answer or expiry refers to.
        Value m{{"cid", cid},
                {"kind", "approval"},
                {"acp", true},
                {"pending", Value{{"summary", summary}}},
                {"state", Value{{"request_id", request_id}}}};
        auto put = [](ThreadHandle t, Value message) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages.push_back(std::move(message));
            co_return true;
        };
        test::run_async(io, put(thread, m));
        // Recording comes second, when the message is already in the thread where the expiry will
        // look for it.
        record_permission_request(*turn, m);
    }
    // Runs the turn's tasks until `done` holds (or the limit passes).
    bool until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
        auto const end = Clock::now() + limit;
        // An earlier run may have left the context stopped, and run_one_for would then do nothing.
        io.restart();
        // Without this, io would stop whenever it had no work, and the loop below would spin
        // without waiting.
        auto guard = asio::make_work_guard(io);
        while (!done()) {
            // Giving up returns false, so a test can also use this to show that something does not
            // happen within a period.
            if (Clock::now() >= end) return false;
            // The short wait means the condition is checked again at least every 20 ms or so, even
            // when it depends on the server's log and no handler runs.
            io.run_one_for(20ms);
        }
        return true;
    }
    std::vector<ChatMessage> messages() { return test::thread_messages(io, thread); }
    // Counts questions and timeout reports together, since both go to the same path.
    std::size_t posts() { return api.log_of("POST", "/v1/agent-kickoffs/kick%201/permission").size(); }
    std::size_t approvals() {
        std::lock_guard lock(turn->mutex);
        return turn->state.timed_approvals.size();
    }
};

// Follows one approval from the question on the card to its dismissal, using ids with characters
// that need escaping.
TEST(Permissions, TheCardQuestionGoesUpAfterItsDelayAndIsDismissedByTheAnswer) {
    Timed t;
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 200, .body = R"({"question":{"id":"q 1"}})"});
    t.api.script("PUT", "/v1/cards/card%2F1/questions/q%201", {.status = 200, .body = "{}"});
    // Taken before the approval is recorded, so the measured time cannot come out shorter than the
    // delay.
    auto const start = Clock::now();
    t.ask("c1", "r1", std::string(300, 'x'));
    ASSERT_TRUE(t.until([&] {
        // Waits for the question id and not just for the post, because the dismissal below needs
        // the id from the reply.
        std::lock_guard lock(t.turn->mutex);
        return !t.turn->state.timed_approvals.empty() && !t.turn->state.timed_approvals[0].question_id.empty();
    }));
    EXPECT_GE(Clock::now() - start, 500ms);  // half the limit of 1 s
    auto const post = t.api.log_of("POST", "/v1/agent-kickoffs/")[0];
    // The summary of 300 letters is cut to 200 before it goes into the question.
    EXPECT_EQ(post.body, Value({{"phase", "ask"},
                                {"question", "Ada is waiting for permission: " + std::string(200, 'x')},
                                {"options", Value::array({"Allow once", "Always allow", "Reject"})}})
                             .dump());
    withdraw_permission_request(*t.turn, "r1");
    EXPECT_TRUE(t.until([&] { return !t.api.log_of("PUT", "/v1/cards/").empty(); }));
    EXPECT_EQ(t.api.log_of("PUT", "/v1/cards/")[0].path, "/v1/cards/card%2F1/questions/q%201");
    // The expiry was stopped with it.
    EXPECT_FALSE(t.until([&] { return t.agent->cancels > 0; }, 1500ms));
    // The single post is the question, so no timeout report was sent after the answer.
    EXPECT_EQ(t.posts(), 1u);
}

// Lets the limit pass and checks each trace of it: the answer to the agent, the cancelled prompt,
// the report, the thread and the turn's own state.
TEST(Permissions, AnApprovalThatNobodyAnswersExpires) {
    auto& log = test::LogCapture::get();
    // The captured log is shared between tests, so lines from earlier ones are cleared before the
    // exact comparison at the end.
    log.clear();
    Timed t;
    // The first reply gives the question an id, and the second makes the timeout report fail.
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 200, .body = R"({"question":{"id":"q1"}})"});
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 500, .body = R"({"message":"x"})"});
    t.ask("c1", "r1", "Edit main.cpp");
    ASSERT_TRUE(t.until([&] { return t.changes > 0; }));
    // The request is answered without an option, so the agent is not left waiting.
    EXPECT_EQ(t.agent->answers, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"r1", std::nullopt}}));
    EXPECT_EQ(t.agent->cancels, 1);
    auto const posts = t.api.log_of("POST", "/v1/agent-kickoffs/");
    ASSERT_EQ(posts.size(), 2u);
    // The report names the question, since the first reply returned the id "q1".
    EXPECT_EQ(posts[1].body, R"({"phase":"timeout","detail":"Edit main.cpp","question_id":"q1"})");
    auto const messages = t.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["decided"], "expired");
    // With the state gone, the message no longer carries the request id, so it does not look open
    // any more.
    EXPECT_TRUE(messages[0]["state"].is_null());
    EXPECT_EQ(messages[1].dump(), Value({{"role", "notice"}, {"content", translate("en", "assistant.acp.permission_timeout")}}).dump());
    EXPECT_EQ(t.approvals(), 0u);
    EXPECT_TRUE(t.turn->state.stop_requested);
    EXPECT_TRUE(t.api.log_of("PUT", "/v1/cards/").empty());  // an expired question is not dismissed
    // The failed report is logged and nothing else: the checks above show that the approval was
    // closed all the same.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: permission timeout report failed (500)"});
}

// Five approvals lead to three posts: r3 repeats the title of r1, and r5 would be a fourth
// question.
TEST(Permissions, AtMostThreeCardQuestionsAndNoRepeatedTitle) {
    auto& log = test::LogCapture::get();
    log.clear();
    Timed t(10.0);  // a limit of 10 s: only the questions fall due here
    // The 429 leaves no line in the log, while the 500 after it does.
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 429, .body = "{}"});
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 500, .body = "{}"});
    t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 200, .body = "{}"}, -1);
    t.ask("c1", "r1", "one");
    t.ask("c2", "r2", "two");
    t.ask("c3", "r3", "one");  // the same title
    t.ask("c4", "r4", "three");
    t.ask("c5", "r5", "four");  // a fourth question
    ASSERT_TRUE(t.until([&] { return t.posts() >= 3; }));
    // The questions share the same delay, so any further one would fall due within this extra
    // time.
    EXPECT_FALSE(t.until([&] { return t.posts() > 3; }, 800ms));
    {
        std::lock_guard lock(t.turn->mutex);
        // The refused and failed posts count too, so a failure does not free a place for another
        // question.
        EXPECT_EQ(t.turn->state.card_questions, 3u);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: permission question failed (500)"});
    // An approval without a card question is still kept, and so its time limit still applies.
    EXPECT_EQ(t.approvals(), 5u);
    for (auto id : {"r1", "r2", "r3", "r4", "r5"}) withdraw_permission_request(*t.turn, id);
    EXPECT_EQ(t.approvals(), 0u);
}

// Covers the moments at which an answer can cross the timers and calls, and the cases in which no
// timer is started at all.
TEST(Permissions, AnswersBeforeDuringAndRacingTheCardCalls) {
    {
        // Answered before the delay: no question.
        Timed t;
        t.ask("c1", "r1", "x");
        withdraw_permission_request(*t.turn, "r1");
        // The wait of 1500 ms goes past both the question at 500 ms and the limit at 1 s, so
        // neither may send anything.
        EXPECT_FALSE(t.until([&] { return t.posts() > 0; }, 1500ms));
    }
    {
        // Answered while the question is being posted: the new question is dismissed at once.
        Timed t;
        // The delayed reply leaves a gap in which the server has the question but the turn does
        // not yet know its id.
        t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission",
                     {.status = 200, .body = R"({"question":{"id":"late"}})", .delay = 400ms});
        t.ask("c1", "r1", "x");
        ASSERT_TRUE(t.until([&] { return t.posts() > 0; }));
        // There is no id to dismiss at this point. The request to questions/late shows that the
        // dismissal follows once the reply arrives.
        withdraw_permission_request(*t.turn, "r1");
        ASSERT_TRUE(t.until([&] { return !t.api.log_of("PUT", "/v1/cards/").empty(); }));
        EXPECT_EQ(t.api.log_of("PUT", "/v1/cards/")[0].path, "/v1/cards/card%2F1/questions/late");
    }
    {
        // Decided just before the limit: the expiry changes nothing.
        Timed t(0.5);
        t.api.script("POST", "/v1/agent-kickoffs/kick%201/permission", {.status = 200, .body = "{}"}, -1);
        t.ask("c1", "r1", "x");
        auto decide = [](ThreadHandle th) -> Task<bool> {
            auto locked = co_await lock_thread(th);
            // Only the message is marked and nothing is withdrawn, so the timer still fires and
            // must notice the decision in the thread by itself.
            locked->messages[0]["decided"] = "allow_once";
            co_return true;
        };
        test::run_async(t.io, decide(t.thread));
        EXPECT_FALSE(t.until([&] { return t.agent->cancels > 0 || t.changes > 0; }, 1200ms));
        EXPECT_EQ(t.messages().size(), 1u);
        // The record stays, because it is removed by withdrawing or by a completed expiry and
        // neither took place.
        EXPECT_EQ(t.approvals(), 1u);
    }
    {
        // No time limit, no kickoff or no request id: nothing is kept.
        Timed t(0.0);
        t.ask("c1", "r1", "x");
        EXPECT_EQ(t.approvals(), 0u);
        Timed u;
        // Cleared before the approval is recorded, since that is when the turn decides whether to
        // keep it.
        u.session->state.kickoff_push.clear();
        u.ask("c1", "r1", "x");
        EXPECT_EQ(u.approvals(), 0u);
        Timed v;
        // Without a request id there would be nothing to answer when the time runs out.
        v.ask("c1", "", "x");
        EXPECT_EQ(v.approvals(), 0u);
    }
}

}  // namespace
}  // namespace palvenor::agent
