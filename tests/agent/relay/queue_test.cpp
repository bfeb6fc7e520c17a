// ctest-label: relay agent
// The relay queue of a chat: the claim task around one claim, the stamps of claimed messages, the
// fresh-context notice after a replaying reopen, and the staging of a message's attached files,
// where a staged path the workspace sent counts only when it names the file staging made here.
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/relay/queue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "helper/agent-host/src/relay/records.h"
#include "test_support/relay_bench.h"
#include "test_support/session_agent_stub.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

using namespace palvenor::test::relay_names;

namespace PALVENOR_TEST_UNIT {

// Stages into the working folder as the host would name the file; a path of `refused` fails.
struct Jobs : test::KeptPatchJobs {
    Strings staged;  // "session file_path label" per call
    // The constructor of `Queue` sets this to the temp directory that is also the session's cwd,
    // so a copy written here lies where the relative staged path is looked up.
    std::filesystem::path folder;
    std::string refused;
    Task<std::expected<std::string, Error>> stage_attachments(std::string session, std::string path,
                                                              std::string label) override {
        // Recorded before the refusal check, so a failed call shows up in the list as well; the
        // staging test counts on seeing shot.png there.
        staged.push_back(session + " " + path + " " + label);
        if (path == refused) co_return fail("download failed: 503");
        // The name is relative to `folder`: path "/api/files/f/rec1/a.txt" with label "a.txt"
        // gives "attachments/rec1-a.txt". The same string is returned as the staged path.
        auto name = attachment_path(path, label);
        if (!name) co_return fail("invalid file name");
        // An ofstream does not create missing directories, so without this the write below would
        // fail silently. Calling it again for a later file is harmless.
        std::filesystem::create_directories(folder / "attachments");
        std::ofstream(folder / *name) << "copy";
        co_return *name;
    }
};

struct Queue : test::RelayBench {
    test::TempDir dir;
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    // One entry per claim the relay started: the message it was started for, and the batch handed
    // over with it. The optional keeps "no batch" apart from an empty one.
    std::vector<std::pair<Value, std::optional<std::vector<Value>>>> claims;

    Queue() {
        jobs->folder = dir.path();
        RelayOptions options;
        options.claim_relay = [this](HeldChatHandle, ChatMessage message,
                                     std::optional<std::vector<ChatMessage>> batch) -> Task<void> {
            claims.emplace_back(std::move(message), std::move(batch));
            co_await sleep_for(1ms);
        };
        auto session = std::make_shared<AgentSession>();
        session->agent = std::make_shared<test::StubSessionAgent>();
        session->state.session_id = "s1";
        session->state.cwd = dir.path().string();
        hold(jobs, std::move(options), std::move(session), PlainChat{"t1"});
        // The thread starts without messages. The device in its backend matches the one the stamp
        // test expects in `relay_claim`.
        put({}, J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1"}})"));
        // The log capture is shared by the whole process. Clearing it last drops lines from
        // earlier tests and from this setup, so a test can compare the full list of lines.
        test::LogCapture::get().clear();
    }
};

TEST(RelayQueue, TheClaimTaskRunsTheClaimThenLetsTheCidGo) {
    Queue q;
    {
        std::lock_guard lock(q.chat->state_mutex);
        // c2 is a bystander: finishing the claim of c1 must release c1 alone and leave c2 running.
        // The lock ends with this block, so it is not held while the coroutine runs.
        for (auto const* c : {"c1", "c2"}) (void)q.chat->state.claims.start_task(c);
    }
    {
        std::lock_guard lock(q.relay->hub->in_flight_mutex);
        // c1 is also entered in the hub's in-flight set, which the claim task has to clear; the
        // set must be empty at the end.
        q.relay->hub->in_flight = {"c1"};
    }
    auto const message = J(R"({"cid":"c1","role":"user","content":"hi"})");
    q.run(claim_task(q.chat, message, std::vector<Value>{message}, "c1"));
    ASSERT_EQ(q.claims.size(), 1u);
    EXPECT_EQ(q.claims[0].first, message);
    EXPECT_EQ(q.claims[0].second, std::optional(std::vector<Value>{message}));
    EXPECT_EQ(q.state().claims.running_cids(), (std::set<std::string>{"c2"}));
    EXPECT_TRUE(q.relay->hub->in_flight.empty());
}

TEST(RelayQueue, ClaimedMessagesAreStampedAndMoveFromWaitingToClaimed) {
    for (auto placement : {Placement::No, Placement::Yes}) {
        Queue q;
        // c1 starts with everything a claim must replace or remove: the queued flag, the relay
        // context and a claim stamp from another device. c2 is never offered or claimed and must
        // come through unchanged.
        q.put({J(R"({"cid":"c1","role":"user","content":"one","queued":true,"relay_context":{"a":1},"relay_claim":{"device":"old"}})"),
               J(R"({"cid":"c2","role":"user","content":"two"})")},
              J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1"}})"));
        {
            std::lock_guard lock(q.chat->state_mutex);
            // "gone" is waiting but has no message in the thread, and c3 is waiting but not part
            // of this claim, so c3 alone should still be offered afterwards.
            for (auto const* c : {"c1", "gone", "c3"}) q.chat->state.claims.offer(c);
        }
        auto const before = now_ms();
        // The messages passed in carry nothing but their cid, so the thread's own record is found
        // by cid and stamped there.
        q.run(claim_queued_messages({J(R"({"cid":"c1"})"), J(R"({"cid":"gone"})")}, q.chat, placement));
        auto const after = q.messages();
        auto const& stamp = after[0]["relay_claim"];
        EXPECT_EQ(stamp["device"], "dev1");
        auto const at = parse_timestamp_ms(stamp["at"].get<std::string>());
        ASSERT_TRUE(at);
        // The stamp needs millisecond precision: cut to whole seconds, a claim made at
        // 12:00:00.400 would read 12:00:00.000 and fall before `before`.
        EXPECT_GE(*at, before);
        EXPECT_FALSE(after[0].contains("queued"));
        EXPECT_FALSE(after[0].contains("relay_context"));
        EXPECT_EQ(after[0].contains("placement"), placement == Placement::Yes);
        if (placement == Placement::Yes) {
            EXPECT_EQ(after[0]["placement"], "placed");
        }
        EXPECT_EQ(after[1], J(R"({"cid":"c2","role":"user","content":"two"})"));
        // A message the thread no longer holds still counts as claimed.
        EXPECT_EQ(q.state().claims.offered_cids(), (std::set<std::string>{"c3"}));
        EXPECT_EQ(q.state().claims.taken_cids(), (std::set<std::string>{"c1", "gone"}));
        EXPECT_FALSE(q.jobs->patches.empty());  // the relay state was published
    }
}

TEST(RelayQueue, TheNextBatchRunsToAKickoffAndLeavesOutWhatIsTakenAlready) {
    struct Case {
        char const* name;
        // `waiting` cids are offered, `running` ones have a claim task started, and `claimed` ones
        // are taken. A cid may be in `waiting` and in one of the others, as u1 and u2 are in the
        // third case.
        std::set<std::string> waiting, running, claimed;
        Strings batch;  // the claim started for its last message; empty: none
    };
    // A kickoff is claimed alone. With u1, u2, k1 and u3 waiting, the batch stops before k1 and
    // holds u1 and u2; with k1 first, the batch is k1 and u3 stays behind. In the third case u1 is
    // running and u2 is taken, which leaves u3.
    Case const cases[] = {
        {"two messages, then a kickoff", {"u1", "u2", "k1", "u3"}, {}, {}, {"u1", "u2"}},
        {"a kickoff first", {"k1", "u3"}, {}, {}, {"k1"}},
        {"one claiming, one claimed", {"u1", "u2", "u3"}, {"u1"}, {"u2"}, {"u3"}},
        {"all taken", {"u1", "u2"}, {"u1"}, {"u2"}, {}},
        {"nothing waiting", {}, {}, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        // The thread's order decides the batch, not the order of offering: the set below offers k1
        // before u1 because it sorts that way, yet the first case must give u1, u2. The assistant
        // message a0 is never offered.
        q.put({J(R"({"cid":"a0","role":"assistant","content":"earlier"})"), J(R"({"cid":"u1","role":"user","content":"one"})"),
               J(R"({"cid":"u2","role":"user","content":"two"})"),
               J(R"({"cid":"k1","role":"user","content":"Start","kickoff":true,"kickoff_push":"k1"})"),
               J(R"({"cid":"u3","role":"user","content":"three"})")},
              J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1"}})"));
        {
            std::lock_guard lock(q.chat->state_mutex);
            // Offering comes first, since taking a cid moves it from waiting to claimed; offering
            // afterwards would set up a different state.
            for (auto const& w : c.waiting) q.chat->state.claims.offer(w);
            for (auto const& r : c.running) (void)q.chat->state.claims.start_task(r);
            for (auto const& t : c.claimed) q.chat->state.claims.take(t);
        }
        q.run(run_next_batch(q.chat));
        if (c.batch.empty()) {
            EXPECT_TRUE(q.claims.empty());
            continue;
        }
        // The claim runs as a task of its own and may not have begun when `run_next_batch`
        // returns, so the loop is driven until the claim is recorded.
        ASSERT_TRUE(test::run_until(q.io, [&] { return !q.claims.empty(); }, 30s));
        ASSERT_EQ(q.claims.size(), 1u);
        // The claim is started for the last message of its batch, so for u1 and u2 it is u2.
        // `back()` is valid because empty batches were skipped above.
        EXPECT_EQ(message_cid(q.claims[0].first), c.batch.back());
        Strings batch;
        // A claim without a batch yields an empty list here and so fails the comparison, rather
        // than reading an empty optional.
        for (auto const& m : q.claims[0].second.value_or(std::vector<Value>{})) batch.push_back(message_cid(m));
        EXPECT_EQ(batch, c.batch);
    }
}

TEST(RelayQueue, TheFreshContextNoticeFollowsOnlyAReplayingReopenOfAChat) {
    struct Case {
        char const* name;
        bool opened_anew;
        char const* message;
        std::uint64_t replayed;
        char const* last;  // the thread's newest message; nullptr: none
        bool notice;
    };
    // Each case without a notice breaks one condition: the session was not opened anew, the
    // message is a kickoff, the turn counter is 0, or the newest message already is the notice. An
    // empty thread does not prevent it.
    Case const cases[] = {
        {"replayed after a reply", true, R"({"cid":"u1","role":"user"})", 2, R"({"role":"assistant","content":"ok"})", true},
        {"replayed, nothing yet", true, R"({"cid":"u1","role":"user"})", 2, nullptr, true},
        {"not opened anew", false, R"({"cid":"u1","role":"user"})", 2, R"({"role":"assistant"})", false},
        {"a kickoff", true, R"({"cid":"u1","role":"user","kickoff":true,"kickoff_push":"k1"})", 2, nullptr, false},
        {"nothing replayed", true, R"({"cid":"u1","role":"user"})", 0, nullptr, false},
        {"said already", true, R"({"cid":"u1","role":"user"})", 2,
         R"({"role":"notice","notice_kind":"fresh_context","content":"Started fresh. The agent keeps a summary of this conversation."})", false},
    };
    for (auto const& c : cases) {
        Queue q;
        std::vector<Value> messages;
        if (c.last) messages.push_back(J(c.last));
        q.put(messages, J(R"({"id":"t1"})"));
        // The counter stands for what the reopened session replayed: 2 allows the notice, 0 means
        // there was no earlier context to speak of.
        session_set_turn_counter(*q.chat->session, c.replayed);
        q.run(note_fresh_context(q.chat, J(c.message), c.opened_anew));
        auto const after = q.messages();
        EXPECT_EQ(after.size(), messages.size() + (c.notice ? 1 : 0)) << c.name;
        if (c.notice) {
            EXPECT_EQ(after.back(), fresh_context_notice()) << c.name;
        }
    }
}

TEST(RelayQueue, AttachedFilesAreStagedAndAForgedStagedPathIsStagedAnew) {
    Queue q;
    std::filesystem::create_directories(q.dir.path() / "attachments");
    // This file has the very name staging would give rec2's attachment, so the reference that
    // names it is kept without another download.
    std::ofstream(q.dir.path() / "attachments" / "rec2-kept.txt") << "copy";
    // The references differ in one respect each: a kind other than file, no staged path yet, a
    // right path with its file, a path leading out of the folder, a right name without a file, a
    // refused download, a plain file after the failure, and a file without a path.
    Value message = J(R"({"cid":"u1","role":"user","content":"look","context_refs":[
        {"kind":"card","file_path":"/api/files/f/rec0/x.txt"},
        {"kind":"file","file_path":"/api/files/f/rec1/a.txt","label":"a.txt"},
        {"kind":"file","file_path":"/api/files/f/rec2/kept.txt","label":"kept.txt","staged_path":"attachments/rec2-kept.txt"},
        {"kind":"file","file_path":"/api/files/f/rec3/b.txt","label":"b.txt","staged_path":"../../../etc/passwd"},
        {"kind":"file","file_path":"/api/files/f/rec4/c.txt","label":"c.txt","staged_path":"attachments/rec4-c.txt"},
        {"kind":"file","file_path":"/api/files/f/rec5/shot.png","label":"shot.png"},
        {"kind":"file","file_path":"/api/files/f/rec6/d.txt","label":"d.txt"},
        {"kind":"file","label":"no path"}
    ]})");
    q.jobs->refused = "/api/files/f/rec5/shot.png";
    q.run(stage_context_files(q.chat, message, ImagesOnly::No));
    auto const& refs = message["context_refs"];
    EXPECT_FALSE(refs[0].contains("staged_path"));
    EXPECT_EQ(refs[1]["staged_path"], "attachments/rec1-a.txt");
    EXPECT_EQ(refs[2]["staged_path"], "attachments/rec2-kept.txt");  // the file staging made is here
    EXPECT_EQ(refs[3]["staged_path"], "attachments/rec3-b.txt");     // forged: staged anew
    EXPECT_EQ(refs[4]["staged_path"], "attachments/rec4-c.txt");     // its name, but no such file: staged anew
    // A failed image gets `stage_error` in place of a staged path, and the failure does not stop
    // the loop: the reference after it is still staged.
    EXPECT_FALSE(refs[5].contains("staged_path"));
    EXPECT_EQ(refs[5]["stage_error"], "download failed: 503");
    EXPECT_EQ(refs[6]["staged_path"], "attachments/rec6-d.txt");
    // Calls come in the order of the references. The card, the kept file and the reference without
    // a path cause none, while the refused one is listed.
    EXPECT_EQ(q.jobs->staged, (Strings{"s1 /api/files/f/rec1/a.txt a.txt", "s1 /api/files/f/rec3/b.txt b.txt",
                                       "s1 /api/files/f/rec4/c.txt c.txt", "s1 /api/files/f/rec5/shot.png shot.png",
                                       "s1 /api/files/f/rec6/d.txt d.txt"}));
    EXPECT_EQ(test::LogCapture::get().lines(), (Strings{"agent host: file staging failed: download failed: 503"}));

    // Images only: the other files stay as they are; a failed non-image writes nothing.
    Queue images;
    images.jobs->refused = "/api/files/f/rec7/e.txt";
    Value mixed = J(R"({"context_refs":[
        {"kind":"file","file_path":"/api/files/f/rec1/a.txt","label":"a.txt"},
        {"kind":"file","file_path":"/api/files/f/rec5/shot.png","label":"shot.png"}
    ]})");
    images.run(stage_context_files(images.chat, mixed, ImagesOnly::Yes));
    EXPECT_FALSE(mixed["context_refs"][0].contains("staged_path"));
    EXPECT_EQ(mixed["context_refs"][1]["staged_path"], "attachments/rec5-shot.png");
    Value failing = J(R"({"context_refs":[{"kind":"file","file_path":"/api/files/f/rec7/e.txt","label":"e.txt"}]})");
    images.run(stage_context_files(images.chat, failing, ImagesOnly::No));
    // Comparing the whole value shows that neither `staged_path` nor `stage_error` was added,
    // unlike the refused png above, which got its error text.
    EXPECT_EQ(failing, J(R"({"context_refs":[{"kind":"file","file_path":"/api/files/f/rec7/e.txt","label":"e.txt"}]})"));
}

}  // namespace PALVENOR_TEST_UNIT
