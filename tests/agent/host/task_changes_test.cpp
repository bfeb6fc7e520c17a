// ctest-label: host agent
#include "helper/agent-host/src/host/task_changes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/agent/host/tasks_fixture.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using test::TasksBench;

// Lets the tests compare bodies as JSON values, so spacing in the text makes no difference.
json::Value J(std::string const& text) { return json::Value::parse(text); }

// Records what it is asked and answers what the test sets (or throws its text).
struct RecordingAnswers : ChangeAnswers {
    struct Asked {
        std::vector<std::filesystem::path> folders;
        std::vector<std::string> keys, places;
    };
    std::vector<Asked> asked;
    json::Value answer = J(R"({"status":"ok","changes":{"files":[]}})");
    // Any text here makes the next answer throw it; empty means that the set answer is returned.
    std::string fail;
    json::Value change_request_answer(std::vector<std::filesystem::path> const& folders,
                                      std::vector<std::string> const& keys,
                                      std::vector<std::string> const& places,
                                      std::function<bool(std::filesystem::path const&)> const&) override {
        // Recorded before the throw, so a failing call is still visible in the list.
        asked.push_back({folders, keys, places});
        if (!fail.empty()) throw std::runtime_error(fail);
        return answer;
    }
};

// Lays out a worktree, a clone root with one project and a scratch folder on disk, and puts the
// recording part into the host in place of its own.
struct ChangesBench : TasksBench {
    ChangesBench() {
        work = dir.path() / "work" / "card1";
        clones = dir.path() / "clones";
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(clones / "proj");
        std::filesystem::create_directories(dir.path() / "scratch");
        services->settings.clone_roots = {clones};
        // Must match the name in "helper:h-1", by which a request's folder entry points at this
        // helper.
        services->settings.helper_id = "h-1";
        answers = std::make_shared<RecordingAnswers>();
        host->task_parts.changes = answers;
    }
    // Adds a held chat straight to the host's list, with the session's folder and its kind as the
    // data that matters here. No adapter is involved.
    void hold(ChatKey key, std::filesystem::path const& cwd, std::string kind = "task") {
        auto session = std::make_shared<AgentSession>();
        session->state.cwd = cwd.string();
        session->state.cwd_kind = std::move(kind);
        host->held.chats.push_back(held_chat_new({std::move(key), relay, nullptr, session, nullptr}));
    }
    void push(json::Value request) { finish(push_task_changes(host, std::move(request))); }
    std::vector<fakes::LoggedRequest> posts() { return api.log_of("POST", "/v1/agent-changes/"); }

    std::filesystem::path work, clones;
    std::shared_ptr<RecordingAnswers> answers;
};

// Mixes folders of the card, of other chats and of other computers with damaged entries, then
// checks exactly what reaches the computation.
TEST(TaskChanges, GathersTheCardsFoldersAndKeepsOnlyPlacesInsideThem) {
    ChangesBench b;
    b.hold(CardChat{"c1", "b1"}, b.work);
    b.hold(CardChat{"c1", "b1"}, b.work.string() + "/");  // the same worktree
    // A scratch folder belongs to the same card but is left out because of its kind. The next two
    // chats are left out because they belong to another card or to none.
    b.hold(CardChat{"c1", "b1"}, b.dir.path() / "scratch", "scratch");
    b.hold(CardChat{"c2", "b2"}, b.dir.path() / "work" / "other");
    b.hold(PlainChat{"p1"}, b.clones / "proj");
    json::Value request = json::Value::object();
    request["id"] = "ch 1/x";
    request["card"] = "c1";
    request["board"] = "b1";
    // The 5 is skipped, and the texts on either side of it are kept in order.
    request["keys"] = J(R"(["ABC-1", 5, "ABC-2"])");
    request["places"] = json::Value::array({(b.work / "sub").string(), "/etc", (b.dir.path() / "outside").string(),
                                            "relative/x", (b.clones / "proj" / "src").string()});
    // Of the four entries one survives: the second, which names no computer and whose path is
    // trimmed of its blanks. The others belong to another device, have a blank path, or name
    // "board" with the root folder.
    request["folders"] = json::Value::array({
        json::Value{{"path", (b.dir.path() / "elsewhere").string()}, {"computer", "desktop:device-2"}},
        json::Value{{"path", "  " + (b.clones / "proj").string() + " "}},
        json::Value{{"path", "   "}, {"computer", "desktop:device-1"}},
        json::Value{{"path", "/"}, {"computer", "board"}},
    });
    b.push(request);

    ASSERT_EQ(b.answers->asked.size(), 1u);
    auto const& asked = b.answers->asked[0];
    // The held worktree comes first and the proposed folder after it. The worktree appears once
    // although two chats hold it, one with a trailing slash.
    EXPECT_EQ(asked.folders, (std::vector<std::filesystem::path>{b.work, b.clones / "proj"}));
    EXPECT_EQ(asked.keys, (std::vector<std::string>{"ABC-1", "ABC-2"}));
    // Places outside the card's folders, the storage roots and the clone roots are left out.
    EXPECT_EQ(asked.places, (std::vector<std::string>{(b.work / "sub").string(), (b.clones / "proj" / "src").string()}));
    auto const posts = b.posts();
    ASSERT_EQ(posts.size(), 1u);
    // The space and the slash in the id are escaped, so "ch 1/x" stays a single segment of the
    // path.
    EXPECT_EQ(posts[0].path, "/v1/agent-changes/ch%201%2Fx/answer");
    EXPECT_EQ(J(posts[0].body), b.answers->answer);
    EXPECT_TRUE(b.log_lines().empty());
}

// An empty card selects the held chats that have no card, so c1's worktree is not taken from its
// chat.
TEST(TaskChanges, AnEmptyCardTakesThePlainChatsAndTheHelpersEntryWins) {
    ChangesBench b;
    b.hold(CardChat{"c1", "b1"}, b.work);
    b.hold(PlainChat{"p1"}, b.clones / "proj");
    json::Value request = json::Value::object();
    request["id"] = "ch2";
    request["card"] = "";
    // The worktree is also proposed here without a computer, but the entry that names this helper
    // takes precedence over it, so the worktree stays out.
    request["folders"] = json::Value::array({
        json::Value{{"path", b.work.string()}},
        json::Value{{"path", (b.clones / "proj").string()}, {"computer", "helper:h-1"}},
    });
    b.push(request);
    ASSERT_EQ(b.answers->asked.size(), 1u);
    // The proposed folder is the plain chat's: it is a candidate once.
    EXPECT_EQ(b.answers->asked[0].folders, (std::vector<std::filesystem::path>{b.clones / "proj"}));
    // The request has neither "keys" nor "places", and both reach the computation as empty lists.
    EXPECT_TRUE(b.answers->asked[0].keys.empty());
    EXPECT_TRUE(b.answers->asked[0].places.empty());
}

// Whether the computation answers or throws, one answer is posted. A refused post is logged and
// not tried again.
TEST(TaskChanges, PostsWhateverTheComputationAnswersAndLogsAFailedPost) {
    struct Case {
        char const* name;
        // True removes the recording part, so the host falls back to its own computation.
        bool own;
        char const* fail;
        bool post_fails;
        char const* body;
    };
    Case const cases[] = {
        {"the host's own answer", true, "", false, R"({"status":"no_folder"})"},
        {"throws", false, "git exploded", false, R"({"status":"failed","message":"git exploded"})"},
        {"refused", false, "", true, R"({"status":"ok","changes":{"files":[]}})"},
    };
    for (auto const& c : cases) {
        ChangesBench b;
        // No chat is held for card c9 and the request proposes no folder, so the host's own answer
        // is "no_folder".
        if (c.own) b.host->task_parts.changes = nullptr;
        b.answers->fail = c.fail;
        if (c.post_fails)
            b.api.script("POST", "/v1/agent-changes/ch3/answer", {.status = 500, .body = fakes::pb_error_body(500, "nope")});
        b.push(J(R"({"id":"ch3","card":"c9"})"));
        auto const posts = b.posts();
        // The fake logs a request even when it refuses it, so the count is one in the failing row
        // too. A second attempt would make it two.
        ASSERT_EQ(posts.size(), 1u) << c.name;
        EXPECT_EQ(J(posts[0].body), J(c.body)) << c.name;
        std::vector<std::string> expected_log;
        // The line joins the server's message and the status code. The row where the computation
        // throws logs nothing, since its error already travels in the posted answer.
        if (c.post_fails) expected_log.push_back("agent host: a task's changes did not reach the server: nope (500)");
        EXPECT_EQ(b.log_lines(), expected_log) << c.name;
    }
}

}  // namespace PALVENOR_TEST_UNIT
