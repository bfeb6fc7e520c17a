// ctest-label: relay agent
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/host/jobs.h"

#include <gtest/gtest.h>

#include "agent/host/jobs_fixture.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/tools/signin.h"
#include "test_support/files.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using test::JobsBench;
using test::LogCapture;

// Makes the calls first and then compares the API's log with them, so both the results and the
// exact paths, queries and bodies are fixed. A change to any of these strings changes what the
// workspace receives.
TEST(HostJobs, RecordCallsOnTheWire) {
    JobsBench b;
    auto& api = b.api;
    api.put("ai_chat_sessions", Value{{"id", "thread1xxxxxxxx"}, {"backend", {{"kind", "acp"}}}, {"relay_seen", "x"}, {"user", "u"}});
    api.put("ai_chat_messages", Value{{"id", "msg1xxxxxxxxxxx"}, {"extra", {{"a", 1}}}, {"content", "hi"}});
    api.put("cards", Value{{"id", "card1xxxxxxxxxx"}, {"board", "b1"}, {"title", "t"}});

    auto thread = b.run(b.jobs->thread_record("thread1xxxxxxxx")).value();
    // The stored record also has a user, which is missing here because the call asks for three
    // fields only. The message's content and the card's title stay out in the same way.
    EXPECT_EQ(thread, (Value{{"id", "thread1xxxxxxxx"}, {"backend", {{"kind", "acp"}}}, {"relay_seen", "x"}}));
    EXPECT_EQ(b.run(b.jobs->message_record("msg1xxxxxxxxxxx")).value(),
              (Value{{"id", "msg1xxxxxxxxxxx"}, {"extra", {{"a", 1}}}}));
    EXPECT_EQ(b.run(b.jobs->card_record("card1xxxxxxxxxx")).value(), (Value{{"id", "card1xxxxxxxxxx"}, {"board", "b1"}}));
    // A missing record is an error that carries the status, not an empty record, so a caller can
    // tell it from a failed connection.
    EXPECT_EQ(b.run(b.jobs->card_record("gone")).error().status, 404);
    EXPECT_TRUE(b.run(b.jobs->patch_thread("thread1xxxxxxxx", Value{{"relay_seen", "y"}})).has_value());
    EXPECT_EQ(b.run(b.jobs->patch_thread("missing", Value{{"relay_seen", "y"}})).error().status, 404);
    EXPECT_TRUE(b.run(b.jobs->patch_message("msg1xxxxxxxxxxx", Value{{"extra", {{"a", 2}}}})).has_value());
    EXPECT_EQ(b.run(b.jobs->patch_message("missing", Value{{"extra", {{"a", 2}}}})).error().status, 404);

    auto gets = api.log_of("GET", "/api/collections/");
    // Three records found and one gone make four. The patches add none, so they write without
    // reading the record first.
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_EQ(gets[0].path, "/api/collections/ai_chat_sessions/records/thread1xxxxxxxx");
    EXPECT_EQ(gets[0].query, "fields=id%2Cbackend%2Crelay_seen");
    EXPECT_EQ(gets[1].query, "fields=id%2Cextra");
    EXPECT_EQ(gets[2].path, "/api/collections/cards/records/card1xxxxxxxxxx");
    EXPECT_EQ(gets[2].query, "fields=id%2Cboard");
    auto patch = api.log_of("PATCH", "/api/collections/ai_chat_sessions/records/thread1xxxxxxxx");
    ASSERT_EQ(patch.size(), 1u);
    // The body holds just the changed field, so the other fields of the record are left as they
    // are.
    EXPECT_EQ(patch[0].body, R"({"relay_seen":"y"})");
    auto message_patch = api.log_of("PATCH", "/api/collections/ai_chat_messages/records/msg1xxxxxxxxxxx");
    ASSERT_EQ(message_patch.size(), 1u);
    EXPECT_EQ(message_patch[0].body, R"({"extra":{"a":2}})");

    // Kickoff calls and the change answer.
    api.set_kickoffs(Value::array({Value{{"id", "k1"}}, Value{{"id", "k2"}}}));
    auto mine = b.run(b.jobs->my_kickoffs()).value();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1]["id"], "k2");
    // An answer with status 200 but no list of kickoffs counts as an empty list, while the 503
    // below stays an error.
    api.script("GET", "/v1/agent-kickoffs/mine", {.status = 200, .body = R"({"other":1})"});
    EXPECT_TRUE(b.run(b.jobs->my_kickoffs()).value().empty());
    api.script("GET", "/v1/agent-kickoffs/mine", {.status = 503, .body = R"({"message":"busy"})"});
    EXPECT_EQ(b.run(b.jobs->my_kickoffs()).error().status, 503);

    // The id has a space and a slash in it. It must travel as one path segment, k%201%2F2, since a
    // bare slash would name another route; the answer shows it came back whole.
    auto claim = b.run(b.jobs->claim_kickoff("k 1/2", "c-here")).value();
    EXPECT_EQ(claim, (Value{{"claimed", true}, {"kickoff", "k 1/2"}, {"device", "c-here"}}));
    EXPECT_TRUE(b.run(b.jobs->defer_kickoff("k 1/2", "busy")).has_value());
    EXPECT_TRUE(b.run(b.jobs->answer_change("ch/1", Value{{"answer", "yes"}})).has_value());
    api.script("POST", "/v1/agent-changes/ch%2F2/answer", {.status = 409, .body = R"({"message":"taken"})"});
    EXPECT_EQ(b.run(b.jobs->answer_change("ch/2", Value{{"answer", "no"}})).error().status, 409);

    auto posts = api.log_of("POST", "/v1/");
    // The claim, the deferral and two answers; the answer refused with 409 was sent as well, once
    // and without a retry.
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0].path, "/v1/agent-kickoffs/k%201%2F2/claim");
    EXPECT_EQ(posts[0].body, R"({"device":"c-here"})");
    EXPECT_EQ(posts[1].path, "/v1/agent-kickoffs/k%201%2F2/defer");
    EXPECT_EQ(posts[1].body, R"({"reason":"busy"})");
    EXPECT_EQ(posts[2].path, "/v1/agent-changes/ch%2F1/answer");
    EXPECT_EQ(posts[2].body, R"({"answer":"yes"})");
    for (auto const& post : posts) EXPECT_TRUE(post.header("Authorization").starts_with("Bearer "));
    // The failures above were handed to the caller, so none of them is logged too.
    EXPECT_TRUE(LogCapture::get().lines().empty());
}

// The empty string stands for no usable answer: no repository, more than one, a URL that is not
// text, or a failed request.
TEST(HostJobs, TheBoardsRepositoryOnlyWhenThereIsExactlyOne) {
    struct Case {
        char const* board;
        std::vector<Value> repos;
        char const* remote;
    };
    Case const cases[] = {
        {"none", {}, ""},
        {"one", {Value{{"remote_url", "https://git.example/a.git"}}}, "https://git.example/a.git"},
        {"number", {Value{{"remote_url", 5}}}, ""},
        {"two", {Value{{"remote_url", "https://git.example/a.git"}}, Value{{"remote_url", "https://git.example/b.git"}}}, ""},
    };
    JobsBench b;
    // The repository is taken by copy, since the cases are const and the board is added here.
    for (auto const& c : cases)
        for (auto repo : c.repos) {
            repo["board"] = c.board;
            b.api.put("git_repositories", repo);
        }
    for (auto const& c : cases) EXPECT_EQ(b.run(b.jobs->board_repo_remote(c.board)), c.remote) << c.board;
    auto lists = b.api.log_of("GET", "/api/collections/git_repositories/records");
    ASSERT_EQ(lists.size(), 4u);
    // Two records are enough to tell one repository from several, so the page is limited to 2 and
    // no total is asked for.
    EXPECT_EQ(lists[0].query, "page=1&perPage=2&skipTotal=1&filter=board%20%3D%20%27none%27&fields=id%2Cremote_url");
    // The board has exactly one repository, but a failed list still gives the empty string and not
    // an error.
    b.api.script("GET", "/api/collections/git_repositories/records", {.status = 500, .body = "{}"});
    EXPECT_EQ(b.run(b.jobs->board_repo_remote("one")), "");
}

TEST(HostJobs, RecentThreadsAreOnePageAndAThreadsMessagesAreReadWholePageAfterPage) {
    JobsBench b;
    // Sixty threads, all at or after the time asked about, so only the page size of 50 can cut the
    // list.
    for (int i = 0; i < 60; ++i)
        b.api.put("ai_chat_sessions", Value{{"user", "user-1"}, {"last_active", fmt::format("2026-01-01 00:00:{:02}.000Z", i)},
                                            {"backend", {{"kind", "acp"}}}, {"title", "x"}});
    b.api.put("ai_chat_sessions", Value{{"user", "user-2"}, {"last_active", "2026-01-02 00:00:00.000Z"}});
    // The messages are stored from seq 450 down to 1, so the right order can come only from the
    // sort that is asked for.
    for (int i = 0; i < 450; ++i)
        b.api.put("ai_chat_messages",
                  Value{{"session", "s1"}, {"seq", 450 - i}, {"created", "2026-01-01 00:00:00.000Z"}});
    auto threads = b.run(b.jobs->recent_threads("2026-01-01 00:00:00.000Z")).value().threads;
    // With the newest first, a page of 50 out of 60 keeps the threads of seconds 59 down to 10 and
    // leaves out the ten oldest.
    ASSERT_EQ(threads.size(), 50u);
    EXPECT_EQ(threads[0].size(), 2u) << "only id and backend (and relay_seen, which none has)";
    EXPECT_TRUE(threads[0].contains("backend"));
    // A quote in the id would end the filter's string early. It is escaped, as the third query
    // below shows, and the read matches no message.
    auto messages = b.run(b.jobs->recent_messages("s'1", "2026-01-01 00:00:00.000Z")).value();
    EXPECT_TRUE(messages.empty());
    messages = b.run(b.jobs->recent_messages("s1", "2026-01-01 00:00:00.000Z")).value();
    ASSERT_EQ(messages.size(), 450u);
    // ASSERT stops at the first wrong record, where EXPECT could report hundreds.
    for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i]["seq"], i + 1) << i;
    auto lists = b.api.log_of("GET", "/api/collections/");
    // Two reads for the recent threads, one for the quoted id and three pages for s1 make six.
    ASSERT_EQ(lists.size(), 6u);
    EXPECT_EQ(lists[0].query,
              "page=1&perPage=50&skipTotal=1&filter=user%20%3D%20%27user-1%27%20%26%26%20last_active%20%3E%3D%20%272026-"
              "01-01%2000%3A00%3A00.000Z%27&sort=-last_active&fields=id%2Cbackend%2Crelay_seen");
    // The person's messages made or written since then, for threads whose `last_active` did not move
    // (none here); a thread's records made or written since then.
    EXPECT_EQ(lists[1].query,
              "page=1&perPage=200&skipTotal=1&filter=role%20%3D%20%27user%27%20%26%26%20%28created%20%3E%3D%20%272026-01-01%"
              "2000%3A00%3A00.000Z%27%20%7C%7C%20updated%20%3E%3D%20%272026-01-01%2000%3A00%3A00.000Z%27%29&sort=-updated&"
              "fields=session");
    EXPECT_EQ(lists[2].query,
              "page=1&perPage=200&skipTotal=1&filter=session%20%3D%20%27s%5C%271%27%20%26%26%20%28created%20%3E%3D%20%272026-"
              "01-01%2000%3A00%3A00.000Z%27%20%7C%7C%20updated%20%3E%3D%20%272026-01-01%2000%3A00%3A00.000Z%27%29&sort=seq%2Ccreated");
    // The thread's 450: two whole pages and a short one.
    for (std::size_t page = 1; page <= 3; ++page) {
        // The first page of s1 is the fourth request, lists[3]. Since 450 is 200 + 200 + 50, the
        // third page is not full and ends the read.
        auto const& query = lists[2 + page].query;
        EXPECT_TRUE(query.starts_with(fmt::format("page={}&perPage=200&", page))) << query;
    }
}

// Pages read while the thread changes: a record moved onto the next page is listed once, and a page
// that brings nothing new (a workspace that answers the same page again) ends the read.
TEST(HostJobs, AThreadsPagesListEachRecordOnceAndEndWhenOneBringsNothingNew) {
    // Builds one page's body with the records first to last. With 1 and 0 the loop does not run,
    // which gives a page without records.
    auto page_of = [](int first, int last) {
        Value items = Value::array();
        for (int i = first; i <= last; ++i) items.push_back(Value{{"id", fmt::format("m{}", i)}, {"seq", i}});
        return Value{{"items", std::move(items)}}.dump();
    };
    struct Case {
        char const* name;
        std::vector<std::string> pages;
        std::size_t records, reads;
    };
    // In the first case the second page has 31 records, of which m200 is known already: 200 + 30 =
    // 230, and a page shorter than 200 is the last. In the second case the repeated page is full,
    // so its length alone would ask for another page without end; that it brings nothing new stops
    // the read at 200.
    Case const cases[] = {
        {"one moved down a page", {page_of(1, 200), page_of(200, 230)}, 230, 2},
        {"a page answered again", {page_of(1, 200), page_of(1, 200)}, 200, 2},
        {"a full page, then none", {page_of(1, 200), page_of(1, 0)}, 200, 2},
    };
    for (auto const& c : cases) {
        // A fresh bench for each case, so that scripted answers and logged requests do not carry
        // over.
        JobsBench b;
        // Scripted answers are given out in the order they were added, one to a request.
        for (auto const& page : c.pages)
            b.api.script("GET", "/api/collections/ai_chat_messages/records", {.body = page});
        auto const messages = b.run(b.jobs->recent_messages("s1", "2026-01-01 00:00:00.000Z")).value();
        EXPECT_EQ(messages.size(), c.records) << c.name;
        // The sequence must run on without a gap or a repeat across the page border.
        for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]["seq"], i + 1) << c.name;
        EXPECT_EQ(b.api.log_of("GET", "/api/collections/ai_chat_messages/records").size(), c.reads) << c.name;
    }
    // A failure of a later page fails the read: part of a thread would show its answers missing.
    JobsBench b;
    // The first page succeeds, so 200 records are already in hand when the second fails; they are
    // dropped and the error is returned.
    b.api.script("GET", "/api/collections/ai_chat_messages/records", {.body = page_of(1, 200)});
    b.api.script("GET", "/api/collections/ai_chat_messages/records",
                 {.status = 503, .body = R"({"message":"busy"})"});
    EXPECT_EQ(b.run(b.jobs->recent_messages("s1", "2026-01-01 00:00:00.000Z")).error().status, 503);
}

// The workspace need not move a thread's `last_active` for a person's message: a thread with a
// person's message made since then is listed all the same, once, and only the user's own.
TEST(HostJobs, RecentThreadsHoldThoseOfThePersonsMessagesMadeSinceWhateverTheirLastActive) {
    JobsBench b;
    // Each thread is given its own last_active, so that it and the message times can disagree.
    auto thread = [&](char const* id, char const* user, char const* active) {
        b.api.put("ai_chat_sessions", Value{{"id", id}, {"user", user}, {"last_active", active}, {"backend", {{"kind", "acp"}}}});
    };
    // The time asked about is 00:05. Only lately is active after it; old and older come in through
    // their person's messages. The thread theirs belongs to another user, and quiet has just an
    // assistant's message after 00:05, its person's being from 00:01.
    thread("lately", "user-1", "2026-01-01 00:10:00.000Z");
    thread("old", "user-1", "2026-01-01 00:00:00.000Z");
    thread("older", "user-1", "2025-12-01 00:00:00.000Z");
    thread("theirs", "user-2", "2025-12-01 00:00:00.000Z");
    thread("quiet", "user-1", "2025-12-01 00:00:00.000Z");
    auto message = [&](char const* session, char const* role, char const* created) {
        b.api.put("ai_chat_messages", Value{{"session", session}, {"role", role}, {"created", created}, {"content", "x"}});
    };
    message("lately", "user", "2026-01-01 00:09:00.000Z");
    // Two messages of one thread, which must still list it once.
    message("old", "user", "2026-01-01 00:08:00.000Z");
    message("old", "user", "2026-01-01 00:09:00.000Z");
    message("older", "user", "2026-01-01 00:07:00.000Z");
    message("theirs", "user", "2026-01-01 00:07:00.000Z");
    message("quiet", "assistant", "2026-01-01 00:09:00.000Z");
    message("quiet", "user", "2026-01-01 00:01:00.000Z");
    auto const threads = b.run(b.jobs->recent_threads("2026-01-01 00:05:00.000Z")).value().threads;
    std::vector<std::string> ids;
    for (auto const& t : threads) ids.push_back(t["id"]);
    // The thread found by its last_active comes first, then those found by messages. lately
    // matches both ways and is not repeated.
    EXPECT_EQ(ids, (std::vector<std::string>{"lately", "old", "older"}));
    // A thread found through a message carries the same fields as the others: id and backend.
    EXPECT_EQ(threads.back().size(), 2u) << threads.back().dump();
    // The active threads, the person's messages, and one more read for the threads that only the
    // messages named; old and older do not take a read each.
    EXPECT_EQ(b.api.log_of("GET", "/api/collections/").size(), 3u);
}

// Whether an agent has a token is decided on this computer, not by the workspace's answer:
// has_token is overwritten from the helper's tokens.
TEST(HostJobs, TheUsersAgentsWithTheirTokens) {
    JobsBench b;
    b.api.set_user_agents("user-1", Value::array({Value{{"id", 7}, {"name", "number"}},
                                                  Value{{"id", "a1"}, {"name", "one"}},
                                                  Value{{"has_token", "x"}, {"id", "a2"}}}));
    b.api.set_user_agents("user-2", Value::array({Value{{"id", "theirs"}}}));
    // Tokens are kept by workspace and agent id together. The one for a1 belongs to another
    // workspace, so a1 is listed without a token.
    b.services->tokens[b.api.base_url() + " a2"] = "tok";
    b.services->tokens["https://elsewhere.example a1"] = "tok";
    auto agents = b.run(b.jobs->user_agents()).value();
    // The agent whose id is the number 7 is left out, as an id has to be text.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0], (Value{{"id", "a1"}, {"name", "one"}, {"has_token", false}}));
    EXPECT_EQ(agents[1], (Value{{"has_token", true}, {"id", "a2"}}));
    auto calls = b.api.log_of("GET", "/api/user/agents");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].header("Authorization").starts_with("Bearer ")) << "the bare token";

    // An object where the list should be gives no agents; only a failed request is an error, with
    // the message and the status in its text.
    b.api.script("GET", "/api/user/agents", {.status = 200, .body = R"({"agents":{}})"});
    EXPECT_TRUE(b.run(b.jobs->user_agents()).value().empty());
    b.api.script("GET", "/api/user/agents", {.status = 500, .body = R"({"message":"down"})"});
    EXPECT_EQ(b.run(b.jobs->user_agents()).error().text, "agent list failed: down (500)");
}

// These calls are not tasks and run without the event loop: they answer from the settings and the
// model table in memory.
TEST(HostJobs, LocalLookupsAnswerAtOnce) {
    JobsBench b;
    b.services->settings.helper_id = "h-7";
    b.services->settings.linked = {.claude = true, .codex = false, .antigravity = true, .cursor = false, .grok = true};
    EXPECT_EQ(json::write_compact(b.jobs->brand_switches()),
              R"({"claude":true,"codex":false,"antigravity":true,"cursor":false,"grok":true})");
    EXPECT_EQ(b.jobs->own_helper_id(), "h-7");
    {
        // The table has its own mutex. The lock's scope ends before models_of_brand reads the same
        // table.
        std::lock_guard lock(b.models->mutex);
        b.models->models["codex"] = {"gpt-5", "o3"};
    }
    EXPECT_EQ(b.jobs->models_of_brand("codex"), (std::vector<std::string>{"gpt-5", "o3"}));
    // A brand with no entry gives an empty list.
    EXPECT_TRUE(b.jobs->models_of_brand("grok").empty());
}

TEST(HostJobs, TheTurnsJobs) {
    JobsBench b;
    auto& log = LogCapture::get();
    // The calls below go through the TurnJobs interface, which the host's handler implements.
    TurnJobs& turn = *b.jobs;
    // Gives a void job a result to check: true is reached only when the job ended without an
    // exception.
    auto done = [](Task<void> task) -> Task<bool> {
        co_await std::move(task);
        co_return true;
    };
    EXPECT_TRUE(b.run(done(turn.card_heartbeat("c/1", "ag"))));
    EXPECT_TRUE(b.run(done(turn.dismiss_card_question("c/1", "q1"))));
    b.api.script("POST", "/v1/agent-kickoffs/k1/permission", {.status = 200, .body = R"({"ok":true})"});
    EXPECT_EQ(b.run(turn.post_kickoff_permission("k1", Value{{"phase", "ask"}})).value(), (Value{{"ok", true}}));
    // Two answers for the same path: the first report gets the 404, the second the 500.
    b.api.script("POST", "/v1/agent-runs/card/c1/usage", {.status = 404, .body = R"({"message":"no run"})"});
    b.api.script("POST", "/v1/agent-runs/card/c1/usage", {.status = 500, .body = R"({"message":"broken"})"});
    (void)b.run(turn.report_task_usage("c1", Value{{"n", 1}}));
    EXPECT_TRUE(log.lines().empty()) << "a 404 is silent";
    (void)b.run(turn.report_task_usage("c1", Value{{"n", 2}}));
    // The whole log is compared, so this also shows that the 404 added nothing and the 500 was
    // logged once.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent host: a task's usage did not reach its run (500): broken"});
    // at() throws if the request was never made, so a missing call fails the test instead of
    // reading past the end.
    EXPECT_EQ(b.api.log_of("POST", "/v1/cards/c%2F1/heartbeat").at(0).body, R"({"agent_id":"ag"})");
    EXPECT_EQ(b.api.log_of("PUT", "/v1/cards/c%2F1/questions/q1").at(0).body, R"({"status":"dismissed"})");
    EXPECT_EQ(b.api.log_of("POST", "/v1/agent-runs/card/c1/usage").at(1).body, R"({"n":2})");

    EXPECT_EQ(b.run(turn.billing_kind("claude")), "");
    EXPECT_EQ(b.run(turn.billing_kind("cursor")), "");

    // An empty folder means there is nothing to tear down, and no agent session is closed for it.
    EXPECT_TRUE(b.run(done(turn.teardown_task(""))));
    EXPECT_TRUE(b.closer->closed.empty());
    // Teardown takes a folder: one without landed work closes nothing.
    EXPECT_TRUE(b.run(done(turn.teardown_task("/no/such/folder"))));
    EXPECT_TRUE(b.closer->closed.empty());
}

// Each brand's kind comes from its own tool: Codex's from the auth file in its home folder,
// Claude's from what its program prints. A brand with neither, here grok, gives the empty string.
TEST(HostJobs, TheBillingKindOfTheBrandsOwnTool) {
    JobsBench b;
    test::ScopedEnv codex_home("CODEX_HOME", (b.dir.path() / "codex").c_str());
    // A stored API key makes the billing kind "api".
    test::write_file(b.dir.path() / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-1"})");
    auto const claude = b.dir.path() / "my-claude";
    // A small script takes the place of the Claude program and prints the same sign-in status
    // whatever arguments it is given.
    test::write_file(claude, "#!/bin/sh\necho '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'\n", true);
    // The spaces around the path have to be trimmed before the program is run, or no such file
    // would be found.
    b.services->settings.programs.claude_code = "  " + claude.string() + " ";
    // Probe results are remembered between calls, so an answer from an earlier test could
    // otherwise be returned here.
    forget_tool_probes();
    TurnJobs& turn = *b.jobs;
    EXPECT_EQ(b.run(turn.billing_kind("codex")), "api");
    EXPECT_EQ(b.run(turn.billing_kind("claude")), "subscription");
    // An empty brand gives the same answer as claude.
    EXPECT_EQ(b.run(turn.billing_kind("")), "subscription");
    EXPECT_EQ(b.run(turn.billing_kind("grok")), "");
    // A blank Claude program is the plain command, which this computer does not have.
    b.services->settings.programs.claude_code = " ";
    // Without this the remembered "subscription" would come back, and the changed setting would
    // not be tried.
    forget_tool_probes();
    // The folder named here was never made, so the plain command cannot be found on the path. The
    // home folder is moved as well, so that nothing in the real one is picked up.
    test::ScopedEnv path("PATH", (b.dir.path() / "empty").c_str());
    test::ScopedEnv home("HOME", b.dir.path().c_str());
    EXPECT_EQ(b.run(turn.billing_kind("claude")), "");
}

// The keep-awake hold of the turns' jobs follows the workspace's setting.
struct AwakeServices : test::FakeHelperServices {
    // NoGuard is defined further down, which is allowed because member initializers are compiled
    // as if the class were complete.
    KeepAwake awake{std::make_shared<NoGuard>()};
    struct NoGuard : KeepAwakeProvider {
        int asks = 0;
        // Succeeds with a null request: the hold can then be counted without asking the system for
        // anything.
        std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t) override {
            ++asks;
            return std::unique_ptr<platform::AwakeRequest>();
        }
    };
    std::optional<KeepAwakeHold> awake_hold(AwakeRunner run) override {
        // With the setting off there is no hold at all, as opposed to a hold that does nothing.
        if (!host_settings().keep_awake) return std::nullopt;
        return keep_awake_hold(awake, true, std::move(run));
    }
};

TEST(HostJobs, HoldAwakeFollowsTheSetting) {
    JobsBench b;
    auto services = std::make_shared<AwakeServices>();
    // Only the client and the services are given; the other parts keep their defaults, as this job
    // asks the services alone.
    auto jobs = host_jobs_new({.client = b.client, .settings = services});
    EXPECT_FALSE(jobs->hold_awake());
    // The handler is not made again: the setting is read at each call, so a change counts from the
    // next hold on.
    services->settings.keep_awake = true;
    {
        auto hold = jobs->hold_awake();
        ASSERT_TRUE(hold);
        EXPECT_EQ(keep_awake_status(services->awake).count, 1u);
    }
    // The hold gave itself back when it went out of scope, without a call to release it.
    EXPECT_EQ(keep_awake_status(services->awake).count, 0u);
}

// A power request slow to come, as the system's is while it waits to see its inhibitor stay up: it
// answers when the test lets it (or after a while), and tells on which thread it was asked.
struct SlowPowerServices : test::FakeHelperServices {
    struct Slow : KeepAwakeProvider {
        // Guards the two fields below, which the asking thread and the test's thread both use.
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::thread::id> asked_on;
        bool let_answer = false;
        std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t) override {
            std::unique_lock lock(mutex);
            // Noted and announced before the wait, so the test can see that the request is out
            // while it is still unanswered.
            asked_on = std::this_thread::get_id();
            changed.notify_all();
            // The wait lets go of the mutex, so the test can take it to set let_answer. After 3 s
            // the request is answered anyway, and a failed test does not hang.
            changed.wait_for(lock, 3s, [&] { return let_answer; });
            return std::unique_ptr<platform::AwakeRequest>(std::make_unique<Noted>());
        }
        // A request that is not null, so the guard counts as held once it arrives.
        struct Noted : platform::AwakeRequest {
            void release() override {}
        };
    };
    // Kept beside the KeepAwake so that the test can reach its fields, and declared before it
    // because awake is made from it.
    std::shared_ptr<Slow> provider = std::make_shared<Slow>();
    KeepAwake awake{provider};
    std::optional<KeepAwakeHold> awake_hold(AwakeRunner run) override {
        return keep_awake_hold(awake, true, std::move(run));
    }
};

TEST(HostJobs, AHoldWhosePowerRequestIsSlowLeavesTheEventLoopFree) {
    JobsBench b;
    auto services = std::make_shared<SlowPowerServices>();
    auto jobs = host_jobs_new({.client = b.client, .settings = services, .agents = b.agents});
    // Polls for up to 20 s by sleeping and does not run the event loop, so what it waits for must
    // come about on another thread.
    auto settles = [](std::function<bool()> const& done) {
        for (auto const end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look, for a change made during the final sleep.
        return done();
    };
    // On the host's event loop, as a turn's start takes it: the hold counts at once, and the loop is
    // free for other work (another chat's stream) while the power request is still out.
    auto const loop = std::this_thread::get_id();
    // The handler is passed as a parameter and not captured: a coroutine keeps its parameters in
    // its own frame, while captures live only as long as the lambda object.
    auto hold = b.run([](std::shared_ptr<JobsHandler> jobs) -> Task<std::optional<KeepAwakeHold>> {
        co_return jobs->hold_awake();
    }(jobs));
    ASSERT_TRUE(hold);
    // One hold is counted although the guard is not held yet, so hold_awake came back before the
    // power request was answered.
    EXPECT_EQ(keep_awake_status(services->awake), (AwakeStatus{1, false}));
    {
        std::unique_lock lock(services->provider->mutex);
        // The predicate is checked before the wait, so a request made before this point is not
        // missed.
        services->provider->changed.wait_for(lock, 20s, [&] { return services->provider->asked_on.has_value(); });
        ASSERT_TRUE(services->provider->asked_on);
        EXPECT_NE(*services->provider->asked_on, loop);
        // Set under the mutex: otherwise the change could fall between the provider's check and
        // its sleep, and the notification would be lost.
        services->provider->let_answer = true;
        services->provider->changed.notify_all();
    }
    EXPECT_TRUE(settles([&] { return keep_awake_status(services->awake).guard_held; }));
    hold.reset();
    // Dropping the last hold clears the guard together with the count, with nothing to wait for.
    EXPECT_EQ(keep_awake_status(services->awake), (AwakeStatus{0, false}));
}

TEST(HostJobs, LiveAndListedDesktopsAreThePublishersLiveAndListedDevices) {
    JobsBench b;
    // The present moment makes c-a live, while c-old, seen in 2020, is far too old for that.
    auto const seen = iso_timestamp_ms(now_ms());
    b.api.put("preferences", Value{{"user", "user-1"},
                                   {"desktop_presence", {{"c-a", {{"seen", seen}}}, {"c-old", {{"seen", "2020-01-01T00:00:00Z"}}},
                                                         {"c-never", Value::object()}}}});
    auto live = b.run(b.jobs->live_desktops());
    ASSERT_EQ(live.size(), 1u);
    // The device's key is added to its entry, since the preferences keep it only as the name of
    // the field.
    EXPECT_EQ(live[0], (Value{{"seen", seen}, {"key", "c-a"}}));
    // However long ago it was seen, newest first; an entry without a time is not listed.
    auto listed = b.run(b.jobs->listed_desktops());
    ASSERT_EQ(listed.size(), 2u);
    // The live device has the same form in both lists, so entries of one can be compared with the
    // other.
    EXPECT_EQ(listed[0], live[0]);
    EXPECT_EQ(listed[1], (Value{{"seen", "2020-01-01T00:00:00Z"}, {"key", "c-old"}}));
}

// Links and ".." are followed before the folder is compared, and the comparison goes by whole path
// components. So what counts is where a folder really lies, not how its path is written.
TEST(FolderCheck, InsideARootACloneRootOrTheCallersFolder) {
    test::TempDir place;
    auto const root = place.path() / "root";
    auto const clones = place.path() / "clones";
    auto const worktree = place.path() / "worktree";
    auto const outside = place.path() / "outside";
    for (auto const& p : {root / "a", clones / "r", worktree, outside}) std::filesystem::create_directories(p);
    // One link leads out of the root and one leads into it, so a comparison of the written paths
    // would get both wrong.
    std::filesystem::create_directory_symlink(outside, root / "out");
    std::filesystem::create_directory_symlink(root / "a", outside / "in");
    // The second root does not exist on disk; it must not keep the first from being matched.
    std::vector<paths::RootEntry> const roots{{"work", root.string()}, {"gone", (place.path() / "gone").string()}};
    struct Case {
        std::filesystem::path folder;
        bool counts;
    };
    Case const cases[] = {
        {root, true},
        {root / "a" / "not-yet", true},        // a missing tail counts as named
        {clones / "r", true},
        {worktree / "sub", true},              // the caller's folder
        {outside, false},
        {root / "out", false},                 // a link inside that leads out
        {outside / "in", true},                // a link outside that leads in
        {root / ".." / "outside", false},
        {place.path() / "rootish", false},     // a common prefix is no component match
        {"relative", false},
    };
    for (auto const& c : cases) EXPECT_EQ(folder_counts(c.folder, roots, {clones}, worktree), c.counts) << c.folder;
    // The same folder as in the fourth case's parent, but with no caller's folder given: it counts
    // only through that argument.
    EXPECT_FALSE(folder_counts(worktree, roots, {clones}));
}

TEST(HostJobs, RootsAreFetchedForAWorkspacePathAHomePathOrAFullPath) {
    JobsBench b;
    test::TempDir roots;
    std::filesystem::create_directories(roots.path() / "a");
    b.api.set_roots(Value::array({Value{{"name", "work"}, {"windows", "C:\\w"}, {"linux", (roots.path() / "a").string()}},
                                  Value{{"name", "media"}, {"linux", "/nowhere"}}}));
    // The helper's own override wins over the workspace's path, so media becomes /mnt/media and
    // not /nowhere.
    b.services->overrides["media"] = "/mnt/media";
    // None of these can lie in a root: nothing, a relative path, a Windows path, another user's
    // home and a word without a colon. They are settled without a request.
    for (auto const* text : {"", "src/app", "C:\\work", "~other/x", "work"})
        EXPECT_TRUE(b.run(roots_fetch(*b.client, *b.services, text)).empty()) << text;
    EXPECT_TRUE(b.api.log_of("GET", "/v1/helpers/roots").empty()) << "a drive letter is no root name";
    std::vector<paths::RootEntry> const want = {{"work", (roots.path() / "a").string()}, {"media", "/mnt/media"}};
    // The spaces are trimmed before the name is read. All roots come back, not just the one the
    // text names.
    EXPECT_EQ(b.run(roots_fetch(*b.client, *b.services, "  work:src  ")), want);
    auto calls = b.api.log_of("GET", "/v1/helpers/roots");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].header("Authorization").starts_with("Bearer "));
    // A full path or one in the home folder counts only inside a root: the roots are fetched for it too.
    for (auto const* text : {"/home/me/x", " ~ ", "~/code"})
        EXPECT_EQ(b.run(roots_fetch(*b.client, *b.services, text)), want) << text;
    // One request before and three in the loop: the roots are read again for each path and not
    // remembered.
    EXPECT_EQ(b.api.log_of("GET", "/v1/helpers/roots").size(), 4u);
    b.api.set_roots(nullptr);
    EXPECT_TRUE(b.run(roots_fetch(*b.client, *b.services, "work:src")).empty()) << "no items";
    // A failed request gives no roots and no error, the same result as a workspace that has none.
    b.api.script("GET", "/v1/helpers/roots", {.status = 502, .body = "{}"});
    EXPECT_TRUE(b.run(roots_fetch(*b.client, *b.services, "work:src")).empty());
}

// The named folder is tried first. If it is empty or refused, a local clone of the board's
// repository is looked for, and without one there is no folder.
TEST(HostJobs, TheTaskFolderLiesInsideARootOrIsAClone) {
    JobsBench b;
    test::TempDir place;
    auto const root = place.path() / "root";
    auto const clones = place.path() / "clones";
    auto const outside = place.path() / "outside";
    for (auto const& p : {root / "proj", clones / "acme" / "app", outside}) std::filesystem::create_directories(p);
    std::filesystem::create_directory_symlink(outside, root / "escape");
    // Runs the real git in the clone with its output dropped and gives its exit status, so a
    // failed set-up stops the test at the asserts below.
    auto const git = [&](std::string const& args) {
        return std::system(("git -C '" + (clones / "acme" / "app").string() + "' " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(git("init -q"), 0);
    // The remote ends in .git and the board's URL does not, yet both must be taken as the same
    // repository.
    ASSERT_EQ(git("remote add origin https://git.example/acme/app.git"), 0);
    b.api.set_roots(Value::array({Value{{"name", "work"}, {"linux", root.string()}}}));
    // The clone lies two levels below this root, in acme/app, so the search has to go deeper than
    // the root's own entries.
    b.services->settings.clone_roots = {clones};
    b.api.put("git_repositories", Value{{"board", "b-repo"}, {"remote_url", "https://git.example/acme/app"}});
    // No clone on this computer has this remote, so the board's search comes to nothing.
    b.api.put("git_repositories", Value{{"board", "b-other"}, {"remote_url", "https://git.example/acme/none"}});

    // A named folder is returned with its links resolved, and the temporary folder may itself lie
    // behind one. A clone that was found is expected as written below its clone root.
    auto canonical = [](std::filesystem::path const& p) { return std::filesystem::canonical(p); };
    struct Case {
        char const* board;
        std::string folder;
        std::optional<std::filesystem::path> expected;
        char const* logged;
    };
    std::string const outside_text = outside.string();
    // The escape link is refused both ways but logged differently: as a full path it is "outside",
    // as a workspace path it "does not open". A refused folder does not end the search: b-repo
    // still gets its clone, after the log line. A relative path is passed over without a line.
    Case const cases[] = {
        {"b-none", "work:proj", canonical(root / "proj"), nullptr},
        {"b-none", " " + (root / "proj").string() + " ", canonical(root / "proj"), nullptr},
        {"b-none", (clones / "acme").string(), canonical(clones / "acme"), nullptr},
        {"b-none", outside_text, std::nullopt, "outside"},
        {"b-none", (root / "escape").string(), std::nullopt, "outside"},
        {"b-none", "work:escape", std::nullopt, "does not open"},
        {"b-none", "work:missing", std::nullopt, "does not open"},
        {"b-repo", "", clones / "acme" / "app", nullptr},
        {"b-repo", outside_text, clones / "acme" / "app", "outside"},
        {"b-other", "", std::nullopt, nullptr},
        {"b-none", "relative/path", std::nullopt, nullptr},
    };
    for (auto const& c : cases) {
        // The capture is shared by the whole process, so lines of the case before would be counted
        // here.
        LogCapture::get().clear();
        auto got = b.run(b.jobs->task_folder(c.board, c.folder));
        EXPECT_EQ(got, c.expected) << c.folder;
        auto const lines = LogCapture::get().lines();
        // A null expectation means silence: a case that names no text must log nothing at all.
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << c.folder;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.folder;
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
            // This line is checked in full, as it has to name the folder just as the caller gave
            // it; the other message is matched by a part only.
            if (std::string(c.logged) == "outside") {
                EXPECT_EQ(lines[0], fmt::format("agent host: the folder {} is outside this computer's storage roots",
                                                c.folder));
            }
        }
    }
}

}  // namespace
}  // namespace palvenor::agent
