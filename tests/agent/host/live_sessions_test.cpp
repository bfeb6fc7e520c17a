// ctest-label: sessions agent
// The tray's live sessions: which chats and agent-layer items become rows, what each row shows, and
// their order.
#include <map>

#include <gtest/gtest.h>

#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/host/live_sessions.h"
#include "test_support/run_async.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// An in-memory host that the tests fill by hand. The overrides only read its containers, so a test
// sets up a situation by writing to `chats`, `claiming`, `names` and `turns` before it asks for
// rows. `claiming` and `turns` are keyed by the address of a chat, not by its id, because a chat
// may have an empty thread id.
struct StandInHost final : LiveSessionHost {
    std::vector<HeldChatHandle> chats;
    std::set<HeldChat const*> claiming;  // chats with a claim running
    std::map<std::string, std::string> names;
    std::map<HeldChat const*, Value> turns;
    Task<std::vector<HeldChatHandle>> held_chats() override { co_return chats; }
    // Either source is enough: a chat in `claiming` is busy although its session's own flag is
    // false, which is how the claim rows below are made.
    bool agent_is_busy(HeldChat const& chat) override {
        return claiming.contains(&chat) || session_snapshot(*chat.session).busy;
    }
    // An unknown id gives an empty name, not an error. The rows test needs both outcomes: "ag1" is
    // listed and beats the session's stored name, while "ag2" is not listed and the row shows the
    // stored "Bob".
    std::string agent_display_name(std::string const& id) override {
        auto it = names.find(id);
        return it == names.end() ? std::string() : it->second;
    }
    // A chat without an entry gives an empty object, so a busy chat can be tested with no turn
    // details at all.
    Task<Value> running_turn_status(HeldChat const& chat) override {
        auto it = turns.find(&chat);
        co_return it == turns.end() ? Value::object() : it->second;
    }

    // A chat of the host; a card chat when `card` is given.
    HeldChat& add(std::string thread_id, std::string title, std::optional<CardChat> card = std::nullopt) {
        auto chat = std::make_shared<HeldChat>();
        // The key alone makes the chat a card chat or a plain one. The plain key copies
        // `thread_id`, which is moved away further down.
        if (card) chat->key = *card;
        else chat->key = PlainChat{thread_id};
        chat->thread = std::make_shared<ChatThread>();
        chat->session = std::make_shared<AgentSession>();
        chat->turn = std::make_shared<Turn>();
        chat->turn->session = chat->session;
        chat->turn->chat = chat->thread;
        // The thread's fields are written under its lock, and that lock is awaited, so a small
        // coroutine is run to its end here. Its values come in as parameters, which live in the
        // coroutine's own frame, and not as captures, which would live in the lambda object.
        test::run_async([](ThreadHandle t, std::string id, std::string title) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->session_id = std::move(id);
            locked->title = std::move(title);
            co_return true;
        }(chat->thread, std::move(thread_id), std::move(title)));
        chats.push_back(chat);
        // The reference stays valid through later calls of `add`: the vector holds shared
        // pointers, so its growth does not move the chat.
        return *chat;
    }
};

std::vector<LiveSessionRow> rows(StandInHost& host, Value status) {
    return test::run_async(sessions_snapshot_json(host, std::move(status)));
}

TEST(LiveSessions, NothingGivesNoRows) {
    StandInHost host;
    EXPECT_TRUE(rows(host, Value::object()).empty());
    // A "sessions" value that is not a list counts as no sessions and does not throw.
    EXPECT_TRUE(rows(host, Value{{"sessions", "not a list"}}).empty());
}

TEST(LiveSessions, RowsShowTheChatTheTurnAndTheAgentLayer) {
    StandInHost host;
    host.names = {{"ag1", "Ada"}};
    // A running chat turn.
    auto& running = host.add("t-run", "zeta");
    {
        // The sources disagree on the model so that the test shows which one wins: the session
        // says "fable", the turn "opus" and the agent layer's item "m-item". The row must show
        // "opus".
        auto& s = running.session->state;
        s.session_id = "acp-1";
        s.agent_id = "ag1";
        s.agent_name = "stored name";
        s.brand = "claude";
        s.model = "fable";
        s.busy = true;
    }
    host.turns[&running] = Value::parse(
        R"({"since":"2026-12-16T05:00:00.000Z","last_at":"x","doing":"npm test","model":"opus","effort":"high",
            "tokens":{"input":1,"total":4200},"billing":"","subagents":[]})");
    // An idle card chat held for a warm lane.
    auto& lane = host.add("", "alpha", CardChat{"card-9", "board-2"});
    // The two brands of this session differ, and the row must follow `bound_brand`. The session
    // sets no model or effort, so those come from the agent layer's item with the same id.
    lane.session->state.session_id = "acp-2";
    lane.session->state.bound_brand = "codex";
    lane.session->state.brand = "claude";
    lane.session->state.branch = "card-9-fix";
    lane.session->state.agent_id = "ag2";
    lane.session->state.agent_name = "Bob";
    // An idle chat the agent layer no longer holds: no row.
    host.add("t-gone", "beta").session->state.session_id = "acp-old";
    // A busy chat (a claim runs) not bound yet: its id is the thread id; a card without a thread id: its card id.
    auto& claiming = host.add("t-claim", "Beta");
    // The claim alone keeps this chat among the rows: its session is not marked busy and no item
    // of the status names it.
    host.claiming.insert(&claiming);
    auto& card_claim = host.add("", "Beta", CardChat{"card-5", "board-1"});
    host.claiming.insert(&card_claim);

    // The first two items belong to held chats and are merged into their rows. "acp-x" and both
    // "acp-y" items have no chat and get rows of their own, while the empty id and the numeric id
    // give none. Flags count only as JSON booleans: the "yes" for `lane` and the "true" for `busy`
    // are strings and read as false.
    Value const status = Value::parse(R"({"sessions":[
        {"id":"acp-1","brand":"claude","model":"m-item","effort":"e-item","busy":false,"lane":false},
        {"id":"acp-2","brand":"codex","model":"gpt-item","effort":"low","busy":false,"lane":true},
        {"id":"acp-x","brand":"grok","model":"grok-code","effort":"","busy":true,"lane":"yes"},
        {"id":"acp-y","brand":"mystery","model":"","busy":"true","lane":true},
        {"id":"acp-y","brand":"mystery"},
        {"id":""},
        {"id":7}
    ]})");
    auto const out = rows(host, status);
    std::vector<std::string> ids;
    for (auto const& r : out) ids.push_back(r.id);
    // busy first (by title, bytes: "Beta" < "zeta" and "" before all), then the idle ones.
    EXPECT_EQ(ids, (std::vector<std::string>{"acp-x", "card-5", "t-claim", "acp-1", "acp-y", "acp-y", "acp-2"}));

    // Gives a copy of the first row with this id, which must be among the rows. The doubled
    // "acp-y" is therefore checked by its index.
    auto find = [&](std::string const& id) {
        return *std::find_if(out.begin(), out.end(), [&](auto const& r) { return r.id == id; });
    };
    auto const run = find("acp-1");
    EXPECT_EQ(run.kind, "workspace");
    EXPECT_EQ(run.thread_id, "t-run");
    EXPECT_EQ(run.card_id, "");
    EXPECT_EQ(run.title, "zeta");
    EXPECT_EQ(run.agent_name, "Ada");
    EXPECT_EQ(run.brand, "claude");
    EXPECT_EQ(run.tool, "Claude Code");
    EXPECT_EQ(run.model, "opus");
    EXPECT_EQ(run.effort, "high");
    EXPECT_EQ(run.since, "2026-12-16T05:00:00.000Z");
    EXPECT_EQ(run.doing, "npm test");
    EXPECT_EQ(run.tokens, 4200u);
    EXPECT_TRUE(run.busy);
    EXPECT_FALSE(run.lane);

    // Comparing the whole row also pins the fields that must stay empty. The thread id is empty
    // because the chat was added without one, and `card_key` is the session's branch.
    EXPECT_EQ(find("acp-2"), (LiveSessionRow{.id = "acp-2", .kind = "card", .thread_id = "", .card_id = "card-9",
                                              .board_id = "board-2", .card_key = "card-9-fix", .title = "alpha",
                                              .agent_id = "ag2", .agent_name = "Bob", .brand = "codex", .tool = "Codex",
                                              .model = "gpt-item", .effort = "low", .since = "", .doing = "",
                                              .tokens = 0, .busy = false, .lane = true}));
    // Fields not named here are compared with the defaults of `LiveSessionRow`: an item without a
    // chat has no title, thread or card to show.
    EXPECT_EQ(find("acp-x"), (LiveSessionRow{.id = "acp-x", .brand = "grok", .tool = "Grok Build",
                                              .model = "grok-code", .busy = true}));
    // Index 4 is the first idle row. The two items with one id keep their order from the list, so
    // this is the one with `lane` set. A brand without a display name is shown as its own text.
    EXPECT_EQ(out[4], (LiveSessionRow{.id = "acp-y", .brand = "mystery", .tool = "mystery", .lane = true}));
    auto const card = find("card-5");
    EXPECT_EQ(card.kind, "card");
    EXPECT_EQ(card.board_id, "board-1");
    EXPECT_TRUE(card.busy);
    EXPECT_EQ(card.tool, "");  // no brand anywhere: the brand text itself
    // Comparing text fixes the order of the keys, and shows that empty strings, zero and false are
    // written out and not dropped.
    EXPECT_EQ(json::write_compact(live_session_row_json(find("t-claim"))),
              R"({"id":"t-claim","kind":"workspace","thread_id":"t-claim","card_id":"","board_id":"","card_key":"",)"
              R"("title":"Beta","agent_id":"","agent_name":"","brand":"","tool":"","model":"","effort":"","since":"",)"
              R"("doing":"","tokens":0,"busy":true,"lane":false})");
}

TEST(LiveSessions, TokensAndBusyReadOnlyTheirTypes) {
    // `tokens` is the JSON the turn reports and `total` the count the row must show. Only a
    // non-negative integer counts: -3, 1.5 and the string "9" all give 0, as do a missing total
    // and a null.
    struct Case { char const* tokens; std::uint64_t total; };
    Case const cases[] = {
        {R"({"total":12})", 12}, {R"({})", 0}, {R"({"total":-3})", 0}, {R"({"total":1.5})", 0},
        {R"({"total":"9"})", 0}, {R"(null)", 0},
    };
    for (auto const& c : cases) {
        StandInHost host;
        auto& chat = host.add("t1", "x");
        // The status given below is empty, so the busy flag is the only reason this chat gets a
        // row. With no session id, the row takes the thread id "t1".
        chat.session->state.busy = true;
        host.turns[&chat] = Value{{"tokens", Value::parse(c.tokens)}};
        auto const out = rows(host, Value::object());
        ASSERT_EQ(out.size(), 1u) << c.tokens;
        EXPECT_EQ(out[0].tokens, c.total) << c.tokens;
        EXPECT_EQ(out[0].id, "t1");
    }
    // Idle rows whose titles differ in the case of their first letter: upper case first.
    StandInHost host;
    host.add("t1", "beta").session->state.session_id = "s1";
    host.add("t2", "Beta").session->state.session_id = "s2";
    // Both sessions must be listed here, since an idle chat that the agent layer does not hold
    // gets no row. Titles compare by bytes: "B" is 0x42 and "b" is 0x62.
    auto const out = rows(host, Value::parse(R"({"sessions":[{"id":"s1"},{"id":"s2"}]})"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].title, "Beta");
    EXPECT_FALSE(out[0].busy);
}

TEST(LiveSessions, ToolNamesByBrand) {
    // The match is exact: "Claude" with a capital letter has no display name, and neither has an
    // empty brand.
    struct Case { char const* brand; std::optional<std::string> name; };
    Case const cases[] = {
        {"claude", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor"}, {"grok", "Grok Build"},
        {"antigravity", "Antigravity"}, {"Claude", std::nullopt}, {"", std::nullopt}, {"gemini", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(brand_display_name(c.brand), c.name) << c.brand;
}

}  // namespace
}  // namespace palvenor::agent
