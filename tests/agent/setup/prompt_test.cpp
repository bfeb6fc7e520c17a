// ctest-label: tasks
// The first prompt's parts: the worktree note, the session preamble with its probe budget, the replay
// body, and the record builders under them.
#include <gtest/gtest.h>

#include "helper/agent-host/src/setup/task/prompt.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "test_support/helper_services.h"

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// The note is compared word for word because agents act on it: the script's path and the exit
// codes must agree with the landing script.
TEST(WorktreeNote, TheWholeNoteAndItsFallbacks) {
    Value const worktree = {{"path", "/w/shop.worktrees/lane-1"}, {"branch", "task/a"}, {"base", "main"},
                            {"main", "/w/shop"}, {"created", true}};
    std::string const whole =
        "\n\nTASK WORKTREE (Palvenor opened this task in its own git worktree. This overrides any workflow step about "
        "creating, merging or removing a worktree):\n"
        "- You are in /w/shop.worktrees/lane-1, on branch task/a, made from main. Do ALL the work here: edits, builds, "
        "tests and commits. Never edit files in /w/shop: people work there, and every task lands there.\n"
        "- Other tasks run in their own worktrees at the same time. When the project needs services to test against (a "
        "database, an API, a dev server), run your own for this worktree as the project instructs, never the ones "
        "another checkout runs.\n"
        "- When the work is verified, commit only the files the task touched, then land it from here:\n"
        "    sh \"$(git rev-parse --git-common-dir)/palvenor/land.sh\"\n"
        "  Exit 0: landed on main. 2: main moved; rebase here (git rebase main), resolve any conflicts (you know this "
        "change), re-run the checks it needs, commit and land again. 3: commit first. 4: someone's uncommitted work in "
        "/w/shop conflicts with this change or is in its way; nothing was touched: ask a person with "
        "cards_ask_question naming the files, and land again once they answer. 5: read the message.\n"
        "- When the task goes through a pull request instead (a linked repository whose contract says so), push this "
        "branch and open the pull request; do not land it.\n"
        "- Never remove this worktree or delete its branch: Palvenor removes it once the task has landed.";
    // The second argument gives the reason why no worktree was opened. With a path present it has
    // no effect on the text.
    EXPECT_EQ(task_worktree_note(worktree, "ignored"), whole);
    // The path alone decides whether the full note is written. Missing branch, base and main
    // become empty text and do not stop it.
    auto const bare = task_worktree_note(Value{{"path", "/p"}}, "");
    EXPECT_NE(bare.find("- You are in /p, on branch , made from . Do ALL"), std::string::npos);
    EXPECT_NE(bare.find("Never edit files in : people"), std::string::npos);
    // An empty path counts as no worktree, and without a reason there is nothing to tell, so the
    // note is empty.
    EXPECT_EQ(task_worktree_note(Value{{"path", ""}}, ""), "");
    EXPECT_EQ(task_worktree_note(Value(), ""), "");
    EXPECT_EQ(task_worktree_note(Value(), "no branch"),
              "\n\nTASK WORKTREE: Palvenor could not open this task in its own git worktree (no branch), so this "
              "session runs in the shared checkout. Before changing any file, create a worktree for the task yourself "
              "and work only there.");
    // The parts come in the order preamble, note, replay. An empty part adds nothing, not even a
    // blank line.
    EXPECT_EQ(first_prompt(Value{{"preamble", "P"}}, Value(), "", ""), "P");
    EXPECT_EQ(first_prompt(Value{{"preamble", "P"}}, Value(), "", "R"), "P\n\nR");
    // A preamble that is not text counts as empty. The note brings its own leading blank line, so
    // the prompt starts with it.
    EXPECT_EQ(first_prompt(Value{{"preamble", 3}}, Value{{"path", "/p"}}, "", "R"),
              task_worktree_note(Value{{"path", "/p"}}, "") + "\n\nR");
}

// The board is set even when a card is given, so the test can show that a card chat sends an empty
// board_id.
SessionSnapshot card_chat(std::string card, std::string kind, Value screen) {
    SessionSnapshot s;
    s.agent_id = "agent-1";
    s.board_id = "board-1";
    s.card_id = std::move(card);
    s.place_kind = std::move(kind);
    s.relay_context = std::move(screen);
    return s;
}

TEST(SessionPreamble, CardAndBoardChatsPurposesAndScreenLists) {
    Value const runtime = {{"brand", "claude"}, {"model", "m"}, {"effort", ""}, {"computer", "pc"}};
    // Two entries without a usable key come first, then 25 good ones with blanks around the key
    // and a number as title.
    Value walkthroughs = Value::array();
    walkthroughs.push_back(Value{{"title", "no key"}});
    walkthroughs.push_back(Value{{"key", "  "}, {"title", "blank key"}});
    for (int i = 0; i < 25; ++i) walkthroughs.push_back(Value{{"key", " w" + std::to_string(i) + " "}, {"title", i}});
    // The first 50 ids are empty, so the good ones run from t50 to t99.
    Value tours = Value::array();
    for (int i = 0; i < 100; ++i) tours.push_back(Value{{"id", i < 50 ? "" : "t" + std::to_string(i)}, {"label", "l"}});
    // The timezone has 70 letters between blanks: it is trimmed first and then cut to 64. The
    // column "b" holds the text "true", not a boolean.
    Value const screen = {{"timezone", "  " + std::string(70, 'z') + " "},
                          {"walkthroughs", walkthroughs},
                          {"tour_steps", tours},
                          {"chips", true},
                          {"list_columns", {{"a", true}, {"b", "true"}, {"c", false}}}};

    // A card chat leaves out the screen's lists, chips and columns, though the snapshot has them.
    // Comparing the dumps also fixes the order of the members.
    auto const card = build_session_preamble(card_chat("card-1", "task", screen), "de", std::nullopt, runtime);
    EXPECT_EQ(card.dump(), Value({{"board_id", ""}, {"card_id", "card-1"}, {"agent_id", "agent-1"}, {"language", "de"},
                                  {"server", "palvenor-session"}, {"timezone", std::string(64, 'z')}, {"purpose", "task"},
                                  {"probe", nullptr}, {"runtime", runtime}})
                                 .dump());

    auto const board = build_session_preamble(card_chat("", "chat", screen), "en", Value{{"cwd", "/x"}}, runtime);
    EXPECT_EQ(board["board_id"], "board-1");
    EXPECT_EQ(board["probe"], Value({{"cwd", "/x"}}));
    // Unusable entries do not use up the limit: the two bad ones are skipped, and w0 to w19 fill
    // the 20 places.
    ASSERT_EQ(board["walkthroughs"].size(), 20u);
    // The key is trimmed, and a title that is a number becomes empty text.
    EXPECT_EQ(board["walkthroughs"][0].dump(), R"({"key":"w0","title":"","description":""})");
    ASSERT_EQ(board["tour_steps"].size(), 40u);
    EXPECT_EQ(board["tour_steps"][0]["id"], "t50");
    // Skipping 50 and keeping 40 ends at t89.
    EXPECT_EQ(board["tour_steps"][39]["id"], "t89");
    EXPECT_EQ(board["chips"], true);
    // A column stays when its value is a boolean, so false is kept and the text "true" is dropped.
    EXPECT_EQ(board["list_columns"].dump(), R"({"a":true,"c":false})");

    struct Case {
        char const* kind;
        Value chips;
        char const* purpose;
        bool has_chips;
    };
    // The kinds lane_next and task pass through as the purpose, and the others here become chat.
    // Chips count only as the boolean true: neither "true" nor 1 will do.
    Case const cases[] = {
        {"lane_next", true, "lane_next", true}, {"task", "true", "task", false},
        {"chat", 1, "chat", false},             {"", Value(), "chat", false},
        {"other", false, "chat", false},
    };
    for (auto const& c : cases) {
        auto const p = build_session_preamble(card_chat("", c.kind, Value{{"chips", c.chips}}), "en", std::nullopt,
                                              runtime);
        EXPECT_EQ(p["purpose"], c.purpose) << c.kind;
        EXPECT_EQ(p.contains("chips"), c.has_chips) << c.kind;
        // The columns follow the chips: the member appears with them even though this screen sends
        // no columns.
        EXPECT_EQ(p.contains("list_columns"), c.has_chips) << c.kind;
        EXPECT_EQ(p["walkthroughs"], Value::array()) << c.kind;
    }
}

TEST(ProbeBudget, EstimatesAndTrimming) {
    struct Case {
        Value value;
        std::uint64_t size;
    };
    Case const cases[] = {
        {Value(), 4}, {true, 4}, {false, 5}, {-12, 3}, {"a\"\n\x01", 2 + 1 + 2 + 2 + 6}, {"é😀", 2 + 6 + 12},
        {Value::array(), 2}, {Value::parse("[1,2,3]"), 2 + 3 + 4}, {Value::object(), 2},
        {Value::parse(R"({"ab":1,"c":null})"), 2 + (2 + 1 + 4) + (1 + 4 + 4) + 2},
    };
    for (auto const& c : cases) EXPECT_EQ(json_size_estimate(c.value), c.size) << c.value.dump();

    // A probe whose size is set by a padding text: 3800 stays whole, 3801 loses servers from the end.
    auto probe_of = [](std::size_t pad) {
        Value p = {{"pad", std::string(pad, 'x')}, {"git", {{"branch", "main"}}}, {"stacks", Value::array()},
                   {"servers", Value::parse(R"([{"port":1},{"port":2}])")}};
        return p;
    };
    // Each padding letter adds exactly 1 to the estimate, so the size with no padding gives the
    // length needed to hit any target.
    auto const base = json_size_estimate(probe_of(0));
    auto const exact = probe_of(kProbeBudget - base);
    ASSERT_EQ(json_size_estimate(exact), kProbeBudget);
    EXPECT_EQ(trim_probe(exact), exact);
    // One over the budget costs just the last server, {"port":2}: 11 for the object and 2 for its
    // comma. The rest then fits, and git stays.
    auto const over = trim_probe(probe_of(kProbeBudget - base + 1));
    ASSERT_TRUE(over.is_object());
    EXPECT_EQ(over["servers"].dump(), R"([{"port":1}])");
    EXPECT_EQ(over["git"].dump(), R"({"branch":"main"})");
    // At 30 over, dropping both servers saves 24, which is not enough, so git becomes null as well
    // and saves another 14.
    auto const no_git = trim_probe(probe_of(kProbeBudget - base + 30));
    EXPECT_TRUE(no_git["git"].is_null());
    EXPECT_TRUE(no_git["servers"].empty());
    // The padding alone fills the budget, and it is not something the trimming can remove, so the
    // whole probe is given up as null.
    EXPECT_TRUE(trim_probe(probe_of(kProbeBudget)).is_null());
}

TEST(ReplayBody, KeepsTheLast400AndCountsWhatWasLeftOut) {
    // Of 450 turns the first 50 are cut, so the rows start at "50". They are added to the 7
    // already dropped, which makes 57.
    Replay replay;
    for (int i = 0; i < 450; ++i) replay.turns.push_back(Value{{"role", "user"}, {"content", std::to_string(i)}});
    replay.dropped = 7;
    auto const body = replay_body(replay, "m1");
    ASSERT_EQ(body["rows"].size(), 400u);
    EXPECT_EQ(body["rows"][0]["content"], "50");
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["dropped"], 57);
    // Walks the first three members to check their order, which a lookup by name would not show.
    EXPECT_EQ(std::vector<std::string>({"rows", "model", "dropped"}),
              (std::vector<std::string>{body.begin().key(), std::next(body.begin()).key(), std::next(body.begin(), 2).key()}));
}

TEST(RecordBuilders, TokenFlagsTextFieldsAndQueryPieces) {
    test::FakeHelperServices services;
    // A token is stored under the server's address, a blank and the agent's id.
    services.tokens["https://w a-1"] = "secret";
    Value const answer = Value::parse(
        R"({"agents":[{"id":"a-1","name":"A"},{"name":"no id"},{"id":7},{"has_token":true,"id":"a-2","x":1}]})");
    // Agents without a text id are left out, so two of the four remain.
    auto const agents = agents_with_token_flags(answer, services, "https://w");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].dump(), R"({"id":"a-1","name":"A","has_token":true})");
    // The flag from the answer is replaced in its place: the service holds no token for a-2, so
    // the sent true becomes false.
    EXPECT_EQ(agents[1].dump(), R"({"has_token":false,"id":"a-2","x":1})");
    EXPECT_TRUE(agents_with_token_flags(Value::object(), services, "https://w").empty());

    // After trimming, the 299 letters leave room for 1 of the 300. The emoji needs more than that
    // and is dropped whole, never cut in half.
    std::string const long_text = "  " + std::string(299, 'd') + "😀 ";
    auto const cut = text_field_record(Value{{"key", "k"}, {"description", long_text}},
                                       {{"key", 64}, {"title", 120}, {"description", 300}}, "key");
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["description"], std::string(299, 'd'));
    EXPECT_EQ((*cut)["title"], "");
    // The named field is required: a key of blanks is empty once trimmed, so there is no record.
    EXPECT_FALSE(text_field_record(Value{{"key", " \t"}}, {{"key", 64}}, "key"));
    EXPECT_EQ(text_field_records(Value("x"), {{"key", 64}}, "key", 20), Value::array());

    Value const params = {{"card_id", "c 1"}, {"board_id", "b1"}, {"agent_id", 3}, {"language", ""}};
    std::string query;
    // The order follows this list of names, not the order in params. A number or an empty text
    // gives no piece, and the blank in "c 1" is written as %20.
    for (char const* name : {"board_id", "card_id", "agent_id", "language"})
        if (auto piece = query_pair(params, name)) query += (query.empty() ? "" : "&") + *piece;
    EXPECT_EQ(query, "board_id=b1&card_id=c%201");
}

}  // namespace PALVENOR_TEST_UNIT
