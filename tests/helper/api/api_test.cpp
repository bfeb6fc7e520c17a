// ctest-label: link
#include "helper/src/api/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "helper/src/home/registries.h"
#include "test_support/endless_answer.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;
using helper::ApiError;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Generous for a busy machine; the time-out case has a client of its own.
helper::ApiLimits const kShort{.connect = 30s, .request = 30s, .body = 30s, .agents_switch = 30s};
// The one scripted delay in these tests is 2500 ms, so a 300 ms request limit gives up long before
// that answer comes. The connect limit stays at 30 s, so a slow connect on a loaded machine does
// not end the call first.
helper::ApiLimits const kImpatient{.connect = 30s, .request = 300ms, .body = 300ms, .agents_switch = 300ms};
std::string const kSecret = "s3cret-value";

// The members depend on their order: they are initialised as declared, so the workspace must exist
// before a helper is added to it, and its address before the client is built. The helper and the
// client share kSecret, which is what makes the client's calls count as that helper's.
struct Linked {
    FakeWorkspace ws;
    std::string helper_id = ws.add_helper(kSecret);
    helper::ApiClient client = helper::api_client(ws.address(), kSecret, kShort).value();
};

std::string self_path() { return std::string(FakeWorkspace::kBase) + "/self"; }


// Each case scripts the answer to GET self, makes the call and checks both the error's kind and
// the text a person would read. All of them must fail, including those with status 200.
TEST(ApiClient, ErrorKindsAndTheirTexts) {
    struct Case {
        char const* name;
        Scripted answer;
        ApiError::Kind kind;
        char const* text;   // api_error_text, or its beginning when `prefix`
        bool prefix = false;
    };
    // The rules the cases pin down: 401 means Removed, and its detail stands alone as the text.
    // Another error status means Answered, with the number in front and then the detail string, or
    // detail.message, or "HTTP <status>" when neither is there; a top-level message does not
    // count. A success status with a body that is not JSON counts as Unreachable, like a dropped
    // or late answer.
    Case const cases[] = {
        {"detail text", Scripted::detail(404, "No such helper"), ApiError::Kind::Answered,
         "the workspace answered 404: No such helper"},
        {"detail message", Scripted::json(404, Value{{"detail", {{"message", "Gone away"}}}}), ApiError::Kind::Answered,
         "the workspace answered 404: Gone away"},
        {"detail without message", Scripted::json(409, Value{{"detail", {{"code", 1}}}}), ApiError::Kind::Answered,
         "the workspace answered 409: HTTP 409"},
        {"top-level message only", Scripted::json(404, Value{{"message", "top"}}), ApiError::Kind::Answered,
         "the workspace answered 404: HTTP 404"},
        {"html error page", {.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
         ApiError::Kind::Answered, "the workspace answered 502: HTTP 502"},
        {"removed", Scripted::detail(401, "This helper was removed."), ApiError::Kind::Removed, "This helper was removed."},
        {"removed without body", {.status = 401, .body = ""}, ApiError::Kind::Removed, "HTTP 401"},
        {"empty success", {.status = 200, .body = ""}, ApiError::Kind::Unreachable,
         "could not reach the workspace: the answer was not JSON: ", true},
        {"success not json", {.status = 200, .body = "<html>", .content_type = "text/html"}, ApiError::Kind::Unreachable,
         "could not reach the workspace: the answer was not JSON: ", true},
        {"dropped connection", {.status = 200, .drop = true}, ApiError::Kind::Unreachable,
         "could not reach the workspace: ", true},
        {"too slow", {.status = 200, .body = "{}", .delay = 2500ms}, ApiError::Kind::Unreachable,
         "could not reach the workspace: timed out", true},
    };
    Linked l;
    auto const impatient = helper::api_client(l.ws.address(), kSecret, kImpatient).value();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        l.ws.script("GET", self_path(), c.answer);
        // Only the case with a delay goes through the 300 ms client. The others keep the 30 s
        // limits, so a busy machine cannot turn their expected error into a time-out.
        auto r = (c.answer.delay.count() > 0 ? impatient : l.client).get_self();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        auto const text = helper::api_error_text(r.error());
        // For the prefix cases only the beginning is fixed; what follows it is left open, and is
        // printed when the check fails.
        if (c.prefix)
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        else
            EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    }
}

TEST(ApiClient, UnreachableWorkspaceNamesNoAddress) {
    std::string address;
    {
        // The workspace lives only in this block. Once it is destroyed the address is well formed
        // but no server of this test answers there, which is the state the call below needs.
        FakeWorkspace gone;
        address = gone.address();
    }
    // Building the client must succeed although the workspace is gone: the failure is expected
    // from the first call, not from api_client.
    auto client = helper::api_client(address, kSecret, kShort).value();
    auto r = client.get_self();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Unreachable);
    auto text = helper::api_error_text(r.error());
    EXPECT_TRUE(text.starts_with("could not reach the workspace: ")) << text;
    EXPECT_EQ(text.find(address.substr(7)), std::string::npos) << text;
}

// Makes five different calls and then reads them back from the workspace's log. The indexes used
// further down follow the order of the calls: 0 get_self, 1 rename_self, 2 put_manifest, 3
// put_icon, 4 start_pairing. A call added in between shifts them.
TEST(ApiClient, EveryCallCarriesTheAgentAndTheSecret) {
    Linked l;
    ASSERT_TRUE(l.client.get_self());
    ASSERT_TRUE(l.client.rename_self("Studio \"A\""));
    ASSERT_TRUE(l.client.put_manifest(Value{{"version", "0.2.27"}, {"apps", Value::array()}}));
    // The explicit length of 6 keeps the zero byte and the byte after it. Without it the string
    // would end after "\x89PNG", and the test would no longer show that icon bytes pass through
    // unchanged.
    ASSERT_TRUE(l.client.put_icon("0123", std::string("\x89PNG\0\1", 6)));
    ASSERT_TRUE(l.client.start_pairing(Value{{"secret_hash", "ab"}, {"name", "n"}}));

    auto const log = l.ws.requests();
    // An ASSERT, because the fixed indexes below would read past the end of a shorter log.
    ASSERT_EQ(log.size(), 5u);
    for (auto const& r : log) {
        SCOPED_TRACE(r.method + " " + r.path);
        EXPECT_EQ(r.header("User-Agent"), "PalvenorHelper/0.2.27");
        // Starting a pairing is the one call here that must go out without the Authorization
        // header; its body carries a secret_hash instead.
        if (r.path.ends_with("/pair"))
            EXPECT_FALSE(r.header("Authorization"));
        else
            EXPECT_EQ(r.header("Authorization"), "Helper " + kSecret);
    }
    EXPECT_EQ(log[1].method, "PATCH");
    EXPECT_EQ(log[1].body, R"({"name":"Studio \"A\""})");
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    // The bodies are compared as text, so the order of the keys matters: "version" stays before
    // "apps", as it was inserted, where sorted keys would put "apps" first.
    EXPECT_EQ(log[2].body, R"({"version":"0.2.27","apps":[]})");
    EXPECT_EQ(log[3].header("Content-Type"), "image/png");
    EXPECT_EQ(log[3].body, std::string("\x89PNG\0\1", 6));
    EXPECT_EQ(l.ws.icons().at("0123"), std::string("\x89PNG\0\1", 6));
    EXPECT_EQ(log[4].header("Content-Type"), "application/json");
}

// An id may hold any text, yet it must not change which endpoint is called. The answers are
// ignored, since these ids need not exist; what counts is the target as it was sent, still
// encoded.
TEST(ApiClient, IdsStayOneSegmentOfThePath) {
    struct Case { char const* id; char const* target; };
    // A slash becomes %2F, so "a/../../pair" cannot climb to the pairing endpoint, and its dots
    // may stay because they no longer form a segment of their own. The id ".." is such a segment,
    // so its dots are encoded as well. Characters outside ASCII are encoded byte by byte in UTF-8,
    // é giving %C3%A9, and an empty id leaves an empty segment.
    Case const cases[] = {
        {"job-1", "/v1/helpers/self/jobs/job-1/claim"},
        {"a/../../pair", "/v1/helpers/self/jobs/a%2F..%2F..%2Fpair/claim"},
        {"..", "/v1/helpers/self/jobs/%2E%2E/claim"},
        {"x?wait=1#f", "/v1/helpers/self/jobs/x%3Fwait%3D1%23f/claim"},
        {"é ", "/v1/helpers/self/jobs/%C3%A9%20/claim"},
        {"", "/v1/helpers/self/jobs//claim"},
    };
    Linked l;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        (void)l.client.claim_job(c.id);
        auto log = l.ws.requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().method, "POST");
        EXPECT_EQ(log.back().target, c.target);
    }
    (void)l.client.get_pairing("p/1");
    EXPECT_EQ(l.ws.requests().back().target, "/v1/helpers/pair/p%2F1");
    (void)l.client.put_icon("../manifest", "x");
    EXPECT_EQ(l.ws.requests().back().target, "/v1/helpers/self/icons/..%2Fmanifest");
    (void)l.client.get_update("app&kind=binary");
    // The same holds for a query value: with "&" and "=" encoded, the text stays the value of one
    // "kind" and cannot add a second parameter.
    EXPECT_EQ(l.ws.requests().back().target, "/v1/helpers/self/update?kind=app%26kind%3Dbinary");
}

// A poll that succeeds yields Nothing, Recheck or Job. Fields of the wrong type are read as absent
// rather than reported as errors.
TEST(ApiClient, NextJobOutcomes) {
    struct Case {
        char const* name;
        std::optional<Scripted> answer;
        helper::JobOffer::Kind kind;
    };
    std::string const next = std::string(FakeWorkspace::kBase) + "/self/jobs/next";
    // A job object wins even when "recheck" is true in the same answer, and "recheck" counts only
    // as the boolean true, so the text "yes" gives Nothing.
    Case const cases[] = {
        {"no job", Scripted{.status = 204}, helper::JobOffer::Kind::Nothing},
        {"recheck", Scripted::json(200, Value{{"job", nullptr}, {"recheck", true}}), helper::JobOffer::Kind::Recheck},
        {"job wins", Scripted::json(200, Value{{"job", {{"id", "j"}}}, {"recheck", true}}), helper::JobOffer::Kind::Job},
        {"recheck not boolean", Scripted::json(200, Value{{"recheck", "yes"}}), helper::JobOffer::Kind::Nothing},
        {"job not an object", Scripted::json(200, Value{{"job", "j"}}), helper::JobOffer::Kind::Nothing},
    };
    Linked l;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        l.ws.script("GET", next, *c.answer);
        auto r = l.client.next_job(5);
        ASSERT_TRUE(r) << helper::api_error_text(r.error());
        EXPECT_EQ(r->kind, c.kind);
        if (c.kind == helper::JobOffer::Kind::Job) {
            EXPECT_EQ(r->job, (Value{{"id", "j"}}));
        }
    }
    // An empty body means no job only with status 204. With 200 it is an answer that cannot be
    // parsed, and so an error.
    l.ws.script("GET", next, Scripted{.status = 200, .body = ""});
    auto empty = l.client.next_job(5);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ApiError::Kind::Unreachable);

    // Scripted for two answers, one for each of the two polls that follow.
    l.ws.script("GET", next, Scripted{.status = 204}, 2);
    (void)l.client.next_job(60);
    (void)l.client.next_job(5);
    auto polls = l.ws.requests("GET", next);
    ASSERT_GE(polls.size(), 2u);
    // The wait asked of the workspace is capped at 25 s: 60 is sent as 25, while 5 goes out as it
    // is. The polls of the loop above are in the same log, so the two of interest are counted from
    // its end.
    EXPECT_EQ(polls[polls.size() - 2].target, "/v1/helpers/self/jobs/next?wait=25");
    EXPECT_EQ(polls.back().target, "/v1/helpers/self/jobs/next?wait=5");
}

// Three answers are tried: one of exactly the cap, one a single byte longer, and one that never
// ends. Only the first may be read; the other two must fail with the size as the reason, not with
// a time-out.
TEST(ApiClient, AnAnswerPastTheCapFailsAsSoonAsItPassesIt) {
    std::size_t const cap = platform::kWorkspaceAnswerCap;
    constexpr std::size_t piece = 64 * 1024;
    // The handlers may still be sending when the test body ends: they own what they use.
    auto const sent = std::make_shared<std::atomic<std::size_t>>(0);
    // The JSON text {"recheck":true} is 16 bytes long, so cap - 16 spaces bring the body to
    // exactly the cap. Trailing spaces keep it valid JSON, which lets the client still read
    // Recheck from it. Changing the text means changing the 16.
    auto const at_cap = std::make_shared<std::string const>(std::string(R"({"recheck":true})") +
                                                           std::string(cap - 16, ' '));
    FakeWorkspace ws;
    std::string const next = std::string(FakeWorkspace::kBase) + "/self/jobs/next";
    ws.route("GET", "/at-cap" + next, [at_cap](auto const&, httplib::Response& res) {
        res.set_content(*at_cap, "application/json");
    });
    ws.route("GET", "/past-cap" + next, [at_cap](auto const&, httplib::Response& res) {
        res.set_content(*at_cap + " ", "application/json");
    });
    ws.route("GET", "/endless" + next, [sent](auto const&, httplib::Response& res) {
        test::answer_endless_json(res, sent, piece);
    });
    struct Case {
        char const* prefix;
        bool reads;
    };
    Case const cases[] = {{"/at-cap", true}, {"/past-cap", false}, {"/endless", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.prefix);
        // The route's prefix is part of the client's base address, and next_job appends its usual
        // path to it; that is how each case reaches its own handler. The body limit is raised to
        // 180 s so that moving 16 MiB on a slow machine does not time out.
        auto const client =
            helper::api_client(ws.address() + c.prefix, kSecret, {.connect = 30s, .request = 30s, .body = 180s}).value();
        auto const start = std::chrono::steady_clock::now();
        auto r = client.next_job(5);
        auto const took = std::chrono::steady_clock::now() - start;
        if (c.reads) {
            ASSERT_TRUE(r) << helper::api_error_text(r.error());
            EXPECT_EQ(r->kind, helper::JobOffer::Kind::Recheck);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ApiError::Kind::Unreachable);
        // This compares the error's raw text, not api_error_text, and the raw text does name the
        // full URL with its query.
        EXPECT_EQ(r.error().text,
                  fmt::format("the answer from {}{}{}?wait=5 is larger than 16 MiB", ws.address(), c.prefix, next));
        EXPECT_LT(took, 90s) << "ended well before the 180 s body limit";
    }
    // The endless answer was read no further than the cap and what the sockets held on the way.
    // (The piece the client stopped in is counted only once written whole.)
    EXPECT_GT(sent->load() + piece, cap);
    // The allowance for bytes under way in the sockets is another 16 MiB, so the server may have
    // written just under twice the cap. A client that kept reading would let the count run past
    // that.
    EXPECT_LT(sent->load(), cap + (std::size_t{16} << 20));
}

// A claim ends in one of three ways: an error, success with an empty optional when the job is lost
// to this helper, or success with the job's record.
TEST(ApiClient, ClaimsAndTheirRecords) {
    Linked l;
    std::string const claim = std::string(FakeWorkspace::kBase) + "/self/jobs/j1/claim";
    struct Case {
        char const* name;
        Scripted answer;
        std::optional<Value> record;   // nullopt: lost
        std::optional<ApiError::Kind> error;
    };
    // 409 and 404 both mean lost, and the 409 body is not required to be JSON; 401 is still an
    // error. The record starts from the "job" object, or from an empty one when that is null. A
    // top-level "run_token" replaces the job's own ("old" becomes "rt") if it is text and is
    // otherwise left out, and "roots" is added last, as null when the answer has none.
    Case const cases[] = {
        {"taken elsewhere", {.status = 409, .body = "not json at all"}, std::nullopt, std::nullopt},
        {"gone", Scripted::detail(404, "No such job"), std::nullopt, std::nullopt},
        {"removed", Scripted::detail(401, "Removed"), std::nullopt, ApiError::Kind::Removed},
        {"job with token and roots",
         Scripted::json(200, Value{{"job", {{"id", "j1"}, {"run_token", "old"}, {"action", "a"}}},
                                   {"run_token", "rt"}, {"roots", {{{"name", "r"}}}}}),
         Value{{"id", "j1"}, {"run_token", "rt"}, {"action", "a"}, {"roots", {{{"name", "r"}}}}}, std::nullopt},
        {"job null, no roots", Scripted::json(200, Value{{"job", nullptr}, {"run_token", "rt"}}),
         Value{{"run_token", "rt"}, {"roots", nullptr}}, std::nullopt},
        {"token not text", Scripted::json(200, Value{{"job", {{"id", "j1"}}}, {"run_token", 5}}),
         Value{{"id", "j1"}, {"roots", nullptr}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        l.ws.script("POST", claim, c.answer);
        auto r = l.client.claim_job("j1");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.error);
            continue;
        }
        ASSERT_TRUE(r) << helper::api_error_text(r.error());
        ASSERT_EQ(r->has_value(), c.record.has_value());
        if (c.record) {
            // Comparing the dumps makes the order of keys part of the check: the replaced
            // run_token keeps its place between "id" and "action".
            EXPECT_EQ((*r)->job.dump(), c.record->dump());
        }
    }
}

TEST(ApiClient, ProgressAndFinishBodies) {
    Linked l;
    // The job has to exist in the workspace first, as the progress and finish calls below are
    // expected to be accepted.
    l.ws.add_job(Value{{"id", "j1"}});
    ASSERT_TRUE(l.client.report_progress("j1", std::nullopt, "working"));
    ASSERT_TRUE(l.client.report_progress("j1", std::numeric_limits<double>::infinity(), ""));
    ASSERT_TRUE(l.client.report_progress("j1", 0.5, "half"));
    auto progress = l.ws.requests("POST", std::string(FakeWorkspace::kBase) + "/self/jobs/j1/progress");
    ASSERT_EQ(progress.size(), 3u);
    // An absent progress value leaves the key out, while infinity, which JSON cannot express, is
    // sent as null. An empty message is still sent.
    EXPECT_EQ(progress[0].body, R"({"message":"working"})");
    EXPECT_EQ(progress[1].body, R"({"message":"","progress":null})");
    EXPECT_EQ(progress[2].body, R"({"message":"half","progress":0.5})");

    std::string const long_error(1500, 'e');
    std::string const exact(1000, 'x');
    std::string accented;
    for (int i = 0; i < 1000; ++i) accented += "é";
    struct Case { helper::JobResult result; std::string body; };
    // Error texts are limited to 1000 characters, the ellipsis included: 1500 letters become 999
    // and "…", and exactly 1000 stay whole. The accented text is 2000 bytes but 1000 characters,
    // so it is not cut either.
    Case const cases[] = {
        {Value{{"files", {1, 2}}}, R"({"status":"done","outputs":{"files":[1,2]}})"},
        {std::unexpected(Error{long_error}), R"({"status":"failed","error":")" + std::string(999, 'e') + "…\"}"},
        {std::unexpected(Error{exact}), R"({"status":"failed","error":")" + exact + "\"}"},
        {std::unexpected(Error{accented}), R"({"status":"failed","error":")" + accented + "\"}"},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(l.client.finish_job("j1", c.result));
        EXPECT_EQ(l.ws.requests().back().body, c.body);
    }
    // Once the job has ended, a progress report gets 409 as an ordinary Answered error. Only
    // claim_job reads that status as a lost job.
    l.ws.end_job("j1");
    auto ended = l.client.report_progress("j1", std::nullopt, "late");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ApiError::Kind::Answered);
    EXPECT_EQ(ended.error().status, 409);
}

// The limit counts characters, not bytes, and includes the ellipsis: "abcd" at 3 keeps two letters
// and adds "…". A limit of 0 still yields the ellipsis for a text that is not empty, so that
// result is one character over.
TEST(ApiClient, ShortenTextCountsCharacters) {
    EXPECT_EQ(helper::shorten_text("abc", 3), "abc");
    EXPECT_EQ(helper::shorten_text("abcd", 3), "ab…");
    EXPECT_EQ(helper::shorten_text("ééé", 2), "é…");
    EXPECT_EQ(helper::shorten_text("a", 0), "…");
    EXPECT_EQ(helper::shorten_text("", 0), "");
}

TEST(ApiClient, SelfRenameRemovalUpdateAndIcons) {
    Linked l;
    l.ws.set_roots(Value{{{"name", "projects"}, {"windows", "D:\\p"}}});
    auto self = l.client.get_self();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->helper["id"], l.helper_id);
    EXPECT_EQ(self->roots[0]["name"], "projects");
    auto renamed = l.client.rename_self("New name");
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)["name"], "New name");

    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether an update is offered. No offer is a success with an empty inner value, so both must
    // be checked before the version is read.
    auto none = l.client.get_update("app");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    l.ws.set_update("binary", Value{{"version", "0.3.0"}});
    auto offer = l.client.get_update("binary");
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((**offer)["version"], "0.3.0");

    // put_icon reports success even when the workspace answers 500, so its result does not prove
    // that the icon was stored.
    l.ws.script("PUT", std::string(FakeWorkspace::kBase) + "/self/icons/i1", Scripted::detail(500, "broken"));
    EXPECT_TRUE(l.client.put_icon("i1", "png"));

    // This has to come last: from here on the workspace refuses the secret, and each further call,
    // a second removal included, fails with Removed.
    ASSERT_TRUE(l.client.delete_self());
    auto after = l.client.get_self();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ApiError::Kind::Removed);
    auto again = l.client.delete_self();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ApiError::Kind::Removed);
}

// Follows one pairing through pending, approved and expired. The client holds the secret itself,
// while the request carries only its hash.
TEST(ApiClient, PairingPolls) {
    FakeWorkspace ws;
    std::string const secret = "pairing-secret";
    auto client = helper::api_client(ws.address(), secret, kShort).value();
    auto started = client.start_pairing(Value{{"secret_hash", FakeWorkspace::secret_hash(secret)}, {"name", "Box"},
                                              {"mode", "shared"}});
    ASSERT_TRUE(started);
    std::string const id = (*started)["pairing"]["id"];
    auto pending = client.get_pairing(id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->state, helper::PairingPoll::State::Pending);
    ws.approve_pairing(id, "personal");
    auto approved = client.get_pairing(id);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->state, helper::PairingPoll::State::Approved);
    // The pairing asked for "shared" but was approved as "personal"; the approved mode is the one
    // that comes back.
    EXPECT_EQ(approved->helper["mode"], "personal");
    EXPECT_EQ(approved->helper["name"], "Box");
    ws.expire_pairing(id);
    auto expired = client.get_pairing(id);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->state, helper::PairingPoll::State::Expired);
    std::string const path = std::string(FakeWorkspace::kBase) + "/pair/" + id;
    // The status is matched exactly: "Approved" with a capital letter is not recognised, and an
    // unrecognised status reads as Pending rather than as an error or an approval.
    ws.script("GET", path, Scripted::json(200, Value{{"status", "Approved"}}));
    EXPECT_EQ(client.get_pairing(id)->state, helper::PairingPoll::State::Pending);
}

TEST(ApiClient, AgentsSwitch) {
    // The two takes after this line clear a refresh that may already be noted for the address, so
    // the checks below see only what this test causes.
    Linked l;
    (void)helper::take_agents_refresh(l.ws.address() + "//");
    (void)helper::take_agents_refresh(l.ws.address());
    ASSERT_TRUE(helper::put_agents(l.ws.address() + "//", kSecret, true, kShort));
    EXPECT_EQ(l.ws.agents_on(), true);
    // Taking the refresh also clears it, and trailing slashes do not make a different address: the
    // switch was made with "//" at the end, the first take finds it, and the second, without the
    // slashes, finds nothing left.
    EXPECT_TRUE(helper::take_agents_refresh(l.ws.address() + "//"));
    EXPECT_FALSE(helper::take_agents_refresh(l.ws.address()));
    auto put = l.ws.requests().back();
    EXPECT_EQ(put.target, "/v1/helpers/self/agents");
    EXPECT_EQ(put.body, R"({"on":true})");
    // put_agents is a free function apart from ApiClient, and unlike the client's calls its
    // request has no User-Agent header.
    EXPECT_FALSE(put.header("User-Agent"));
    EXPECT_EQ(put.header("Authorization"), "Helper " + kSecret);

    std::string const path = std::string(FakeWorkspace::kBase) + "/self/agents";
    struct Case { Scripted answer; char const* error; };
    // Only a detail.message replaces the status line, and it then stands alone. A detail that is
    // plain text is not shown, and 401 gets no treatment of its own here, unlike in ApiClient.
    Case const cases[] = {
        {{.status = 403, .body = ""}, "the workspace answered 403 Forbidden"},
        {Scripted::json(400, Value{{"detail", {{"message", "Agents are off here."}}}}), "Agents are off here."},
        {Scripted::detail(500, "plain detail"), "the workspace answered 500 Internal Server Error"},
        {Scripted::detail(401, "gone"), "the workspace answered 401 Unauthorized"},
        {{.status = 599, .body = "x"}, "the workspace answered 599 <unknown status code>"},
    };
    for (auto const& c : cases) {
        l.ws.script("PUT", path, c.answer);
        auto r = helper::put_agents(l.ws.address(), kSecret, false, kShort);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_FALSE(helper::take_agents_refresh(l.ws.address())) << "only an accepted switch asks for a refresh";
    std::string address;
    {
        FakeWorkspace gone;
        address = gone.address();
    }
    auto unreachable = helper::put_agents(address, kSecret, true, kShort);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().text.starts_with("could not reach the workspace: ")) << unreachable.error().text;
}
}  // namespace
