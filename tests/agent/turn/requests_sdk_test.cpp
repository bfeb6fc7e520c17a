// ctest-label: turns agent
// Permission requests and questions end to end: a test agent on the official Agent Client Protocol SDK
// (tests/fakes/acp_agent.mjs, run by node) asks over a real connection, the host's drain hands every
// event to the turn's handler, the policy answers or a person does, and the agent's report of the
// answer streams back into the chat thread.
#include <filesystem>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/records.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Has a real agent process ask for permissions and answers, and checks both what enters the chat
// and what the agent gets back. SetUp starts the process, opens a session, fills a chat with that
// session's id and only then spawns the drain that carries events to the turn. A test sets brand
// and level, restarts the stream, sends a prompt whose text tells the agent what to ask, then
// decides or stops and reads the report. Nothing moves unless a helper runs the shared io_context.
// This helper builds the offered options, using the kind as the name too.
Value options(std::vector<std::pair<char const*, char const*>> kinds_ids) {
    Value list = Value::array();
    for (auto [kind, id] : kinds_ids) list.push_back(Value{{"optionId", id}, {"name", kind}, {"kind", kind}});
    return list;
}
// The ids differ from the kinds, so an answer that carried a kind instead of the offered id would
// fail.
Value const kAllowOrDeny = options({{"allow_once", "yes"}, {"reject_once", "no"}});

struct SdkRequests : ::testing::Test {
    asio::io_context io;
    // Keeps the context from running out of work and stopping between two steps of a test.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> adapter;
    std::shared_ptr<test::ConnectionAgent> agent;
    test::TempDir dir;
    // Links in the temporary path are resolved first, so paths built from it and the session's
    // working directory are spelled alike.
    fs::path cwd = fs::weakly_canonical(dir.path());
    HeldChatList chats;
    HeldChatHandle chat = std::make_shared<HeldChat>();
    std::string sid;

    // A failed assertion leaves this function early, possibly before the adapter is set. TearDown
    // still runs then, which is why it checks the adapter first.
    void SetUp() override {
        auto started = test::start_sdk_agent(io);
        ASSERT_TRUE(started.has_value()) << started.error().text;
        adapter = std::move(*started);
        auto opened = test::open_sdk_session(io, *adapter, cwd.string());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        sid = *opened;
        agent = std::make_shared<test::ConnectionAgent>(adapter->conn);

        chat->key = CardChat{"card-1", "board-1"};
        chat->thread = std::make_shared<ChatThread>();
        chat->session = std::make_shared<AgentSession>();
        chat->session->agent = agent;
        auto& s = chat->session->state;
        s.session_id = sid;
        s.board_id = "board-1";
        s.agent_id = "agent-1";
        s.agent_name = "Ada";
        s.cwd = cwd.string();
        s.busy = true;
        chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor(), .machine = "box"});
        chats.chats.push_back(chat);
        // One policy case names the relative path "src", which is to be found under the session's
        // working directory.
        fs::create_directories(cwd / "src");

        // The agent layer's routing of the test agent's one child session to its parent.
        SessionRouter route = [parent = sid](Value const& params) {
            if (json::text_or_empty(params, "sessionId") != "child-1") return params;
            auto routed = params;
            // The parent's id leads the event to the parent's chat, while the child's id travels
            // along under its own key, so the call can still be told from the parent's.
            routed["sessionId"] = parent;
            routed["childSessionId"] = "child-1";
            return routed;
        };
        // The events move out of the adapter, so the drain is their reader from here on. The chat
        // list goes in by pointer: a test that changes it later changes what the drain sees.
        DrainParts parts{.events = std::move(adapter->events), .chats = &chats, .agent = agent, .route = std::move(route)};
        asio::co_spawn(io, forward_session_updates(std::move(parts)), asio::detached);
    }
    void TearDown() override {
        if (adapter) adapter->child.kill_and_reap();
    }
    void set(std::string brand, std::string level) {
        std::lock_guard lock(chat->session->mutex);
        chat->session->state.brand = std::move(brand);
        chat->session->state.permission_level = std::move(level);
    }
    // A fresh thread with one streamed message, as a turn's start leaves it.
    void restart_stream() { test::restart_turn_stream(io, chat->thread, *chat->turn); }
    std::vector<Value> messages() { return test::thread_messages(io, chat->thread); }
    using Prompt = test::PromptAnswer;
    // Returns without waiting for the answer. The agent finishes the prompt only after its request
    // is answered, so waiting here would block the test that has to give that answer.
    Prompt prompt(std::string text) {
        return test::start(io, rpc_request(adapter->conn, "session/prompt", test::prompt_params(sid, text), std::nullopt));
    }
    // The open ask the handler put into the thread, once it is there.
    std::optional<Value> wait_for_ask() {
        std::optional<Value> found;
        // Looks through the thread again and again until an open ask appears. If several are open
        // the last one is returned; after 15 seconds without one the result is empty, so callers
        // assert it before use.
        test::run_until(io, [&] {
            for (auto const& m : messages())
                if (is_pending_approval(m)) found = m;
            return found.has_value();
        }, 15s);
        return found;
    }
    // The agent's report of its answer ("permission ..." or "form ..."), streamed into the thread.
    std::string report(Prompt const& done) { return test::agent_answer_report(io, chat->thread, done, 15s); }
};

TEST_F(SdkRequests, PolicyAnswersOrAsksAPerson) {
    // Only the directory exists, the file is never created: the policy has to place a path inside
    // the working directory without the file being there.
    auto const inside = (cwd / "src" / "a.txt").string();
    struct Case {
        char const* name;
        char const* brand;
        char const* level;
        Value tool_call;
        Value offered;
        char const* automatic;  // the option the policy answers with; nullptr: a person decides
    };
    // Reads and searches are allowed by path, taken from the locations or from the raw input and,
    // if relative, placed under the working directory; with no path, or one outside, a person
    // decides even at autonomous. Edits and executions go by level, and only for some brands:
    // cursor at accept_edits allows an edit but not an execution, while claude asks about an edit
    // even at autonomous. Tools of the palvenor-session server pass if they only read, in either
    // spelling. Without an allowing option nothing is automatic.
    Case const cases[] = {
        {"read inside", "claude", "ask", Value{{"kind", "read"}, {"locations", Value::array({Value{{"path", inside}}})}},
         kAllowOrDeny, "yes"},
        {"read outside", "claude", "autonomous", Value{{"kind", "read"}, {"rawInput", Value{{"path", "/etc/passwd"}}}},
         kAllowOrDeny, nullptr},
        {"read naming no path", "cursor", "ask", Value{{"kind", "read"}, {"rawInput", Value{{"pattern", "x"}}}}, kAllowOrDeny,
         nullptr},
        {"search inside, relative", "grok", "ask", Value{{"kind", "search"}, {"rawInput", Value{{"path", "src"}}}},
         kAllowOrDeny, "yes"},
        {"read, only always", "claude", "ask", Value{{"kind", "read"}, {"rawInput", Value{{"file_path", "src/a.txt"}}}},
         options({{"allow_always", "always"}, {"reject_once", "no"}}), "always"},
        {"think", "codex", "ask", Value{{"kind", "think"}}, kAllowOrDeny, "yes"},
        {"fetch", "claude", "ask", Value{{"kind", "fetch"}, {"rawInput", Value{{"url", "https://x"}}}}, kAllowOrDeny, nullptr},
        {"edit, brand without client levels", "claude", "autonomous", Value{{"kind", "edit"}}, kAllowOrDeny, nullptr},
        {"edit at accept_edits", "cursor", "accept_edits", Value{{"kind", "edit"}}, kAllowOrDeny, "yes"},
        {"execute at accept_edits", "cursor", "accept_edits", Value{{"kind", "execute"}}, kAllowOrDeny, nullptr},
        {"execute at autonomous", "grok", "autonomous", Value{{"kind", "execute"}}, kAllowOrDeny, "yes"},
        {"edit at ask", "grok", "ask", Value{{"kind", "edit"}}, kAllowOrDeny, nullptr},
        {"only rejections", "grok", "autonomous", Value{{"kind", "edit"}},
         options({{"reject_once", "no"}, {"reject_always", "never"}}), nullptr},
        {"own server, read tool", "claude", "ask", Value{{"kind", "other"}, {"name", "mcp__palvenor-session__cards_list"}},
         kAllowOrDeny, "yes"},
        {"own server as adapters spell it", "claude", "ask", Value{{"name", "mcp__palvenor_session__notes_search"}},
         kAllowOrDeny, "yes"},
        {"a server named like ours", "claude", "ask", Value{{"name", "mcp__palvenor-tools__cards_list"}}, kAllowOrDeny,
         nullptr},
        {"own server, write tool", "claude", "ask", Value{{"name", "mcp__palvenor-session__cards_update"}}, kAllowOrDeny,
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.brand, c.level);
        // Each case reuses the call id "call-1", so it needs a fresh thread in which no earlier
        // ask or report is found.
        restart_stream();
        agent->answers.clear();
        auto tool_call = c.tool_call;
        tool_call["toolCallId"] = "call-1";
        // Rows that name a tool show that name as the title; the others get a fixed text.
        tool_call["title"] = tool_call.value("name", std::string("Do it"));
        Value const given{{"toolCall", tool_call}, {"options", c.offered}};
        auto done = prompt("ask-permission " + json::write_compact(given));
        if (c.automatic) {
            // Doubled braces stand for single ones in the format string.
            EXPECT_EQ(report(done), fmt::format(R"(permission {{"outcome":"selected","optionId":"{}"}})", c.automatic));
            EXPECT_EQ(messages().size(), 1u);  // nothing but the streamed message
            continue;
        }
        // No automatic option: the request must now stand open in the thread, and the prompt stays
        // unanswered until the choice below is applied.
        auto const ask = wait_for_ask();
        ASSERT_TRUE(ask.has_value());
        EXPECT_EQ((*ask)["kind"], "approval");
        // The id and the turn are parameters rather than captures, so the coroutine's own frame
        // holds them.
        test::run_async(io, [](std::string cid, TurnHandle t) -> Task<bool> {
            co_await apply_approval_choice(std::move(cid), std::string("reject"), std::move(t));
            co_return true;
        }(message_cid(*ask), chat->turn));
        // In every row that gets here the expected id is "no", by either branch. Where both
        // rejections are offered, the one-time one is chosen and not "never". dump() writes the
        // quotes itself, so the format string has none around the id.
        auto const reject = c.offered[0]["kind"] == "reject_once" ? c.offered[0]["optionId"] : Value("no");
        EXPECT_EQ(report(done), fmt::format(R"(permission {{"outcome":"selected","optionId":{}}})", reject.dump()));
    }
}

TEST_F(SdkRequests, AnApprovalStandsInTheThreadAndTheAnswerReachesTheAgent) {
    set("claude", "ask");
    restart_stream();
    // The option ids share no text with the choice name "allow_once" applied below, so the report
    // proves that the choice was turned into the agent's own id.
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Write a file"}, {"kind", "edit"}}},
                      {"options", options({{"allow_once", "agent-once"}, {"allow_always", "agent-always"},
                                           {"reject_once", "agent-no"}})}};
    auto done = prompt("ask-permission " + json::write_compact(given));
    auto const ask = wait_for_ask();
    ASSERT_TRUE(ask.has_value());
    // "board_id" keeps its place; "cid" and "by" come last.
    std::vector<std::string> keys;
    for (auto const& [key, value] : ask->items()) keys.push_back(key);
    // Stops the test on a short list, because the index size minus two would wrap around below
    // zero.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[keys.size() - 2], "cid");
    EXPECT_EQ(keys.back(), "by");
    // If the key were missing, the search would give the list's full length and the comparison
    // would fail too.
    EXPECT_LT(std::find(keys.begin(), keys.end(), "board_id") - keys.begin(), static_cast<long>(keys.size()) - 2);
    EXPECT_EQ((*ask)["board_id"], "board-1");
    // Comparing the written text fixes the order of the author's keys as well as their values.
    EXPECT_EQ(json::write_compact((*ask)["by"]), R"({"kind":"acp","agent":"agent-1","name":"Ada","machine":"box"})");
    test::run_async(io, [](std::string cid, TurnHandle t) -> Task<bool> {
        co_await apply_approval_choice(std::move(cid), std::string("allow_once"), std::move(t));
        co_return true;
    }(message_cid(*ask), chat->turn));
    EXPECT_EQ(report(done), R"(permission {"outcome":"selected","optionId":"agent-once"})");
    auto const list = messages();
    ASSERT_EQ(list.size(), 2u);  // the first streamed message held nothing and went; the report follows the approval
    // The approval records that it was applied, not which option id went to the agent.
    EXPECT_EQ(list[0]["decided"], "apply");
    EXPECT_TRUE(list[0]["state"].is_null());
    EXPECT_EQ(list[1]["content"], R"(permission {"outcome":"selected","optionId":"agent-once"})");
}

TEST_F(SdkRequests, CodexApprovalsFormsAndAStopWithOpenAsks) {
    set("codex", "ask");
    // A Codex approval of our own read-only tool is answered at once.
    restart_stream();
    // The server and tool named here are ones the policy lets through, so the form is accepted
    // with "once" and no person is asked.
    auto done = prompt("ask-codex palvenor-session cards_list");
    EXPECT_EQ(report(done), R"(form {"action":"accept","content":{"persist":"once"}})");
    // A form whose schema gives no question is declined, and nothing enters the chat.
    restart_stream();
    done = prompt(R"(ask-form {"type":"object","properties":{}})");
    EXPECT_EQ(report(done), R"(form {"action":"decline"})");
    // Only the streamed message is there: declining leaves no question behind.
    EXPECT_EQ(messages().size(), 1u);
    // Another server's Codex approval is put before a person as a question; the stop expires it, cancels
    // the prompt and answers it.
    restart_stream();
    // The two prompts before have left their answers here; the exact comparison below must see
    // only this one's.
    agent->answers.clear();
    done = prompt("ask-codex github create_issue");
    auto const question = wait_for_ask();
    ASSERT_TRUE(question.has_value());
    // A Codex approval arrives as a form, so it enters the thread as an "ask" and not as an
    // "approval".
    EXPECT_EQ((*question)["kind"], "ask");
    EXPECT_TRUE(test::run_async(io, stop_turn(chat->turn)));
    EXPECT_EQ(report(done), R"(form {"action":"cancel"})");
    // The line above checks what the agent received; this one checks what the host sent, and that
    // it sent a single answer.
    EXPECT_EQ(agent->answers, std::vector<std::string>{R"(question {"action":"cancel"})"});
    for (auto const& m : messages())
        if (m.value("kind", "") == "ask") {
            // The stop must close the question, or it would go on counting as pending in the
            // thread.
            EXPECT_EQ(m["decided"], "expired");
        }
    std::lock_guard lock(chat->turn->mutex);
    EXPECT_TRUE(chat->turn->state.stop_requested);
}

TEST_F(SdkRequests, ASubagentsRequestIsPutToAPersonInItsParentsChat) {
    set("claude", "ask");
    restart_stream();
    auto done = prompt("ask-subagent");
    auto const ask = wait_for_ask();
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ((*ask)["kind"], "approval");
    auto const list = messages();
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> tools;
    for (auto const& entry : list[0]["acp_tools"]) tools.push_back(entry.value("id", ""));
    // The request came from the child session, yet its entries stand in the parent's streamed
    // message: first the subagent itself under the "sub:" prefix, then its call.
    EXPECT_EQ(tools, (std::vector<std::string>{"sub:child-1", "child-call"}));
    test::run_async(io, [](std::string cid, TurnHandle t) -> Task<bool> {
        co_await apply_approval_choice(std::move(cid), std::string("allow_once"), std::move(t));
        co_return true;
    }(message_cid(*ask), chat->turn));
    EXPECT_EQ(report(done), R"(permission {"outcome":"selected","optionId":"ok"})");
}

TEST_F(SdkRequests, ARequestNoLiveChatHoldsIsAnsweredCancelled) {
    // The fixture's own handle keeps the chat alive, so only the lookup in the list finds nothing.
    chats.chats.clear();  // the chat is no longer held
    set("claude", "ask");
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Edit"}, {"kind", "edit"}}}, {"options", kAllowOrDeny}};
    // One prompt makes two requests, parted by ";;". This form has a property and would otherwise
    // give a question, unlike the empty one that is declined, so its cancelling comes from the
    // missing chat.
    auto done = prompt("ask-permission " + json::write_compact(given) + R"( ;; ask-form {"type":"object","properties":{"branch":{"type":"string"}}})");
    // Waits for the prompt's own answer, since no held chat is there to take a streamed report.
    ASSERT_TRUE(test::run_until(io, [&] { return done->has_value(); }, 15s));
    EXPECT_EQ(agent->answers, (std::vector<std::string>{"permission cancelled", R"(question {"action":"cancel"})"}));
}

}  // namespace
}  // namespace palvenor::agent
