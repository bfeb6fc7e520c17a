// ctest-label: platform
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "fakes/workspace.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using platform::HttpClient;
using platform::HttpError;

namespace PALVENOR_TEST_UNIT {

// Drives HttpClient against FakeWorkspace servers running in the test process. A test registers
// routes, sends requests through a client built with the options under test, and checks both the
// result and the server's own log of what arrived. That log shows what a result cannot, such as a
// header held back or a call that never left. Handlers run while the test waits, so whatever they
// capture by reference has to outlive the server, and their long waits watch a flag that the test
// raises at its end.
void redirect_to(FakeWorkspace& server, std::string const& from, std::string const& to, int status = 302) {
    server.route("GET", from, [to, status](auto const&, auto& res) {
        res.status = status;
        res.set_header("Location", to);
    });
}

void ok(FakeWorkspace& server, std::string const& path, std::string body = "ok") {
    // The handler runs after this function has returned, so it holds its own copy of the body.
    server.route("GET", path, [body](auto const&, auto& res) { res.set_content(body, "text/plain"); });
}


TEST(HttpClient, RedirectsKeepTheSecretWithinItsOrigin) {
    FakeWorkspace a, b;
    redirect_to(a, "/same", "/landing");
    // An absolute address leads to the second server, while "/same" above gives only a path and
    // stays on the first.
    redirect_to(a, "/away", b.address() + "/landing");
    ok(a, "/landing");
    ok(b, "/landing");
    auto client = HttpClient::create({.redirects = platform::Redirects::Follow}).value();
    for (auto const* path : {"/same", "/away"}) {
        auto r = client.send({.url = a.address() + path, .headers = {{"Authorization", "Helper secret"}}});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
    auto same = a.requests("GET", "/landing");
    // Both calls start at a, but only the one through "/same" lands here; the other must show up
    // in b's log.
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].header("Authorization"), "Helper secret");
    auto away = b.requests("GET", "/landing");
    ASSERT_EQ(away.size(), 1u);
    EXPECT_FALSE(away[0].header("Authorization")) << "another port is another origin";
}

TEST(HttpClient, RedirectLimitAndNoFollowing) {
    FakeWorkspace server;
    // The chain runs from /r0 to /r11, one hop per route. Starting at /r1 takes ten hops, exactly
    // the limit; starting at /r0 takes eleven and fails.
    for (int i = 0; i < 11; ++i) redirect_to(server, fmt::format("/r{}", i), fmt::format("/r{}", i + 1));
    ok(server, "/r11");
    auto follow = HttpClient::create({.redirects = platform::Redirects::Follow, .max_redirects = 10}).value();
    auto ten = follow.send({.url = server.address() + "/r1"});
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(ten->body, "ok");
    auto eleven = follow.send({.url = server.address() + "/r0"});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, HttpError::Kind::Other);
    // The error text must not give away the address that was called.
    EXPECT_EQ(eleven.error().text.find("127.0.0.1"), std::string::npos) << eleven.error().text;

    auto none = HttpClient::create({.redirects = platform::Redirects::None}).value();
    auto first = none.send({.url = server.address() + "/r0"});
    ASSERT_TRUE(first);
    // Without following, the redirect is an ordinary successful answer, and its Location is left
    // for the caller to read.
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->header("location"), "/r1");
}

TEST(HttpClient, BodyCapsAndStreaming) {
    FakeWorkspace server;
    ok(server, "/ten", "0123456789");
    server.route("GET", "/chunked", [](auto const&, auto& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            sink.write("01234", 5);
            sink.write("56789", 5);
            sink.done();
            return true;
        });
    });
    auto client = HttpClient::create().value();
    struct Case { char const* path; std::size_t cap; bool truncated; char const* body; };
    // The cap is inclusive: ten bytes under a cap of 10 arrive whole. With a cap of 7, the chunked
    // body gives "01234" and then the first two bytes of "56789".
    Case const cases[] = {
        {"/ten", 10, false, "0123456789"},
        {"/ten", 9, true, ""},            // declared too long: nothing read
        {"/chunked", 10, false, "0123456789"},
        {"/chunked", 7, true, "0123456"},  // no declared length: stops past the cap
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.cap));
        auto r = client.send({.url = server.address() + c.path, .max_body = c.cap});
        // Going past the cap is no error: the call succeeds and sets truncated.
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->truncated, c.truncated);
        EXPECT_EQ(r->body, c.body);
    }
    std::string streamed;
    auto r = client.send({.url = server.address() + "/chunked", .on_body = [&](std::string_view chunk) {
                              streamed += chunk;
                              // Returning false ends the transfer. After "01234" the size is 5, so
                              // 5 < 5 is false and the second chunk is never taken.
                              return streamed.size() < 5;
                          }});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(streamed, "01234");
    // Bytes handed to the callback are not gathered in the body as well.
    EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, TimeLimitsByPhase) {
    std::atomic<bool> stop{false};   // outlives the server, whose handlers may still be reading it
    FakeWorkspace server;
    server.route("GET", "/silent", [&](auto const&, auto& res) {
        // At most 200 waits of 20 ms, about 4 s, which is longer than any limit tested below.
        for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(20ms);
        res.set_content("late", "text/plain");
    });
    server.route("GET", "/stall", [&](auto const&, auto& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            // One byte gets the head and the start of the body out, so the limit that then runs
            // out is one that applies after the head.
            sink.write("a", 1);
            for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(20ms);
            sink.done();
            return true;
        });
    });
    struct Case { char const* path; platform::HttpClientOptions options; bool after_head; };
    // The stalling cases allow 3000 ms for the head, above the 2500 ms bound checked below, so
    // only the 300 ms idle or body limit can end them in time.
    Case const cases[] = {
        {"/silent", {.head_timeout = 300ms}, false},
        {"/stall", {.head_timeout = 3000ms, .idle_timeout = 300ms}, true},
        {"/stall", {.head_timeout = 3000ms, .body_timeout = 300ms}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto client = HttpClient::create(c.options).value();
        auto const start = std::chrono::steady_clock::now();
        auto r = client.send({.url = server.address() + c.path});
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
        EXPECT_EQ(r.error().after_head, c.after_head);
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 2500ms);
    }
    // Handlers may still be waiting; the flag lets them finish so that the server need not sit out
    // their full 4 s.
    stop = true;

    std::string closed;
    {
        FakeWorkspace gone;
        // The address outlives its server, so the call below goes to a port where nothing listens
        // any more.
        closed = gone.address();
    }
    auto refused = HttpClient::create().value().send({.url = closed + "/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);
    EXPECT_EQ(refused.error().text.find(closed.substr(7)), std::string::npos) << refused.error().text;
}

// A raised stop ends the call waiting for its answer at once, fails every later call that carries it
// before it reaches the server, and ends a sleep; a call without it is not touched.
TEST(HttpClient, AStopEndsTheCallsThatCarryIt) {
    std::atomic<bool> done{false};   // outlives the server, whose handlers may still be reading it
    FakeWorkspace server;
    std::atomic<int> arrived{0};
    server.route("GET", "/held", [&](auto const&, auto& res) {
        ++arrived;
        for (int i = 0; i < 1500 && !done; ++i) std::this_thread::sleep_for(20ms);
        res.set_content("late", "text/plain");
    });
    ok(server, "/now");
    auto client = HttpClient::create().value();
    platform::HttpStop stop;
    // False means the full time passed without a stop; a raised stop gives true, as checked
    // further down.
    EXPECT_FALSE(stop.sleep_for(20ms));

    // Waits until the handler has been entered, so the stop hits a call in flight and not one that
    // has yet to start.
    std::thread raising([&] {
        while (arrived == 0) std::this_thread::sleep_for(5ms);
        stop.raise();
    });
    auto const start = std::chrono::steady_clock::now();
    auto held = client.send({.url = server.address() + "/held", .stop = &stop});
    auto const took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the whole process.
    raising.join();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, HttpError::Kind::Stopped);
    EXPECT_LT(took, 10s) << "the server holds the answer 30 s";

    auto later = client.send({.url = server.address() + "/now", .stop = &stop});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, HttpError::Kind::Stopped);
    EXPECT_TRUE(server.requests("GET", "/now").empty());
    // The hour is never slept, because the stop is already raised and the copy shares that state.
    EXPECT_TRUE(platform::HttpStop(stop).sleep_for(1h)) << "a copy is the same stop";
    // The same client still works: the stop belongs to the calls that carry it, not to the client.
    auto plain = client.send({.url = server.address() + "/now"});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->body, "ok");
    done = true;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
    FakeWorkspace server;
    server.route("POST", "/in", [](auto const&, auto& res) { res.status = 204; });
    server.route("PUT", "/in", [](auto const&, auto& res) { res.status = 204; });
    auto client = HttpClient::create({.user_agent = "Agent/1"}).value();
    // Some HTTP clients announce larger bodies with an Expect header and wait for the server's
    // go-ahead; this size gives that a chance to show in the check below.
    std::string const big(5000, 'b');
    ASSERT_TRUE(client.send({.method = "POST", .url = server.address() + "/in", .headers = {{"X-One", "1"}}, .body = big}));
    ASSERT_TRUE(client.send({.method = "PUT", .url = server.address() + "/in"}));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, big);
    EXPECT_EQ(log[0].header("X-One"), "1");
    EXPECT_EQ(log[0].header("User-Agent"), "Agent/1");
    EXPECT_FALSE(log[0].header("Content-Type"));
    EXPECT_FALSE(log[0].header("Expect"));
    // A PUT without a body still declares its length, as zero.
    EXPECT_EQ(log[1].header("Content-Length"), "0");
    // The line break would end this header and begin a second one, so the call has to fail.
    auto bad = client.send({.url = server.address() + "/in", .headers = {{"X-Bad", "a\r\nInjected: yes"}}});
    ASSERT_FALSE(bad);
}
}  // namespace
