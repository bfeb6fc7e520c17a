// ctest-label: supervisor
#include "helper/src/agents/session_source.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include "test_support/run_async.h"
#include "test_support/serving.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

using agent::PbSession;
using Outcome = std::expected<PbSession, Error>;

// Tests how a session source gets, keeps and renews the session a helper uses at its workspace. A
// small HTTP server on the loopback address answers from a script and counts the requests, so a
// test can tell an answer from memory from one that was fetched. The clock is pinned to this value
// and tokens are built with expiry times relative to it, which makes renewal independent of real
// time. Calls go through a coroutine that is run to its end, mostly one at a time and once as an
// overlapping pair.
constexpr std::uint64_t kNow = 1'700'000'000;

// Builds a token in three parts of which just the middle one varies. The tag keeps two tokens with
// the same expiry apart, and the signature is a fixed word, so these tokens suit code that reads
// the expiry without checking the signature.
std::string jwt(std::uint64_t exp, std::string_view tag) {
    std::string const payload = fmt::format(R"({{"exp":{},"tag":"{}"}})", exp, tag);
    std::string b64(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<unsigned char const*>(payload.data()), payload.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The length sodium gives includes the closing zero byte, so the string is cut back to its
    // text. Otherwise a zero byte would end up inside the token.
    b64.resize(std::strlen(b64.c_str()));
    return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".sig";
}

// The session endpoint of a workspace: answers from a script, records what it was sent.
class SessionServer {
public:
    SessionServer() {
        m_server.Post("/v1/helpers/self/session", [this](httplib::Request const& req, httplib::Response& res) {
            // The handler runs on a thread of the server while the test changes the script, so the
            // lock keeps status and answer together. The request count is atomic because the tests
            // read it without the lock.
            std::lock_guard lock(m_mutex);
            ++requests;
            authorization = req.get_header_value("Authorization");
            body = req.body;
            res.status = status;
            res.set_content(answer, "application/json");
        });
        m_port = m_serving.start(m_server);
    }
    ~SessionServer() { m_serving.stop(); }  // before the members its answers use go
    std::string address() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    void script(int s, std::string a) {
        std::lock_guard lock(m_mutex);
        status = s;
        answer = std::move(a);
    }
    // The answer has both fields a session needs, the token and the user.
    void mint(std::string token) { script(200, fmt::format(R"({{"token":"{}","user":"u1"}})", token)); }

    std::atomic<int> requests{0};
    std::string authorization, body;

private:
    std::mutex m_mutex;
    int status = 200;
    std::string answer;
    httplib::Server m_server;
    test::ServingThread m_serving;
    int m_port = 0;
};

// Time stands still at kNow, so whether a token is due for renewal depends on its expiry alone.
// The 5 s limit keeps a stuck request from holding up the test.
SessionSourceLimits fixed_clock() {
    SessionSourceLimits limits;
    limits.now = [] { return kNow; };
    limits.request = std::chrono::seconds(5);
    return limits;
}

// A stale token plays the part of a session that was refused elsewhere and is handed back to get a
// better one. Without it the source may answer with what it has kept.
Outcome ask(HelperSessionSource& source, std::optional<std::string> stale = std::nullopt) {
    std::optional<PbSession> refused;
    if (stale) refused = PbSession{*stale, "u1"};
    return test::run_async(source.session(std::move(refused)));
}

TEST(HelperSessionSource, FetchesOnceAndSendsOnlyTheSecret) {
    SessionServer ws;
    auto const t1 = jwt(kNow + 3600, "one");
    ws.mint(t1);
    // The extra slashes must not reach the request path, since the server has a handler for the
    // exact path alone.
    auto source = new_session_source(ws.address() + "//", "pvh_secret", fixed_clock());
    auto first = ask(*source, "anything");  // the first call of a new source always asks
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->token, t1);
    EXPECT_EQ(first->user, "u1");
    EXPECT_EQ(ws.authorization, "Helper pvh_secret");
    EXPECT_EQ(ws.body, "");
    EXPECT_EQ(ask(*source)->token, t1);
    EXPECT_EQ(ask(*source, "an older token")->token, t1) << "a refusal of another token is answered from memory";
    // Three asks made one request: the first fetched, the plain second ask was answered from
    // memory, and so was the third, whose refused token was not the kept one.
    EXPECT_EQ(ws.requests, 1);
}

TEST(HelperSessionSource, TwoRefusalsOfOneTokenMakeOneRequest) {
    SessionServer ws;
    auto const t1 = jwt(kNow + 3600, "one"), t2 = jwt(kNow + 3600, "two");
    ws.mint(t1);
    auto source = new_session_source(ws.address(), "s", fixed_clock());
    ASSERT_TRUE(ask(*source));
    ws.mint(t2);
    asio::io_context io;
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 2; ++i) {
        std::optional<PbSession> refused = PbSession{t1, "u1"};
        // Both coroutines are queued before the context runs, so the two refusals of the same
        // token overlap.
        asio::co_spawn(io, source->session(std::move(refused)), [&](std::exception_ptr, Outcome o) { outcomes.push_back(o); });
    }
    // A call that hangs ends here after 20 s and then shows up as a missing outcome.
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(outcomes.size(), 2u);
    for (auto const& o : outcomes) {
        ASSERT_TRUE(o);
        EXPECT_EQ(o->token, t2);
    }
    // One request for the first token and one for both refusals together.
    EXPECT_EQ(ws.requests, 2);
}

TEST(HelperSessionSource, RenewsWithin600Seconds) {
    struct Case {
        std::string token;
        int requests;  // after a second ask without a refused token
    };
    // A token with 601 s left is kept, one with 600 s or less is fetched again on the next plain
    // ask. A token whose expiry cannot be read is kept too, so it does not cause a request on each
    // ask.
    Case const cases[] = {{jwt(kNow + 601, "a"), 1}, {jwt(kNow + 600, "b"), 2}, {jwt(kNow - 5, "c"), 2}, {"not-a-jwt", 1}};
    for (auto const& c : cases) {
        SessionServer ws;
        ws.mint(c.token);
        auto source = new_session_source(ws.address(), "s", fixed_clock());
        ASSERT_TRUE(ask(*source));
        ASSERT_TRUE(ask(*source));
        EXPECT_EQ(ws.requests, c.requests) << c.token;
    }
}

TEST(HelperSessionSource, FailuresKeepTheLastSession) {
    SessionServer ws;
    auto const t1 = jwt(kNow + 3600, "one");
    struct Case {
        int status;
        char const* answer;
        char const* error;
    };
    // The code agents_off is passed on bare, so that a caller can recognise it. Other failures
    // give the status and, where the detail is text or has a text message, that text trimmed. A
    // 200 counts as a session only if token and user are both strings.
    Case const cases[] = {
        {403, R"({"detail":{"code":"agents_off","message":"off"}})", "agents_off"},
        {403, R"({"detail":{"code":"other","message":"nope"}})", "the workspace gave no session (403 Forbidden) nope"},
        {500, "<html>oops</html>", "the workspace gave no session (500 Internal Server Error)"},
        {500, "", "the workspace gave no session (500 Internal Server Error)"},
        {429, R"({"detail":"slow down \n"})", "the workspace gave no session (429 Too Many Requests) slow down"},
        {401, R"({"detail":{"message":7}})", "the workspace gave no session (401 Unauthorized)"},
        {599, "{}", "the workspace gave no session (599 <unknown status code>)"},
        {200, R"({"token":"t"})", "the workspace answered without a session"},
        {200, R"({"token":"t","user":5})", "the workspace answered without a session"},
        {200, "not json", "the workspace answered without a session"},
    };
    ws.mint(t1);
    auto source = new_session_source(ws.address(), "s", fixed_clock());
    ASSERT_TRUE(ask(*source));
    for (auto const& c : cases) {
        ws.script(c.status, c.answer);
        // Handing back the kept token forces a request, so the scripted failure is really met. The
        // plain ask that follows is answered from memory, as the first token still has 3600 s
        // left.
        auto refused = ask(*source, t1);
        ASSERT_FALSE(refused) << c.answer;
        EXPECT_EQ(refused.error().text, c.error);
        EXPECT_EQ(ask(*source)->token, t1) << "the kept session stays after a failure";
    }

    auto unreachable = new_session_source("http://127.0.0.1:1", "s", fixed_clock());
    auto none = ask(*unreachable);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text.starts_with("could not reach the workspace: ")) << none.error().text;
    EXPECT_EQ(none.error().text.find("s\""), std::string::npos);
}

}  // namespace
}  // namespace palvenor::helper
