// ctest-label: messages
#include "helper/agent-host/src/turn/failure.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Each row pairs an error text with the state expected from it. The code -32000 is matched in
// exact case and must end at a word boundary, while the phrases are found anywhere in the text
// whatever their case.
TEST(TurnFailure, ClassifiesSignInStates) {
    struct Case {
        char const* error;
        char const* state;  // nullptr: nothing
    };
    // Order matters when a text fits both states: the row that holds both "authentication
    // required" and "agent is not running" expects "signed_out", so the sign-in check wins over
    // the lost session.
    Case const cases[] = {
        {"agent error -32000: Authentication required", "signed_out"},
        {"agent error -32000 whatever", "signed_out"},
        {"agent error -32000", "signed_out"},
        {"AGENT ERROR -32000: x", nullptr},              // case matters for the code
        {"agent error -320001: x", nullptr},             // no word boundary
        {"agent error -32000\u00e9", nullptr},           // a letter outside ASCII is a word character too
        {"agent error -32000\u00a0more", "signed_out"},  // a no-break space is not
        {"AUTHENTICATION REQUIRED", "signed_out"},
        {"please do AuThEnTiCaTiOn ReQuIrEd now; agent is not running", "signed_out"},
        {"Agent Is Not Running", "gone"},
        {"agent exited before responding", "gone"},
        {"UNKNOWN AGENT SESSION abc", "gone"},
        {"agent error -32603: internal", nullptr},
        {"", nullptr},
    };
    for (auto const& c : cases) {
        auto const got = signin_state_from_error(c.error);
        // A null state means that no value may come back. It needs its own branch because a null
        // char pointer cannot be compared as text.
        if (c.state)
            EXPECT_EQ(got, c.state) << c.error;
        else
            EXPECT_EQ(got, std::nullopt) << c.error;
    }
}

// The result has three meanings: no value when the error is not a usage limit, an empty string
// when it is one but no words of the agent could be taken from it, and otherwise those words.
TEST(TurnFailure, FindsUsageLimitsAndTheAgentsWords) {
    struct Case {
        char const* error;
        char const* said;  // nullptr: no limit
    };
    // In the first row the "(quota): " and "rate_limit: " parts fall away and the sentence is
    // left. Words that begin in lower case are not taken, so that row still reports a limit but
    // with an empty text. The rows with 4290, xstatus and -320031 show that the codes must stand
    // as whole words.
    Case const cases[] = {
        {"agent error -32003 (quota): rate_limit: You have hit your limit. Try later.",
         "You have hit your limit. Try later."},
        {"agent error -32003 (x):\u3000code:sub: Limit reached  ", "Limit reached"},  // ideographic space
        {"you reached your USAGE LIMIT", ""},
        {"usage-exhausted", ""},
        {"request failed with status 429", ""},
        {"status 4290", nullptr},
        {"xstatus 429", nullptr},
        {"agent error -32003", ""},
        {"agent error -320031", nullptr},
        {"usage limit (a): First line\nsecond line", ""},           // the words never span a line break
        {"usage limit (a): First\nb): Second", "Second"},
        {"usage limit (a): lower case only", ""},
    };
    for (auto const& c : cases) {
        auto const got = usage_limit_message(c.error);
        // The empty string is a non-null pointer, so rows with "" come through here and demand a
        // value, which keeps "limit without words" apart from "no limit".
        if (c.said)
            EXPECT_EQ(got, c.said) << c.error;
        else
            EXPECT_EQ(got, std::nullopt) << c.error;
    }
}

TEST(TurnFailure, ReadsOutdatedAdapterVersions) {
    // Holds both versions the parser returns: the one that runs, 2.0.1, comes first in the pair
    // and the one required, 2.1.0, second.
    auto const sentence = "Claude Code 2.0.1 does not support this model; version 2.1.0 or newer is required";
    // The prefix shows that the sentence is found inside a longer error and need not start it.
    EXPECT_EQ(adapter_outdated_versions(std::string("agent error -32603: ") + sentence),
              (std::pair<std::string, std::string>{"2.0.1", "2.1.0"}));
    // Without the half that names the required version there is no pair to give, so the result is
    // empty rather than half filled.
    EXPECT_EQ(adapter_outdated_versions("Claude Code 2.0.1 does not support this model"), std::nullopt);
    // A no-break space is white space: it ends the version.
    EXPECT_EQ(adapter_outdated_versions("Claude Code 2.0\u00a01 does not support this model; version 3 or newer is "
                                        "required"),
              std::nullopt);
    // The same sentence can arrive as the content of a message instead of as an error, and a null
    // message pointer is accepted and reports nothing.
    Value m{{"content", sentence}};
    EXPECT_TRUE(message_reports_outdated_adapter(&m));
    EXPECT_FALSE(message_reports_outdated_adapter(nullptr));
}

// The rule under test is uneven on purpose of the data types: content counts when it is non-empty
// text, so the number 5 is ignored. Thinking counts unless it is missing, 0, false or "", so even
// an empty array or object is output. Tools count as a list with an entry, not as a string.
TEST(TurnFailure, DecidesWhetherTheStreamedMessageIsEmpty) {
    struct Case {
        Value message;
        bool empty;
    };
    Case const cases[] = {
        {Value{{"cid", "c"}}, true},
        {Value{{"cid", "c"}, {"content", ""}, {"thinking", 0}, {"acp_tools", Value::array()}}, true},
        {Value{{"cid", "c"}, {"content", 5}, {"thinking", false}}, true},
        {Value{{"cid", "c"}, {"thinking", ""}, {"acp_tools", "x"}}, true},
        {Value{{"cid", "c"}, {"content", "hi"}}, false},
        {Value{{"cid", "c"}, {"content", ""}, {"thinking", "hmm"}}, false},
        {Value{{"cid", "c"}, {"thinking", Value::array()}}, false},
        {Value{{"cid", "c"}, {"thinking", Value::object()}}, false},
        {Value{{"cid", "c"}, {"acp_tools", Value::array({Value::object()})}}, false},
        {Value{{"cid", "other"}}, false},  // not found: not empty
    };
    // Each row becomes a thread of one message that is looked up by the cid "c". The message is
    // printed on failure because the rows have no names.
    for (auto const& c : cases) EXPECT_EQ(is_empty_streamed_message({c.message}, "c"), c.empty) << c.message;
    // An empty thread gives the same answer as an unknown cid: a message that is not there is not
    // an empty one.
    EXPECT_FALSE(is_empty_streamed_message({}, "c"));
}

// Keeps the ids passed to close_session, so a test can tell both whether a session was closed and
// which one.
struct RecordingAgent final : test::StubSessionAgent {
    std::vector<std::string> closed;
    Task<void> close_session(std::string id) override {
        closed.push_back(id);
        co_return;
    }
    Task<bool> holds_session(std::string) override { co_return false; }
};

// Stands in for opening a session. It counts the attempts and can be told to fail, which lets the
// tests separate "not tried" from "tried and failed".
struct CountingOpener final : SessionOpener {
    int opened = 0;
    bool fail = false;
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot, Replay) override {
        // Counted before the failure check, so a failed attempt counts as well.
        ++opened;
        if (fail) co_return palvenor::fail("no adapter");
        OpenedSession session;
        // The first opening gives "acp-" plus 1 + 1, so "acp-2". That differs from the "acp-1" the
        // session starts with, and a test can see that the id was replaced.
        session.session_id = "acp-" + std::to_string(opened + 1);
        co_return session;
    }
};

// Holds one turn with its session, thread, recording agent and opener, so that each ending runs on
// fresh state. A test puts messages in the thread, calls end() and then looks at what is left.
struct Ends {
    // Declared first so that it is destroyed last, after the turn that was given its executor.
    asio::io_context io;
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
    SessionHandle session = std::make_shared<AgentSession>();
    ThreadHandle thread = std::make_shared<ChatThread>();
    TurnHandle turn;
    std::vector<std::pair<std::string, bool>> runs;  // the re-runs asked for
    // What the recorded re-run reports back. It stays false unless a test sets it before end().
    bool rerun_outcome = false;

    explicit Ends(std::string brand = "claude", std::string locale = "en") {
        session->agent = agent;
        session->opener = opener;
        session->state.session_id = "acp-1";
        session->state.brand = std::move(brand);
        session->state.agent_id = "ag1";
        session->state.agent_name = "Ada";
        turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor(), .locale = std::move(locale),
                         .machine = "box"});
    }
    // The lock ends with the coroutine, so the reference is used without it. Read or change the
    // messages only between calls that run io, when no task is working on the thread.
    std::vector<ChatMessage>& messages() {
        auto task = [](ThreadHandle t) -> Task<std::vector<ChatMessage>*> {
            auto locked = co_await lock_thread(t);
            co_return &locked->messages;
        };
        return *test::run_async(io, task(thread));
    }
    // The error and prompt given here replace whatever the failure holds. The cid is filled in
    // only when it is empty, and then matches the one streamed() uses, so the ending finds that
    // message.
    bool end(std::string error, TurnFailure failure = {}) {
        failure.error = std::move(error);
        if (failure.cid.empty()) failure.cid = "turn-cid";
        failure.prompt = "do it";
        // Replaces the real turn: it notes the prompt and the re-run flag and returns the prepared
        // outcome. It captures this, which holds because run_async waits for the ending before
        // end() returns.
        RunTurn run = [this](std::string prompt, TurnHandle, bool rerun) -> Task<bool> {
            runs.emplace_back(prompt, rerun);
            co_return rerun_outcome;
        };
        return test::run_async(io, finish_turn_error(std::move(failure), turn, std::move(run)));
    }
};

// Builds the assistant message of a turn still in progress. By default it has empty content and so
// counts as empty.
Value streamed(Value extra = Value::object()) {
    Value m{{"role", "assistant"}, {"cid", "turn-cid"}, {"streaming", true}, {"content", ""}};
    // Keys in extra overwrite the defaults, so {"content", "partial"} turns the empty message into
    // one with output.
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

// Runs each kind of failure through finish_turn_error and compares all it leaves behind: the
// messages, the closed session, the texts given back and the returned outcome. No row here may
// reopen a session.
TEST(TurnFailure, EachEndLeavesItsMarks) {
    std::string const signed_out =
        "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again.";
    struct Case {
        char const* name;
        char const* error;
        Value message;     // the streamed message (null: none in the thread)
        bool cancelled;
        std::string brand;
        std::vector<std::string> kept;  // what the thread holds afterwards: "streamed", "finished:<reason>",
                                        // "notice:<text>", "answer:<text>"
        bool closed;
        // Whether the preamble and screen text that the turn had taken are pending in the session
        // again, ready for the next prompt.
        bool texts_back;
        bool outcome;
    };
    Value const empty = streamed();
    Value const full = streamed(Value{{"content", "partial"}});
    std::string const generic = "Palvenor AI could not answer that.";
    // An empty message is removed, unless the turn was cancelled, while one with output is kept
    // and marked as finished. The sign-in and lost-session rows close the session. The texts come
    // back for an unrecognised error or a usage limit without output. In the outdated-adapter row
    // the message has content, yet it goes because that content is the report itself.
    Case const cases[] = {
        {"cancelled, signed out", "agent error -32000: x", empty, true, "claude", {"finished:cancelled"}, true, false,
         false},
        {"cancelled, unrecognised", "boom", empty, true, "claude", {"finished:cancelled"}, false, true, false},
        {"signed out, empty", "agent error -32000: x", empty, false, "claude", {"notice:" + signed_out}, true, false,
         false},
        {"signed out, output", "authentication required", full, false, "claude",
         {"finished:error", "notice:" + signed_out}, true, false, false},
        {"signed out, no command", "agent error -32000", empty, false, "antigravity",
         {"notice:Antigravity runs on a Gemini API key. Add it on this computer's page in Palvenor, then try again."},
         true, false, false},
        {"usage limit, empty", "agent error -32003 (q): Try tomorrow.", empty, false, "claude",
         {"notice:Claude Code has used up its usage for now, so it stopped. Try tomorrow."}, false, true, false},
        {"usage limit, grok", "status 429", full, false, "grok",
         {"finished:error",
          "notice:Grok Build has used up its usage for now, so it stopped. Just upgraded your Grok plan? Grok Build "
          "keeps the plan it signed in with: run grok logout, then grok login, in your terminal, then try again."},
         false, false, false},
        {"adapter outdated, content reports it",
         "Claude Code 1.0 does not support this model; version 2.0 or newer is required",
         streamed(Value{{"content", "Claude Code 1.0 does not support this model; version 2.0 or newer is required"}}),
         false, "claude",
         {"notice:This model needs Claude Code 2.0 or newer, but the agent on this computer runs 1.0. Update the "
          "Claude agent adapter there, or pick another model."},
         false, false, false},
        {"unrecognised, empty", "agent error -32603: boom", empty, false, "claude", {}, false, true, true},
        {"unrecognised, output", "agent error -32603: boom", full, false, "claude",
         {"finished:error", "answer:" + generic}, false, false, false},
        {"gone with output", "agent is not running", full, false, "claude", {"finished:error", "answer:" + generic},
         true, false, false},
        {"no message", "boom", Value(), false, "claude", {"answer:" + generic}, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Ends e(c.brand);
        // A null message leaves the thread empty, which is how the "no message" row is set up.
        if (!c.message.is_null()) e.messages().push_back(c.message);
        TurnFailure failure;
        // Recognisable values, so that the check below can tell a text that was put back from one
        // that was never there.
        failure.preamble_taken = "pre";
        failure.screen_taken = "scr";
        failure.cancelled = c.cancelled;
        bool const outcome = e.end(c.error, failure);
        EXPECT_EQ(outcome, c.outcome);
        // The thread is turned into short labels in message order, so one comparison covers which
        // messages remain, their order and their text.
        std::vector<std::string> kept;
        for (auto const& m : e.messages()) {
            if (m.value("role", "") == "notice") {
                // A notice has a role and content and nothing more; an extra key such as a cid
                // would fail here.
                EXPECT_EQ(m.size(), 2u);
                kept.push_back("notice:" + m.value("content", ""));
            } else if (m.value("cid", "") == "turn-cid") {
                // However the message ended, its streaming mark must be gone.
                EXPECT_FALSE(m.contains("streaming"));
                kept.push_back(std::string("finished:") + (m.value("stopped", false) ? "cancelled" : "error"));
            } else {
                // The whole answer is compared, author included. Its cid is generated, so it is
                // copied from the message itself and checked separately for its "h" prefix.
                EXPECT_EQ(m.dump(), Value({{"role", "assistant"},
                                           {"by", Value{{"kind", "acp"}, {"agent", "ag1"}, {"name", "Ada"}, {"machine", "box"}}},
                                           {"content", generic},
                                           {"cid", m.value("cid", "")}})
                                        .dump());
                EXPECT_TRUE(m.value("cid", "").starts_with("h"));
                kept.push_back("answer:" + m.value("content", ""));
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(!e.agent->closed.empty(), c.closed);
        auto const snap = session_snapshot(*e.session);
        // Both texts must be back for this to be true; one without the other counts as not
        // returned.
        EXPECT_EQ(snap.pending_preamble == "pre" && snap.pending_screen == "scr", c.texts_back);
        // Even the row with a lost session neither reopens nor re-runs, because its message
        // already has output.
        EXPECT_TRUE(e.runs.empty());
        EXPECT_EQ(e.opener->opened, 0);
    }
}

// When the session is lost before any output, the empty message goes, the old session is closed, a
// new one is opened and the prompt runs once more.
TEST(TurnFailure, ALostSessionIsReopenedAndTheTurnRunOnce) {
    {
        Ends e;
        e.messages().push_back(streamed());
        // Lets the re-run succeed, so end() can hand that outcome on.
        e.rerun_outcome = true;
        EXPECT_TRUE(e.end("agent exited before responding"));
        EXPECT_TRUE(e.messages().empty());
        EXPECT_EQ(e.agent->closed, std::vector<std::string>{"acp-1"});
        EXPECT_EQ(e.opener->opened, 1);
        EXPECT_EQ(session_snapshot(*e.session).session_id, "acp-2");
        ASSERT_EQ(e.runs.size(), 1u);
        // The original prompt is repeated and the flag is true, which marks the run as a repeat.
        EXPECT_EQ(e.runs[0], (std::pair<std::string, bool>{"do it", true}));
        EXPECT_TRUE(session_snapshot(*e.session).pending_preamble.empty());
    }
    {
        // Reopening fails: nothing in the chat, outcome true.
        Ends e;
        // Set before end(), so the first attempt to reopen already fails and no re-run is asked
        // for.
        e.opener->fail = true;
        e.messages().push_back(streamed());
        EXPECT_TRUE(e.end("unknown agent session"));
        EXPECT_TRUE(e.messages().empty());
        EXPECT_TRUE(e.runs.empty());
    }
    {
        // The re-run itself loses its session: no second reopening.
        Ends e;
        e.messages().push_back(streamed());
        TurnFailure again;
        // This mark is what ends the chain: the same kind of error that led to a reopening above
        // now opens nothing, though the session is still closed once.
        again.rerun = true;
        EXPECT_TRUE(e.end("agent is not running", again));
        EXPECT_EQ(e.opener->opened, 0);
        EXPECT_TRUE(e.runs.empty());
        EXPECT_EQ(e.agent->closed.size(), 1u);
    }
}

// The region in "de-DE" does not prevent the German text from being found. The brand supplies the
// product name and the sign-in command within it.
TEST(TurnFailure, TextsFollowTheUsersLanguage) {
    Ends e("codex", "de-DE");
    e.messages().push_back(streamed());
    EXPECT_FALSE(e.end("agent error -32000"));
    // The empty streamed message was removed, so the last message is the notice.
    EXPECT_EQ(e.messages().back()["content"],
              "Codex ist auf diesem Computer nicht angemeldet. Führe codex login im Terminal aus und versuche es erneut.");
}

}  // namespace
}  // namespace palvenor::agent
