// ctest-label: link
#include "helper/src/actions/relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "fakes/workspace.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// A loopback server with the answers the relay cases need.
struct Peer {
    // Must be declared before `host`, whose initialiser asks it for the port; members are
    // initialised in order of declaration.
    FakeWorkspace server;
    // Read by the slow handlers between their 20 ms naps, so that ending a test does not have to
    // wait out their full 1.6 s.
    std::atomic<bool> stop{false};
    std::string host = fmt::format("127.0.0.1:{}", server.port());
    std::string url(std::string const& path) const { return server.address() + path; }

    Peer() {
        for (auto const* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
            server.route(method, "/echo", [](auto const& req, auto& res) { res.set_content(req.body, "text/plain"); });
        // The target is a real route, so a redirect that was followed would show up in the
        // server's log as a GET of /echo.
        server.route("GET", "/moved", [](auto const&, auto& res) {
            res.status = 301;
            res.set_header("Location", "/echo");
        });
        // This route declares its length up front, whereas /streamed sends chunks without one. The
        // pair makes the relay apply its size cap both to a declared length and to bytes counted
        // as they arrive.
        server.route("GET", "/sized", [](auto const& req, auto& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'z'), "application/octet-stream");
        });
        server.route("GET", "/streamed", [](auto const& req, auto& res) {
            auto const n = std::stoul(req.get_param_value("n"));
            res.set_chunked_content_provider("application/octet-stream", [n](std::size_t, httplib::DataSink& sink) {
                std::string const all(n, 'z');
                sink.write(all.data(), all.size());
                sink.done();
                return true;
            });
        });
        // The declared 2,000,000 bytes exceed the relay's largest cap of 1,048,576. Returning the
        // result of write ends the transfer once the relay has hung up.
        server.route("GET", "/huge", [](auto const&, auto& res) {
            res.set_content_provider(2'000'000, "application/octet-stream",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         std::string const part(65536, 'h');
                                         return sink.write(part.data(), part.size());
                                     });
        });
        server.route("GET", "/cookies", [](auto const&, auto& res) {
            res.set_header("Set-Cookie", "a=1");
            res.set_header("Set-Cookie", "b=2");
            res.set_header("X-High", "caf\xc3\xa9");
            res.set_content("", "text/plain");
        });
        // Each header takes 5 bytes of name and 1000 of value, 40,200 bytes for the forty, which
        // is more than the relay passes on.
        server.route("GET", "/many", [](auto const&, auto& res) {
            for (int i = 0; i < 40; ++i) res.set_header(fmt::format("x-h{:02}", i).c_str(), std::string(1000, 'v'));
            res.set_content("", "text/plain");
        });
        // Sends nothing for up to 80 naps of 20 ms, 1.6 s, which is longer than the 1000 ms the
        // timeout case allows.
        server.route("GET", "/silent", [this](auto const&, auto& res) {
            for (int i = 0; i < 80 && !stop; ++i) std::this_thread::sleep_for(20ms);
            res.set_content("late", "text/plain");
        });
        // Sends one byte before going quiet, so the failure falls after the answer has begun and
        // gets a different text from that of /silent.
        server.route("GET", "/stall", [this](auto const&, auto& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("a", 1);
                for (int i = 0; i < 80 && !stop; ++i) std::this_thread::sleep_for(20ms);
                sink.done();
                return true;
            });
        });
    }
    ~Peer() { stop = true; }
};

// A server that takes one request whole as it came over the wire (head and the body its
// Content-Length declares), whatever the method, and answers `answer`.
class RawServer {
public:
    // Binding to port 0 lets the system pick a free port, and getsockname then reads it back. The
    // socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit RawServer(std::string answer) : m_answer(std::move(answer)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Joins before closing, because serve() still uses the listener. If no client ever connects,
    // the join lasts until the 10 s wait in serve() runs out.
    ~RawServer() {
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // The request as received; waits for the server to finish with it.
    std::string request() {
        // The join is what makes reading m_request sound, since the thread writes it without a
        // lock. The joinable check lets the destructor, or a second call, come after this one.
        if (m_thread.joinable()) m_thread.join();
        return m_request;
    }

private:
    // Limits every wait to 10 s, so a client that stalls ends the exchange instead of hanging the
    // test. A timeout and a poll error both give false.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1;
    }
    void serve() {
        if (!wait_readable(m_listener)) return;
        int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // npos stands for "length not known yet" and keeps the loop reading until the blank line
        // after the head has arrived.
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        while (m_request.size() < wanted && wait_readable(fd)) {
            auto const n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            m_request.append(buffer, static_cast<std::size_t>(n));
            // Searches the whole text gathered so far, because the head, or even its closing blank
            // line, may be split over several reads.
            auto const head_end = m_request.find("\r\n\r\n");
            if (head_end == std::string::npos || wanted != std::string::npos) continue;
            std::size_t body = 0;
            // The 18 is the length of the searched text, line break included; stoul then stops at
            // the next carriage return. The test against head_end ignores a match inside the body.
            // For a 5-byte body, wanted becomes head_end + 4 + 5, the 4 being the blank line's
            // bytes.
            auto const at = m_request.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < head_end) body = std::stoul(m_request.substr(at + 18));
            wanted = head_end + 4 + body;
        }
        (void)!::write(fd, m_answer.data(), m_answer.size());
        ::close(fd);
    }

    std::string m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

// A separate encoder, so that expected values do not come from the code under test. "hello" splits
// into "hel", giving aGVs, and the two bytes "lo", giving bG8 and one "=". The casts to unsigned
// char keep bytes above 0x7f from turning negative and spilling into the higher bits.
std::string b64(std::string_view s) {
    static char const* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    // One or two bytes may remain after the whole groups. One byte fills two characters and two
    // bytes fill three, with zero bits making up the last; "=" pads the group to four.
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        for (int k = 18; k >= 6; k -= 6) out += alphabet[(v >> k) & 63];
        out += "=";
    }
    return out;
}


TEST(Relay, RefusedBeforeAnyConnection) {
    Peer peer;
    std::string const u = peer.url("/echo");
    struct Case { Value inputs; std::string error; };
    // The `host` input is compared with the name alone, so adding the right port is still a
    // mismatch. The body must be strict base64: "aGk" lacks its padding, "aG k=" holds a space,
    // "a=Gk" pads in the middle, and "aGl=" leaves non-zero bits over where "aGk=" is the one
    // spelling of "hi". The address echoed in an error has its user and password taken out.
    Case const cases[] = {
        {nullptr, "The call named no address."},
        {Value::array({1}), "The call named no address."},
        {Value{{"url", 5}}, "The call named no address."},
        {Value{{"url", " \t "}}, "The call named no address."},
        {Value{{"url", "ftp://example.com/x"}}, "ftp://example.com/x is not an http or https address."},
        {Value{{"url", "example.com"}}, "example.com is not an http or https address."},
        {Value{{"url", "ftp://bob:pw@example.com/"}}, "ftp://example.com/ is not an http or https address."},
        {Value{{"url", u}, {"host", "127.0.0.2"}},
         "This call says 127.0.0.2 and would connect to 127.0.0.1, so it was not made."},
        {Value{{"url", u}, {"host", peer.host}},
         fmt::format("This call says {} and would connect to 127.0.0.1, so it was not made.", peer.host)},
        {Value{{"url", u}, {"method", "options"}}, "OPTIONS is not a method this computer relays."},
        {Value{{"url", u}, {"method", ""}}, " is not a method this computer relays."},
        {Value{{"url", u}, {"body_b64", "aGk"}}, "The call's body did not arrive readable."},
        {Value{{"url", u}, {"body_b64", "aG k="}}, "The call's body did not arrive readable."},
        {Value{{"url", u}, {"body_b64", "aGl="}}, "The call's body did not arrive readable."},
        {Value{{"url", u}, {"body_b64", "a=Gk"}}, "The call's body did not arrive readable."},
        {Value{{"url", u}, {"headers", {{"Bad Name", "x"}}}}, "Bad Name is not a header name."},
        {Value{{"url", u}, {"headers", {{"X-A", "a\nb"}}}}, "The value of X-A is not one a header carries."},
        {Value{{"url", u}, {"headers", {{"X-A", "a\x7f"}}}}, "The value of X-A is not one a header carries."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.inputs.dump());
        auto r = helper::relay_call(c.inputs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
    // Most of the cases point at this live server, so its empty log shows that they were turned
    // down before a request went out.
    EXPECT_TRUE(peer.server.requests().empty());

    auto bad_host = helper::relay_call(Value{{"url", "http://exa mple.com/"}});
    // Just the start of the text is compared, which leaves the wording of the reason after the
    // colon open.
    ASSERT_FALSE(bad_host);
    EXPECT_TRUE(bad_host.error().text.starts_with("http://exa mple.com/ is not an address: ")) << bad_host.error().text;
}

TEST(Relay, LimitsFromTheInputs) {
    struct Case { Value inputs; std::size_t max_bytes; long timeout_ms; };
    // Whole numbers out of range are clamped: 0 becomes 1 byte, 10 becomes 1000 ms, 5,000,000
    // becomes 1,048,576 and 999,999 becomes 120,000. Negative, fractional and text values fall
    // back to the defaults instead. That goes by type as well as value: 1500.0 is a floating
    // number, so it gives 30,000 and not 1500.
    Case const cases[] = {
        {Value::object(), 1048576, 30000},
        {Value{{"max_bytes", 0}, {"timeout_ms", 10}}, 1, 1000},
        {Value{{"max_bytes", 5000000}, {"timeout_ms", 999999}}, 1048576, 120000},
        {Value{{"max_bytes", -1}, {"timeout_ms", -5}}, 1048576, 30000},
        {Value{{"max_bytes", 1.5}, {"timeout_ms", 1500.0}}, 1048576, 30000},
        {Value{{"max_bytes", "1024"}, {"timeout_ms", "2000"}}, 1048576, 30000},
        {Value{{"max_bytes", 2048}, {"timeout_ms", 5000}}, 2048, 5000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.inputs.dump());
        auto s = helper::relay_settings(c.inputs);
        EXPECT_EQ(s.max_bytes, c.max_bytes);
        EXPECT_EQ(s.timeout.count(), c.timeout_ms);
    }
}

TEST(Relay, MethodsBodiesAndOutgoingHeaders) {
    Peer peer;
    struct Case { char const* method; char const* sent; bool body; };
    Case const cases[] = {
        {" post ", "POST", true}, {"put", "PUT", true}, {"PATCH", "PATCH", true},
        {"delete", "DELETE", true}, {"GET", "GET", true}, {"head", "HEAD", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        // The spaces around the address, and around " post " in the table, check that both inputs
        // are trimmed; the method is also put in upper case.
        auto r = helper::relay_call(Value{{"url", "  " + peer.url("/echo") + " "}, {"method", c.method},
                                          {"body_b64", c.body ? b64("hello body") : ""}});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ((*r)["status"], 200);
        auto const log = peer.server.requests();
        // HEAD is left out of the log checks here; what it sends is checked byte for byte against
        // RawServer further down.
        if (std::string(c.sent) != "HEAD") {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().method, c.sent);
            EXPECT_EQ(log.back().header("Content-Length"), "10");
            // The caller named no type for the body, so none may be made up on its behalf.
            EXPECT_FALSE(log.back().header("Content-Type"));
            if (std::string(c.sent) != "GET") {  // the test server reads no body of a GET
                EXPECT_EQ(log.back().body, "hello body");
                EXPECT_EQ((*r)["body_b64"], b64("hello body"));
            }
        } else {
            EXPECT_EQ((*r)["body_b64"], "");
        }
        // A User-Agent the caller did not ask for must not be added. The check for an empty log
        // comes first because back() needs at least one entry.
        EXPECT_FALSE(log.empty() ? false : bool(log.back().header("User-Agent")));
    }

    // One call carries many header rules. The caller's Host and Connection are not passed on,
    // values that are not strings are sent as their JSON text, and of two names differing only in
    // case the later wins. Tabs and bytes above 0x7f go through unchanged. The upper-case scheme
    // must be accepted too.
    auto r = helper::relay_call(Value{
        {"url", "HTTP://" + peer.host + "/echo"},
        {"headers", {{"Host", "evil.example"}, {"Connection", "close"}, {"X-A", 1}, {"X-N", 5}, {"X-T", true},
                     {"X-O", {{"k", "v"}}}, {"Accept", "a"}, {"accept", "b"}, {"X-Raw", "caf\xc3\xa9\tok"}}}});
    ASSERT_TRUE(r) << r.error().text;
    auto const sent = peer.server.requests().back();
    EXPECT_EQ(sent.header("Host"), peer.host);
    EXPECT_EQ(sent.header("X-A"), "1");
    EXPECT_EQ(sent.header("X-N"), "5");
    EXPECT_EQ(sent.header("X-T"), "true");
    EXPECT_EQ(sent.header("X-O"), R"({"k":"v"})");
    EXPECT_EQ(sent.header("Accept"), "b");
    EXPECT_EQ(sent.header("X-Raw"), "caf\xc3\xa9\tok");
    EXPECT_FALSE(sent.header("Connection") && *sent.header("Connection") == "close");
    // Counts both spellings by hand, since a lookup by name yields one value and would not reveal
    // a second header.
    std::size_t accepts = 0;
    for (auto const& [name, value] : sent.headers) accepts += (name == "Accept" || name == "accept");
    EXPECT_EQ(accepts, 1u);
    // Without this header the server is not invited to compress, in keeping with handing the body
    // on as received.
    EXPECT_FALSE(sent.header("Accept-Encoding"));

    auto plain = helper::relay_call(Value{{"url", peer.url("/echo")}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(peer.server.requests().back().header("Accept"), "*/*");
}

TEST(Relay, AnswersAsReceived) {
    Peer peer;
    auto moved = helper::relay_call(Value{{"url", peer.url("/moved")}});
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ((*moved)["status"], 301);
    EXPECT_EQ((*moved)["headers"]["location"], "/echo");
    // An empty log for /echo shows that the redirect was reported to the caller and not followed.
    EXPECT_EQ(peer.server.requests("GET", "/echo").size(), 0u);

    auto missing = helper::relay_call(Value{{"url", peer.url("/nothing-here")}});
    // An HTTP error status is still an answer, so the call succeeds and carries the 404. Errors
    // are kept for exchanges that did not complete.
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["status"], 404);

    auto cookies = helper::relay_call(Value{{"url", peer.url("/cookies")}});
    ASSERT_TRUE(cookies);
    // Of a repeated header the last value is kept. X-High is left out because its value holds
    // bytes beyond ASCII, although such bytes are allowed in the outgoing direction.
    EXPECT_EQ((*cookies)["headers"]["set-cookie"], "b=2");
    EXPECT_FALSE((*cookies)["headers"].contains("x-high"));
    Value const& headers = (*cookies)["headers"];
    std::string previous;
    for (auto const& [name, value] : headers.items()) {
        // Strictly less, so the names must be both sorted and free of duplicates.
        EXPECT_LT(previous, name);
        previous = name;
    }
    EXPECT_EQ(Value(*cookies).begin().key(), "status");

    auto many = helper::relay_call(Value{{"url", peer.url("/many")}});
    ASSERT_TRUE(many);
    // At 1005 bytes a header, at most 32 of the 40 fit into 32,768 bytes (32,160; one more makes
    // 33,165). The first must therefore survive and the last must not.
    EXPECT_TRUE((*many)["headers"].contains("x-h00"));
    EXPECT_FALSE((*many)["headers"].contains("x-h39"));
    std::size_t total = 0;
    for (auto const& [name, value] : (*many)["headers"].items()) total += name.size() + value.get<std::string>().size();
    EXPECT_LE(total, 32768u);
}

TEST(Relay, BodySizeLimits) {
    Peer peer;
    struct Case { std::string path; Value max; bool truncated; std::size_t size; };
    // The cap is inclusive: 100 bytes pass a cap of 100 and 101 do not. A body over the cap comes
    // back empty and marked truncated, not cut to length. A cap of 0 is raised to 1, so a single
    // byte still passes. A null `max` leaves the input out, and the default then applies.
    Case const cases[] = {
        {"/huge", nullptr, true, 0},
        {"/sized?n=100", 100, false, 100},
        {"/sized?n=101", 100, true, 0},
        {"/streamed?n=100", 100, false, 100},
        {"/streamed?n=101", 100, true, 0},
        {"/sized?n=1", 0, false, 1},
        {"/sized?n=0", nullptr, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Value inputs{{"url", peer.url(c.path)}};
        if (!c.max.is_null()) inputs["max_bytes"] = c.max;
        auto r = helper::relay_call(inputs);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ((*r)["truncated"], c.truncated);
        EXPECT_EQ((*r)["body_b64"], b64(std::string(c.size, 'z')));
    }
}

TEST(Relay, FailureTextsNameOnlyHostAndPort) {
    Peer peer;
    std::string closed;
    {
        // Takes a port from a live server and then destroys it at the end of the block, so that
        // nothing should be listening there when the relay connects.
        FakeWorkspace gone;
        closed = fmt::format("127.0.0.1:{}", gone.port());
    }
    auto refused = helper::relay_call(Value{{"url", "http://" + closed + "/a/b?c"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, closed + " refused the connection from this computer.");

    // Names under .invalid are reserved and do not resolve. The failure gets the same text as a
    // refused connection, and no port is shown because the address gave none.
    auto unresolved = helper::relay_call(Value{{"url", "http://no-such-host.invalid/x"}});
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().text, "no-such-host.invalid refused the connection from this computer.");

    auto const start = std::chrono::steady_clock::now();
    auto silent = helper::relay_call(
        Value{{"url", fmt::format("http://bob:hunter2@{}/silent?x=1", peer.host)}, {"timeout_ms", 1000}});
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text, peer.host + " did not answer in time from this computer.");
    // The lower bound rules out an error that came at once for some other reason; the upper one
    // shows that the 1000 ms from the inputs was used and not the 30 s default.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    auto const asked = peer.server.requests("GET", "/silent");
    // Exactly one request: a call that timed out must not be sent again. The user and password
    // from the address arrive as a Basic header while the error text names just host and port.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Basic " + b64("bob:hunter2"));

    auto stalled =
        helper::relay_call(Value{{"url", fmt::format("http://bob:hunter2@{}/stall", peer.host)}, {"timeout_ms", 1000}});
    ASSERT_FALSE(stalled);
    // Once an answer has begun, the text names the address with its path but without user and
    // password. The reason after the colon is left open.
    EXPECT_TRUE(stalled.error().text.starts_with(fmt::format("The answer from http://{}/stall stopped part way: ", peer.host)))
        << stalled.error().text;
    EXPECT_EQ(stalled.error().text.find("hunter2"), std::string::npos);

    auto own_auth = helper::relay_call(
        Value{{"url", fmt::format("http://bob:hunter2@{}/echo", peer.host)}, {"headers", {{"Authorization", "Bearer t"}}}});
    ASSERT_TRUE(own_auth);
    // An Authorization header given by the caller takes precedence over the user and password in
    // the address.
    EXPECT_EQ(peer.server.requests().back().header("Authorization"), "Bearer t");
}

TEST(Relay, UserInformationLeftOut) {
    struct Case { char const* url; char const* shown; };
    // User information ends at the last @ before the path, so "a@b@host:1/x@y" loses "a@b@" and
    // keeps the @ in its path. An @ in the query does not count, and text without a scheme is
    // returned unchanged.
    Case const cases[] = {
        {"http://u:p@host/x", "http://host/x"},
        {"http://a@b@host:1/x@y", "http://host:1/x@y"},
        {"http://host/p?q=a@b", "http://host/p?q=a@b"},
        {"http://u@host", "http://host"},
        {"no scheme@here", "no scheme@here"},
    };
    for (auto const& c : cases) EXPECT_EQ(helper::without_userinfo(c.url), c.shown) << c.url;
}

TEST(Relay, HeadCarriesTheBodyItIsGiven) {
    // The answer declares a length, as answers to HEAD do, and sends no body.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 42\r\nX-Seen: yes\r\n\r\n");
    // The answer announces 42 bytes that never come. The relay must know that an answer to HEAD
    // has no body, or it would wait for them and report a failure instead of status 200.
    auto r = helper::relay_call(Value{{"url", fmt::format("http://127.0.0.1:{}/h", server.port())},
                                      {"method", "head"},
                                      {"body_b64", "aGVsbG8="},
                                      {"timeout_ms", 5000}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["headers"]["x-seen"], "yes");
    EXPECT_EQ((*r)["body_b64"], "");
    EXPECT_EQ((*r)["truncated"], false);
    // request() joins the server thread, so the text compared below is complete.
    auto const request = server.request();
    EXPECT_TRUE(request.starts_with("HEAD /h HTTP/1.1\r\n")) << request;
    // "aGVsbG8=" decodes to the 5 bytes of "hello". The body has to go out with its length without
    // turning the method into something other than HEAD.
    EXPECT_NE(request.find("\r\nContent-Length: 5\r\n"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\nhello")) << request;
}

TEST(Relay, AWholeExchangeHasALimitHoweverSteadyTheTrickle) {
    std::atomic<bool> stop{false};  // outlives the peer, whose handler reads it until the peer stops
    Peer peer;
    // One byte every 100 ms: each wait is well within the call's own limit.
    peer.server.route("GET", "/trickle", [&](auto const&, auto& res) {
        res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
            // Left alone this would trickle for 30 s. A failed write ends it as soon as the relay
            // closes the connection, and `stop` ends it otherwise.
            for (int i = 0; i < 300 && !stop; ++i) {
                if (!sink.write("t", 1)) return false;
                std::this_thread::sleep_for(100ms);
            }
            sink.done();
            return true;
        });
    });
    helper::RelayLimits limits;
    // The per-call timeout of 1000 ms cannot fire while a byte arrives every 100 ms, so this limit
    // on the whole exchange is the one that has to end the call.
    limits.exchange = 1500ms;
    auto const start = std::chrono::steady_clock::now();
    auto r = helper::relay_call(Value{{"url", peer.url("/trickle")}, {"timeout_ms", 1000}}, limits);
    auto const took = std::chrono::steady_clock::now() - start;
    // Set ahead of the assertions, because a failing ASSERT returns from the test at once and the
    // handler would otherwise keep running.
    stop = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The answer from " + peer.url("/trickle") + " stopped part way: timed out reading the answer");
    // The lower bound shows that the call outlived its own 1000 ms timeout. The upper one is loose
    // to allow for a slow machine, yet well below the 30 s of the full trickle.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(helper::RelayLimits{}.exchange, std::chrono::minutes(10));
}
}  // namespace
