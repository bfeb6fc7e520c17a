// ctest-label: wire
#include "helper/agent-host/src/pb/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fakes/records.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using fakes::RecordsApi;
using fakes::ScriptedAnswer;
using json::Value;
using test::run_async;
using test::TestSource;

namespace PALVENOR_TEST_UNIT {

// Connect and exchange limits for nearly every client here; the other fields keep their defaults.
// A test that needs a different limit copies this and changes one field, as quick and small do
// below.
PbLimits const kShort{.connect = 2000ms, .exchange = 8000ms};

// Fixture with a fake server, a session source, a loop and a connected client. Members are built
// in declaration order and destroyed in reverse, so the server runs before anything connects to
// it, and the client goes while the loop and the server still exist.
struct Wired {
    RecordsApi api;
    // This initializer starts the server. It has to follow api and come before the constructor
    // body, which already connects.
    int port = api.start();
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>(api);
    asio::io_context io;
    std::shared_ptr<PbClient> client;

    // The suffix is appended to the server's URL, so a test can connect with an untidy base.
    // Connecting asks the source for a session once, so in every test asks starts at 1 and stales
    // already holds one entry.
    explicit Wired(std::string suffix = "") {
        auto made = run_async(io, pb_connect(api.base_url() + suffix, source, kShort));
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed connect is
        // thrown; that ends the test instead of leaving it with a null client.
        if (!made) throw std::runtime_error(made.error().text);
        client = *made;
    }
    // Drives the fixture's loop until the task is done and returns its result, so tests read as
    // plain sequential code. The task is moved because an awaitable cannot be copied.
    template <class T>
    T run(asio::awaitable<T> task) {
        return run_async(io, std::move(task));
    }
    // The one request of that method the log holds for the path (with its query), or a failure.
    fakes::LoggedRequest only(std::string const& method, std::string const& prefix) {
        // The path is matched as a prefix, so "/api/collections/odd" also finds its records. A
        // wrong count is a non-fatal failure, since ASSERT cannot return from a function with a
        // result; the test then goes on with the last match or an empty request. Clear the log
        // first if earlier requests could match too.
        auto got = api.log_of(method, prefix);
        EXPECT_EQ(got.size(), 1u) << method << " " << prefix;
        return got.empty() ? fakes::LoggedRequest{} : got.back();
    }
};

// Joins path and query again with the escapes as they were sent, so a test can compare the request
// target byte for byte. Without a query there is no trailing "?".
std::string target(fakes::LoggedRequest const& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }


TEST(RecordsHelpers, EncodeQueryFilterBatchAndPresence) {
    EXPECT_EQ(pb_encode("a b"), "a%20b");
    // Escaping goes byte by byte: é is the two bytes C3 A9 and becomes %C3%A9. The slash is
    // escaped as well, so an id holding one stays a single path segment.
    EXPECT_EQ(pb_encode("\xC3\xA9 ~x/"), "%C3%A9%20~x%2F");
    EXPECT_EQ(pb_encode("%+'=,A-z._"), "%25%2B%27%3D%2CA-z._");

    // Pairs with an empty value are left out, and the "?" appears only if some pair remains, so
    // the result can be appended to a path as it is.
    EXPECT_EQ(pb_query_string({{"a", ""}, {"b", ""}}), "");
    EXPECT_EQ(pb_query_string({{"a", ""}, {"b", "x"}}), "?b=x");
    EXPECT_EQ(pb_query_string({{"k", "a b"}, {"s", "-x,y"}}), "?k=a%20b&s=-x%2Cy");

    struct FilterCase {
        char const* filter;
        QueryPairs pairs;
        char const* want;
    };
    // Values are put in single quotes, with a backslash before each quote or backslash they hold:
    // a\'b becomes 'a\\\'b'. A placeholder without a pair stays as written, one used twice is
    // filled twice, and of two pairs with the same name the first wins.
    FilterCase const filters[] = {
        {"user = {:uid} && id = {:sid}", {{"uid", "it's"}, {"sid", "a\\b"}}, R"(user = 'it\'s' && id = 'a\\b')"},
        {"x = {:v}", {{"v", "a\\'b"}}, R"(x = 'a\\\'b')"},
        {"x = {:v}", {{"v", ""}}, "x = ''"},
        {"{:v} = {:v}", {{"v", "1"}}, "'1' = '1'"},
        {"x = {:x}", {{"y", "1"}}, "x = {:x}"},
        {"x = {:v}", {{"v", "{:w}"}, {"w", "no"}}, "x = '{:w}'"},   // brought-in text is not searched
        {"x = {:v}", {{"v", "first"}, {"v", "second"}}, "x = 'first'"},
    };
    for (auto const& c : filters) EXPECT_EQ(pb_bind_filter(c.filter, c.pairs), c.want) << c.filter;

    // The record id is escaped inside the entry's url just as in a direct request, so "r 1"
    // becomes r%201.
    auto entry = batch_entry_json(BatchUpdate{"ai_chat_sessions", "r 1", Value{{"b", 1}}});
    EXPECT_EQ(entry.dump(), R"({"method":"PATCH","url":"/api/collections/ai_chat_sessions/records/r%201","body":{"b":1}})");
    // Body keys keep the order they were given in, z before a; the comparisons of dumped text in
    // these tests depend on that.
    entry = batch_entry_json(BatchCreate{"m", Value{{"z", 1}, {"a", 2}}});
    EXPECT_EQ(entry.dump(), R"({"method":"POST","url":"/api/collections/m/records","body":{"z":1,"a":2}})");

    struct AwayCase {
        char const* entry;
        bool want;
    };
    // All three fields must be present and count as true. 0, "" and null count as false, while
    // 0.5, a non-empty string, and even an empty object or array count as true. A missing
    // keep_awake is enough for false.
    AwayCase const away[] = {
        {R"({})", false},
        {R"({"away":{"autostart":true,"keeps_running":1,"keep_awake":0}})", false},
        {R"({"away":{"autostart":true,"keeps_running":1,"keep_awake":""}})", false},
        {R"({"away":{"autostart":true,"keeps_running":0.5,"keep_awake":{}}})", true},
        {R"({"away":{"autostart":"y","keeps_running":true,"keep_awake":[]}})", true},
        {R"({"away":{"autostart":true,"keeps_running":true}})", false},
        {R"({"away":{"autostart":null,"keeps_running":true,"keep_awake":true}})", false},
    };
    for (auto const& c : away) EXPECT_EQ(runs_while_away(Value::parse(c.entry)), c.want) << c.entry;

    // The status follows in brackets unless it is 0, which marks a failure without an answer from
    // the server. An empty message still gets its status, hence the leading blank in " (400)".
    EXPECT_EQ(pb_error_text(PbError{"x", 404, nullptr}), "x (404)");
    EXPECT_EQ(pb_error_text(PbError{"", 400, nullptr}), " (400)");
    EXPECT_EQ(pb_error_text(PbError{"could not reach the workspace: builder error", 0, nullptr}),
              "could not reach the workspace: builder error");
}

// Wraps a payload as the middle part of a three-part token. The outer parts are mere fillers: the
// expiry is read from the payload alone.
std::string jwt(std::string_view payload) { return "h." + fakes::base64url(payload) + ".s"; }
std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whatever is not a plain unsigned exp in a well-formed payload gives no expiry rather than an
// error.
TEST(RecordsSession, TokenExpiryIsReadStrictly) {
    struct Case {
        std::string token;
        std::optional<std::uint64_t> want;
    };
    // exp must be a JSON integer that fits 64 unsigned bits: 18446744073709551615 is 2^64-1 and
    // passes, one more does not, nor does a string, a fraction form or a negative number. In the
    // lone-character case 17 characters make four full groups and one left over, whose 6 bits
    // cannot fill a byte. The NUL case passes its length, 11, because the string would otherwise
    // end before the NUL.
    Case const cases[] = {
        {"no-dots-at-all", std::nullopt},
        {"h.", std::nullopt},
        {jwt(R"({"exp":1700000000})"), 1700000000},
        {"h." + fakes::base64url(R"({"exp":1700000000})"), 1700000000},               // one dot only
        {jwt(R"({"exp":5} )") + "", 5},                                        // white space after
        {"h." + fakes::base64url(R"({"exp":17})") + "==.s", 17},                        // padding is dropped
        {"h." + fakes::base64url(R"({"exp":17})").insert(2, "=") + ".s", std::nullopt},  // "=" inside
        {"h.eyJleHAiOjE3fQ+/.s", std::nullopt},                               // standard alphabet
        {jwt(R"({"exp":"1700000000"})"), std::nullopt},
        {jwt(R"({"exp":1.7e9})"), std::nullopt},
        {jwt(R"({"exp":-5})"), std::nullopt},
        {jwt(R"([1,2])"), std::nullopt},
        {jwt(R"({"exp":18446744073709551615})"), 18446744073709551615ull},
        {jwt(R"({"exp":18446744073709551616})"), std::nullopt},
        {jwt(R"({"exp":1} x)"), std::nullopt},
        {jwt("\xEF\xBB\xBF{\"exp\":5}"), std::nullopt},  // a byte-order mark is not JSON's white space
        {"h.eyJleHAiOjE3fR.s", std::nullopt},  // last character carries bits that are not zero
        {"h.eyJleHAiOjE3fQAAA.s", std::nullopt},  // a lone character in the last group
        {"h." + fakes::base64url(std::string("{\"exp\":17}\0", 11)) + ".s", std::nullopt},  // a NUL after the value
    };
    for (auto const& c : cases) EXPECT_EQ(token_exp(c.token), c.want) << c.token;

    // Makes a token that expires delta seconds from now. The doubled braces are fmt's escape for
    // literal ones, so only the inner pair is filled in.
    auto at = [](std::int64_t delta) { return jwt(fmt::format(R"({{"exp":{}}})", now_s() + delta)); };
    // The limit is inclusive: exactly 600 s left counts as within 600 s. Time passing during the
    // test only shrinks the remainder, so this needs no slack, unlike the next check.
    EXPECT_TRUE(token_expires_within(at(600), 600s));
    EXPECT_FALSE(token_expires_within(at(601 + 5), 600s));  // a few seconds of slack for a slow run
    EXPECT_TRUE(token_expires_within(at(-10), 600s));
    // A token whose expiry cannot be read never counts as expiring, however long the window. It is
    // therefore not renewed in advance; only a 401 leads to a renewal.
    EXPECT_FALSE(token_expires_within("no-dots-at-all", 100000000s));
}

TEST(RecordsClient, ListGetCreateUpdateDeleteAndBatchOnTheWire) {
    // The extra slashes must be gone from base(); otherwise every path appended to it would start
    // with several.
    Wired w("///");
    auto& c = *w.client;
    EXPECT_EQ(c.base(), w.api.base_url());
    // Stored out of order on purpose: sorted by seq, m2 (1) comes before m1 (2), and the filter
    // has to drop m3.
    w.api.put("ai_chat_messages", Value{{"id", "m1"}, {"session", "a1b2"}, {"seq", 2}});
    w.api.put("ai_chat_messages", Value{{"id", "m2"}, {"session", "a1b2"}, {"seq", 1}});
    w.api.put("ai_chat_messages", Value{{"id", "m3"}, {"session", "other"}, {"seq", 0}});

    // The last two arguments are the page number and the page size.
    auto listed = w.run(pb_list(c, "ai_chat_messages", ListQuery{.filter = "session = 'a1b2'", .sort = "seq,created"}, 1, 500));
    ASSERT_TRUE(listed) << pb_error_text(listed.error());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], "m2");
    EXPECT_EQ(target(w.only("GET", "/api/collections/ai_chat_messages")),
              "/api/collections/ai_chat_messages/records?page=1&perPage=500&skipTotal=1&filter=session%20%3D%20%27a1b2%27&sort=seq%2Ccreated");

    // The log is emptied so that only() counts just the requests that follow; the listing above
    // would match the same prefix.
    w.api.clear_log();
    auto first = w.run(pb_first(c, "ai_chat_messages", ListQuery{}));
    ASSERT_TRUE(first);
    EXPECT_EQ(target(w.only("GET", "/api/collections/")), "/api/collections/ai_chat_messages/records?page=1&perPage=1&skipTotal=1");
    // An empty result is an error here, with the same message and status 404 that deleting a
    // missing record gives further down, so callers can treat "none" and "not found" alike.
    auto none = w.run(pb_first(c, "ai_chat_messages", ListQuery{.filter = pb_bind_filter("session = {:s}", {{"s", "it's"}})}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "The requested resource wasn't found.");
    EXPECT_EQ(none.error().status, 404);
    EXPECT_TRUE(none.error().data.is_null());

    w.api.clear_log();
    auto created = w.run(pb_create(c, "ai_chat_messages", Value{{"session", "s 1"}, {"content", "h\xC3\xA9"}}));
    ASSERT_TRUE(created);
    auto post = w.only("POST", "/api/collections/ai_chat_messages/records");
    EXPECT_EQ(post.body, R"({"session":"s 1","content":"hé"})");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    // No id was sent with the new record; the one in the answer is what the delete below uses.
    std::string const id = (*created)["id"];

    // A blank, a slash and a non-ASCII letter in one id: unescaped, the slash would split it into
    // two path segments.
    w.api.put("odd", Value{{"id", "r 1/é"}, {"x", 1}});
    w.api.clear_log();
    auto got = w.run(pb_get(c, "odd", "r 1/é", "id,x"));
    ASSERT_TRUE(got) << pb_error_text(got.error());
    EXPECT_EQ(*got, (Value{{"id", "r 1/é"}, {"x", 1}}));
    EXPECT_EQ(target(w.only("GET", "/api/collections/odd")), "/api/collections/odd/records/r%201%2F%C3%A9?fields=id%2Cx");
    w.api.clear_log();
    // An empty field list leaves the fields parameter out altogether.
    ASSERT_TRUE(w.run(pb_get(c, "odd", "r 1/é", "")));
    EXPECT_EQ(target(w.only("GET", "/api/collections/odd")), "/api/collections/odd/records/r%201%2F%C3%A9");

    auto updated = w.run(pb_update(c, "odd", "r 1/é", Value{{"x", 2}}));
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["x"], 2);
    auto patch = w.only("PATCH", "/api/collections/odd/records/r%201%2F%C3%A9");
    EXPECT_EQ(patch.body, R"({"x":2})");

    auto deleted = w.run(pb_delete(c, "ai_chat_messages", id));
    ASSERT_TRUE(deleted);
    // Looked up before the second delete, which logs the same method and path and would make the
    // count two.
    auto del = w.only("DELETE", "/api/collections/ai_chat_messages/records/" + id);
    EXPECT_TRUE(del.body.empty());
    // Without a body no Content-Type is sent.
    EXPECT_EQ(del.header("Content-Type"), "");
    auto missing = w.run(pb_delete(c, "ai_chat_messages", id));
    ASSERT_FALSE(missing);
    EXPECT_EQ(pb_error_text(missing.error()), "The requested resource wasn't found. (404)");

    w.api.clear_log();
    std::vector<BatchOp> ops{BatchCreate{"ai_chat_messages", Value{{"seq", 9}}}, BatchUpdate{"odd", "r 1/é", Value{{"x", 3}}}};
    auto batch = w.run(pb_batch(c, std::move(ops)));
    ASSERT_TRUE(batch) << pb_error_text(batch.error());
    // Results come back in the order of the operations: the created record first, the updated one
    // second.
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0]["seq"], 9);
    EXPECT_EQ((*batch)[1]["x"], 3);
    EXPECT_EQ(w.only("POST", "/api/batch").body,
              R"({"requests":[{"method":"POST","url":"/api/collections/ai_chat_messages/records","body":{"seq":9}},)"
              R"({"method":"PATCH","url":"/api/collections/odd/records/r%201%2F%C3%A9","body":{"x":3}}]})");
    // An empty batch is still sent, with an empty requests list, and succeeds.
    EXPECT_TRUE(w.run(pb_batch(c, {})));
    EXPECT_EQ(w.api.log_of("POST", "/api/batch").back().body, R"({"requests":[]})");
    // Each entry of the answer yields its body, or null where there is none. The entry with only a
    // status and the bare 5 both become null, so positions still match the operations.
    w.api.script("POST", "/api/batch", {.body = R"([{"status":200},{"body":{"a":1}},5])"});
    auto odd = w.run(pb_batch(c, {}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(Value(*odd).dump(), R"([null,{"a":1},null])");
    // An answer that is not an array gives an empty result, not an error. The listing below does
    // the same when items is not an array.
    w.api.script("POST", "/api/batch", {.body = R"({"items":[]})"});
    EXPECT_TRUE(w.run(pb_batch(c, {}))->empty());
    w.api.script("GET", "/api/collections/odd/records", {.body = R"({"items":{}})"});
    EXPECT_TRUE(w.run(pb_list(c, "odd", {}, 1, 1))->empty());

    auto agents = w.run(pb_get_path(c, "/api/user/agents"));
    ASSERT_TRUE(agents);
    EXPECT_EQ(*agents, Value::parse(R"({"agents":[]})"));
    // The script is registered under the escaped path, as the server sees it. A 204 has no body
    // and still counts as success.
    w.api.script("PUT", "/v1/cards/c%201/questions/q", {.status = 204});
    EXPECT_TRUE(w.run(pb_put_path(c, "/v1/cards/" + pb_encode("c 1") + "/questions/q", Value{{"a", true}})));
    EXPECT_EQ(w.only("PUT", "/v1/cards/c%201/questions/q").body, R"({"a":true})");
}

TEST(RecordsClient, ListAllReadsPagesOf500) {
    Wired w;
    // 1000 is an exact multiple of the page size. A full page may have a successor, so after two
    // full pages a third, empty one is requested before the reading stops.
    for (int i = 0; i < 1000; ++i) w.api.put("big", Value{{"n", i}});
    auto all = w.run(pb_list_all(*w.client, "big", ListQuery{.sort = "n"}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1000u);
    EXPECT_EQ((*all)[999]["n"], 999);
    auto pages = w.api.log_of("GET", "/api/collections/big/records");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].query, "page=1&perPage=500&skipTotal=1&sort=n");
    EXPECT_EQ(pages[2].query, "page=3&perPage=500&skipTotal=1&sort=n");

    // With 499 records the first page is already short of 500, which ends the reading after one
    // request.
    for (int i = 0; i < 499; ++i) w.api.put("small", Value{{"n", i}});
    EXPECT_EQ(w.run(pb_list_all(*w.client, "small", {}))->size(), 499u);
    EXPECT_EQ(w.api.log_of("GET", "/api/collections/small/records").size(), 1u);

    // A failing page ends it with that page's error; the records gathered so far are dropped.
    Value full = Value::object();
    full["items"] = Value::array();
    // Exactly 500 items, so that the page looks full and the next one is asked for.
    for (int i = 0; i < 500; ++i) full["items"].push_back(Value{{"n", i}});
    // Scripted answers for the same method and path are used up in order: the full page goes to
    // the first request, the 500 to the second.
    w.api.script("GET", "/api/collections/s/records", {.body = full.dump()});
    w.api.script("GET", "/api/collections/s/records", {.status = 500, .body = R"({"message":"boom","data":{"x":1}})"});
    auto failed = w.run(pb_list_all(*w.client, "s", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(pb_error_text(failed.error()), "boom (500)");
    EXPECT_EQ(failed.error().data, (Value{{"x", 1}}));
}

TEST(RecordsClient, AnswersBecomeValuesOrErrors) {
    Wired w;
    // A case sets either value or error, and the one that is null decides which outcome the loop
    // below expects.
    struct Case {
        char const* name;
        ScriptedAnswer answer;
        char const* value;   // the JSON value on success (null for an error)
        char const* error;   // pb_error_text on failure
        char const* data = "null";
    };
    // A body of nothing but blanks is null, and there a no-break space counts as blank. Around
    // JSON it does not: the whole body then stays text. Bad UTF-8 is replaced by U+FFFD before
    // parsing. For errors, the message is a textual "message" (even an empty one), then a textual
    // "detail", then detail.message, and last the status line; "data" is passed on as it is, or
    // null if absent.
    Case const cases[] = {
        {"empty", {.status = 200, .body = ""}, "null", nullptr},
        {"blanks and breaks", {.status = 200, .body = " \r\n\t \xC2\xA0"}, "null", nullptr},
        {"plain text", {.status = 200, .body = "ok", .content_type = "text/plain"}, R"("ok")", nullptr},
        {"object with blanks", {.status = 201, .body = "\n {\"a\": [1, 2]} \n"}, R"({"a":[1,2]})", nullptr},
        {"no-break space around json", {.status = 200, .body = "\xC2\xA0{}"}, "\"\xC2\xA0{}\"", nullptr},
        {"byte-order mark before json", {.status = 200, .body = "\xEF\xBB\xBF{}"}, "\"\xEF\xBB\xBF{}\"", nullptr},
        {"invalid utf-8", {.status = 200, .body = "\"a\xFF\""}, "\"a\xEF\xBF\xBD\"", nullptr},
        {"message and data", {.status = 404, .body = R"({"message":"x","data":{"k":[1]}})"}, nullptr, "x (404)",
         R"({"k":[1]})"},
        {"numeric message, text detail", {.status = 400, .body = R"({"message":5,"detail":"d"})"}, nullptr, "d (400)"},
        {"detail message", {.status = 400, .body = R"({"detail":{"message":"dm"}})"}, nullptr, "dm (400)"},
        {"empty message", {.status = 400, .body = R"({"message":"","data":7})"}, nullptr, " (400)", "7"},
        {"html page", {.status = 502, .body = "<html>bad</html>", .content_type = "text/html"}, nullptr,
         "the workspace answered 502 Bad Gateway (502)"},
        {"unknown code", {.status = 599, .body = ""}, nullptr, "the workspace answered 599 <unknown status code> (599)"},
        {"a plain 403", {.status = 403, .body = R"({"message":"no"})"}, nullptr, "no (403)"},
        // Last: a server that sends a body with 204 leaves its connection unusable.
        {"204 with a body", {.status = 204, .body = "ignored"}, "null", nullptr},
    };
    for (auto const& c : cases) {
        w.api.script("GET", "/api/x", c.answer);
        auto r = w.run(pb_get_path(*w.client, "/api/x"));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(pb_error_text(r.error()), c.error) << c.name;
            EXPECT_EQ(r.error().data.dump(), c.data) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << pb_error_text(r.error());
            EXPECT_EQ(r->dump(), c.value) << c.name;
        }
    }
    // The source's count is checked at the end because an unwanted renewal after any of the cases,
    // the 403 included, would raise it.
    EXPECT_EQ(w.source->asks, 1) << "only pb_connect asked: none of these renews";
}

TEST(RecordsClient, HeadersAndAuthorizationByPath) {
    Wired w;
    // The fake server's own check is switched off, so the test can look at both forms of the
    // header without being refused.
    w.api.require_auth(false);
    std::string const token = w.client->copy_session().token;
    struct Case {
        char const* path;
        bool bearer;
    };
    // Only paths that begin with exactly "/v1/" get the "Bearer " prefix. "/v1" lacks the slash
    // and "/V1/users" differs in case, so both carry the bare token.
    Case const cases[] = {{"/v1/", true}, {"/v1/users/me", true}, {"/v1", false}, {"/V1/users", false},
                          {"/api/collections/c/records", false}, {"/api/batch", false}};
    for (auto const& c : cases) {
        w.api.clear_log();
        w.api.script("GET", c.path, {.body = "{}"});
        ASSERT_TRUE(w.run(pb_get_path(*w.client, c.path))) << c.path;
        auto log = w.api.log();
        ASSERT_EQ(log.size(), 1u) << c.path;
        EXPECT_EQ(log[0].path, c.path);
        EXPECT_EQ(log[0].header("Authorization"), c.bearer ? "Bearer " + token : token) << c.path;
        EXPECT_EQ(log[0].header("User-Agent"), "PalvenorAgentHost/0.1.0");
        EXPECT_EQ(log[0].header("Accept"), "*/*");
        EXPECT_FALSE(log[0].headers.contains("Content-Type"));
        EXPECT_TRUE(log[0].body.empty());
    }
    // A POST without a body carries no type either.
    w.api.script("POST", "/v1/agent-kickoffs/k%201/claim", {.status = 204});
    ASSERT_TRUE(w.run(pb_request(*w.client, Method::Post, "/v1/agent-kickoffs/" + pb_encode("k 1") + "/claim")));
    auto claim = w.api.log().back();
    EXPECT_FALSE(claim.headers.contains("Content-Type"));
    EXPECT_TRUE(claim.body.empty());
}

TEST(RecordsClient, TransportFailuresHaveTheirPhrases) {
    Wired w;
    // Sends through a separate client with the given base, using pb_send directly with an explicit
    // session. The base is not checked when the client is built, so a malformed one shows up only
    // as a failed send.
    auto send = [&](std::string base, std::string path) {
        PbClient other(std::move(base), build_http_client(kShort).value(), w.source, w.client->copy_session(), kShort);
        return w.run(pb_send(other, Method::Get, std::move(path), other.copy_session(), std::nullopt));
    };
    // A port nobody listens on.
    int free_port;
    {
        httplib::Server probe;
        // The system picks a free port. The end of the block closes the probe, so a connection to
        // that port is refused at once instead of waiting for the limit.
        free_port = probe.bind_to_any_port("127.0.0.1");
    }
    auto refused = send(fmt::format("http://127.0.0.1:{}", free_port), "/api/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(pb_error_text(refused.error()), "could not reach the workspace: error sending request");
    EXPECT_EQ(refused.error().status, 0);
    EXPECT_TRUE(refused.error().data.is_null());

    // No scheme, no host, or a scheme other than HTTP: each fails while the request is being
    // built, before any connection.
    for (std::string base : {"not a url", "workspace.example", "/relative", "ftp://127.0.0.1"}) {
        auto r = send(base, "/api/x");
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().message, "could not reach the workspace: builder error") << base;
    }
    w.api.clear_log();
    // The line break in the token would start a header line of its own. The send must fail as a
    // whole; the empty log shows that not even a part of it went out.
    PbSession bad{"tok\r\nX-Injected: 1", "u"};
    auto injected = w.run(pb_send(*w.client, Method::Get, "/api/x", bad, std::nullopt));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message, "could not reach the workspace: builder error");
    EXPECT_TRUE(w.api.log().empty()) << "nothing is sent";

    // The redirect leads to its own path and is scripted 100 times over, so the server has answers
    // left and the client has to give up by itself.
    w.api.script("GET", "/api/loop", {.status = 302, .headers = {{"Location", "/api/loop"}}}, 100);
    auto loop = w.run(pb_get_path(*w.client, "/api/loop"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "could not reach the workspace: error following redirect");

    // Here the answer has begun and breaks off inside the body, so the phrase is about decoding,
    // not about sending.
    w.api.script("GET", "/api/cut", {.body = R"({"partial":)", .cut = true});
    auto cut = w.run(pb_get_path(*w.client, "/api/cut"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(pb_error_text(cut.error()), "could not reach the workspace: error decoding response body");

    w.api.script("GET", "/api/slow", {.body = "{}", .delay = 1500ms});
    PbLimits quick = kShort;
    // The answer comes after 1500 ms: past this 300 ms limit but well inside the usual 8000 ms, so
    // the shorter limit must be what ends the exchange. Running out of time has the same phrase as
    // a refused connection.
    quick.exchange = 300ms;
    PbClient hurried(w.api.base_url(), build_http_client(quick).value(), w.source, w.client->copy_session(), quick);
    auto slow = w.run(pb_get_path(hurried, "/api/slow"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "could not reach the workspace: error sending request");
}

TEST(RecordsClient, ABodyThatIsNotUtf8IsNotSentAndDeepAnswersAreNotJson) {
    Wired w;
    // The later check for an empty log should cover only the creates, not what connecting left
    // there.
    w.api.clear_log();
    // Bad bytes in a value, in a key and deep in a list, so all parts of a body are covered. The
    // string after \xFF is split because b is a hex digit and would be read as part of the escape.
    // ED A0 80 encodes a surrogate, which UTF-8 does not allow.
    Value const bodies[] = {Value{{"s", "a\xFF" "b"}}, Value{{"k\xC3", 1}}, Value{{"list", {"ok", "\xED\xA0\x80"}}}};
    for (auto const& body : bodies) {
        auto r = w.run(pb_create(*w.client, "c", body));
        ASSERT_FALSE(r);
        EXPECT_EQ(pb_error_text(r.error()), "could not reach the workspace: builder error");
    }
    EXPECT_TRUE(w.api.log().empty()) << "nothing is sent";

    // An answer nested past the reader's limit is text, not JSON, and takes the host down no more.
    std::string const deep = R"({"message":"m","data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    w.api.script("GET", "/api/deep", {.body = deep});
    auto text = w.run(pb_get_path(*w.client, "/api/deep"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Value(deep));
    // The same body with an error status: since it is not read as JSON, its "message" is not found
    // either, and the error falls back to the status line with null data.
    w.api.script("GET", "/api/deep", {.status = 400, .body = deep});
    auto refused = w.run(pb_get_path(*w.client, "/api/deep"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(pb_error_text(refused.error()), "the workspace answered 400 Bad Request (400)");
    EXPECT_TRUE(refused.error().data.is_null());
}

TEST(RecordsClient, ClientsDroppedOnTheLoopLetTheirWorkersEndByThemselves) {
    // Counts this process's threads: Linux lists one entry for each under /proc/self/task.
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    Wired w;
    w.api.require_auth(false);
    w.api.script("GET", "/api/x", {.body = "[]"});
    ASSERT_TRUE(w.run(pb_get_path(*w.client, "/api/x")));  // the server's threads are all there now
    // Taken after a first request, so that threads started by it belong to the baseline and are
    // not mistaken for leftovers.
    auto const before = threads();
    for (int i = 0; i < 20; ++i) {
        // Every round builds its own HTTP client and so its own worker; sharing one would leave
        // nothing to count.
        PbClient once(w.api.base_url(), build_http_client(kShort).value(), w.source, w.client->copy_session(), kShort);
        w.api.script("GET", "/api/x", {.body = "[]"});
        ASSERT_TRUE(w.run(pb_get_path(once, "/api/x")));
    }  // each client, its last answer gone, is dropped here on the loop's thread
    // Dropping a client does not wait for its worker, so the count falls a little later. It is
    // polled for up to 20 s, and the loop ends as soon as the baseline is reached.
    auto const end = std::chrono::steady_clock::now() + 20s;
    while (threads() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_LE(threads(), before) << "every worker ended";
}

TEST(RecordsClient, ALoopTornDownWhileAnswersArriveIsNotWokenAnyMore) {
    Wired w;
    // Each round's loop is torn down once the first of its eight listings is in, while the worker
    // finishes the others: none of them may wake a reader on the loop that is going.
    for (int round = 0; round < 100; ++round) {
        // Declared before the loop, so it outlives it: the coroutines hold it by reference until
        // the loop's destruction takes them along.
        bool answered = false;
        asio::io_context io;
        for (int i = 0; i < 8; ++i) {
            // The lambda itself is handed over, not the result of calling it, so co_spawn keeps
            // its captures alive with the coroutine after this temporary is gone.
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto listed = co_await pb_get_path(*w.client, "/api/collections/ai_chat_messages/records");
                answered = listed.has_value();
            }, asio::detached);
        }
        // run_one_until runs at most one handler per call, so the flag is looked at after each.
        // The loop is left at the first answer with other listings still under way, which is the
        // moment the test is after.
        auto const end = std::chrono::steady_clock::now() + 10s;
        while (!answered && std::chrono::steady_clock::now() < end) io.run_one_until(end);
        ASSERT_TRUE(answered) << "round " << round;
    }
}

TEST(RecordsClient, OversizedAnswerIsRefusedAndClosed) {
    // Set up by hand because Wired connects with kShort, and this client needs a smaller body
    // limit.
    RecordsApi api;
    api.start();
    api.require_auth(false);
    auto source = std::make_shared<TestSource>(api);
    PbLimits small = kShort;
    // 1 << 16 is 65536 bytes, the 64 KiB in the message below. The scripted body of 1 << 17 bytes
    // is twice that.
    small.body_cap = 1 << 16;
    asio::io_context io;
    auto client = run_async(io, pb_connect(api.base_url(), source, small)).value();
    api.script("GET", "/api/huge", {.body = std::string(1 << 17, 'x')});
    auto r = run_async(io, pb_get_path(*client, "/api/huge"));
    ASSERT_FALSE(r);
    // The message names the full URL and the limit and has no status in brackets, although the
    // server did answer: the refusal is the client's own.
    EXPECT_EQ(pb_error_text(r.error()), fmt::format("the answer from {}/api/huge is larger than 64 KiB", api.base_url()));
    // The client goes on working afterwards.
    api.script("GET", "/api/fine", {.body = "[1]"});
    EXPECT_EQ(run_async(io, pb_get_path(*client, "/api/fine"))->dump(), "[1]");
}

TEST(RecordsSession, RenewsAheadOfExpiryAndOnceAfterA401) {
    {  // 600 s ahead: renewed before the send, and the send carries the new token
        Wired w;
        // Source and client must both hold the ageing token. The source counts only its own mints,
        // so this direct one does not show in mints: connect makes one and the renewal the second.
        w.source->kept = PbSession{w.api.mint_token("user-1", 600s), "user-1"};
        w.client->store_session(*w.source->kept);
        std::string const old_token = w.source->kept->token;
        ASSERT_TRUE(w.run(pb_list(*w.client, "c", {}, 1, 1)));
        EXPECT_EQ(w.source->mints, 2);
        auto sent = w.api.log_of("GET", "/api/collections/c").back();
        EXPECT_NE(sent.header("Authorization"), old_token);
        EXPECT_EQ(sent.header("Authorization"), w.client->copy_session().token);
    }
    {  // 601 s and more ahead: no renewal
        Wired w;
        // 700 s leaves room above the 600 s limit, so a slow run does not slip into the renewal
        // window.
        w.source->kept = PbSession{w.api.mint_token("user-1", 700s), "user-1"};
        w.client->store_session(*w.source->kept);
        ASSERT_TRUE(w.run(pb_list(*w.client, "c", {}, 1, 1)));
        EXPECT_EQ(w.source->asks, 1);
    }
    {  // renewal ahead fails: sent with the old token, that send's outcome returned
        Wired w;
        PbSession old{w.api.mint_token("user-1", 100s), "user-1"};
        w.client->store_session(old);
        // Set only after Wired has connected, since the same source had to supply the first
        // session.
        w.source->fail_with = "could not reach the workspace: error sending request";
        ASSERT_TRUE(w.run(pb_list(*w.client, "c", {}, 1, 1)));
        EXPECT_EQ(w.api.log_of("GET", "/api/collections/c").back().header("Authorization"), old.token);
        EXPECT_EQ(w.client->copy_session().token, old.token);
    }
    {  // 401, renewal, 200: two sends; the refused session is handed over as stale
        Wired w;
        PbSession first = w.client->copy_session();
        // The token is far from expiry but no longer accepted, so nothing is renewed in advance
        // and the 401 alone sets off the renewal.
        w.api.revoke(first.token);
        // Record x does not exist. The 404 can therefore only come from the second send, with the
        // new token accepted.
        auto r = w.run(pb_get(*w.client, "c", "x", ""));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 404) << "the second send's answer";
        // Entry 0 is from connecting, entry 1 from the renewal after the 401.
        ASSERT_EQ(w.source->stales.size(), 2u);
        ASSERT_TRUE(w.source->stales[1]);
        EXPECT_EQ(w.source->stales[1]->token, first.token);
        auto sends = w.api.log_of("GET", "/api/collections/c/records/x");
        ASSERT_EQ(sends.size(), 2u);
        EXPECT_EQ(sends[0].header("Authorization"), first.token);
        EXPECT_EQ(sends[1].header("Authorization"), w.client->copy_session().token);
        EXPECT_NE(sends[1].header("Authorization"), first.token);
    }
    {  // two 401s: the second comes back unchanged after exactly one renewal
        Wired w;
        // Two different refusals, so the result shows which one is returned. The second 401 must
        // not start another renewal, or a server that always refuses would keep the request going
        // round.
        w.api.script("GET", "/api/x", {.status = 401, .body = R"({"message":"first"})"});
        w.api.script("GET", "/api/x", {.status = 401, .body = R"({"message":"second","data":{"d":1}})"});
        auto r = w.run(pb_get_path(*w.client, "/api/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(pb_error_text(r.error()), "second (401)");
        EXPECT_EQ(r.error().data, (Value{{"d", 1}}));
        EXPECT_EQ(w.source->asks, 2);
        EXPECT_EQ(w.api.log_of("GET", "/api/x").size(), 2u);
    }
    {  // 401 and a source that says agents_off
        Wired w;
        w.api.script("GET", "/api/x", {.status = 401, .body = R"({"message":"m","data":{"d":1}})"});
        w.source->fail_with = "agents_off";
        auto r = w.run(pb_get_path(*w.client, "/api/x"));
        ASSERT_FALSE(r);
        // The source's message replaces the server's and the server's data is dropped, but the
        // status stays 401, so callers can still see that the session was refused. There is no
        // second send.
        EXPECT_EQ(r.error().message, "agents_off");
        EXPECT_EQ(r.error().status, 401);
        EXPECT_TRUE(r.error().data.is_null());
        EXPECT_EQ(pb_error_text(r.error()), "agents_off (401)");
        EXPECT_EQ(w.api.log_of("GET", "/api/x").size(), 1u);
    }
    {  // after a renewal ahead and a 401, the stale session is the renewed one
        Wired w;
        // With 10 s left the token is renewed before the first send, and the scripted 401 then
        // forces another renewal, so the source is asked three times, connecting included.
        w.client->store_session(PbSession{w.api.mint_token("user-1", 10s), "user-1"});
        w.source->kept = w.client->copy_session();
        w.api.script("GET", "/api/x", {.status = 401});
        w.api.script("GET", "/api/x", {.body = "[]"});
        auto r = w.run(pb_get_path(*w.client, "/api/x"));
        ASSERT_TRUE(r);
        ASSERT_EQ(w.source->stales.size(), 3u);
        // A renewal in advance passes no stale session: the old token was not refused, it was only
        // about to expire.
        EXPECT_FALSE(w.source->stales[1]);
        auto sends = w.api.log_of("GET", "/api/x");
        ASSERT_EQ(sends.size(), 2u);
        // The first send already carried the renewed token, so that is the one reported as stale,
        // not the one the test stored.
        EXPECT_EQ(w.source->stales[2]->token, sends[0].header("Authorization"));
    }
}

TEST(RecordsSession, NoRenewalForOtherRefusalsAndConnectPassesSourceErrors) {
    Wired w;
    // Only a 401 leads to a renewal and a second send. The other refusals are returned as they
    // are, so three requests make three log entries.
    for (int status : {403, 404, 500}) {
        w.api.script("GET", "/api/x", {.status = status, .body = "{}"});
        auto r = w.run(pb_get_path(*w.client, "/api/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, status);
    }
    EXPECT_EQ(w.source->asks, 1);
    EXPECT_EQ(w.api.log_of("GET", "/api/x").size(), 3u);

    // A source of its own that fails from the start: connecting fails with the source's text
    // unchanged.
    auto source = std::make_shared<TestSource>(w.api);
    source->fail_with = "agents_off";
    auto made = w.run(pb_connect(w.api.base_url(), source, kShort));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, "agents_off");
}

TEST(RecordsSession, ConcurrentRequestsShareOneRenewal) {
    Wired w;
    w.client->store_session(PbSession{w.api.mint_token("user-1", 30s), "user-1"});
    w.source->kept = w.client->copy_session();
    // The delay keeps the first renewal open long enough for the second request to ask while it is
    // still under way.
    w.source->mint_delay = 50ms;
    auto both = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        int done = 0;
        // Captures done by reference and lives in the frame of the enclosing coroutine, which must
        // not return before both runs are finished. Here the lambda is called and the result
        // spawned, so nothing else keeps the captures alive.
        auto one = [&]() -> asio::awaitable<void> {
            ListQuery query;  // named: no braced temporaries across a co_await (g++ 12)
            std::string collection = "c";
            auto r = co_await pb_list(*w.client, collection, query, 1, 1);
            EXPECT_TRUE(r);
            ++done;
        };
        asio::co_spawn(ex, one(), asio::detached);
        asio::co_spawn(ex, one(), asio::detached);
        asio::steady_timer t(ex);
        // Waiting on the timer hands the loop back so that the two requests can proceed.
        // Everything runs on the one thread that drives the loop, so the counter needs no lock.
        while (done < 2) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return done;
    };
    EXPECT_EQ(w.run(both()), 2);
    // The client does not serialize renewals: each request renews by itself, in advance (no stale
    // session), and the source answers the later ask with what it got for the first.
    ASSERT_EQ(w.source->stales.size(), 3u) << "connect and one renewal of each request";
    EXPECT_FALSE(w.source->stales[1].has_value());
    EXPECT_FALSE(w.source->stales[2].has_value());
    // One mint for connecting and one shared by both requests, although the source was asked three
    // times.
    EXPECT_EQ(w.source->mints, 2) << "the workspace was asked once for the renewal";
    EXPECT_EQ(w.client->copy_session().token, w.source->kept->token) << "what the renewals stored";
    auto sends = w.api.log_of("GET", "/api/collections/c");
    ASSERT_EQ(sends.size(), 2u);
    // Both requests went out with the same renewed token; two separate mints would show up here as
    // different headers.
    EXPECT_EQ(sends[0].header("Authorization"), sends[1].header("Authorization"));
    EXPECT_EQ(sends[0].header("Authorization"), w.source->kept->token);
}
}  // namespace
