// ctest-label: wire agent
#include "helper/agent-host/src/pb/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "test_support/endless_answer.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

TEST(RecordsAnswerCap, AnAnswerPastTheCapFailsAsSoonAsItPassesIt) {
    std::size_t const cap = platform::kWorkspaceAnswerCap;
    constexpr std::size_t piece = 64 * 1024;
    // The handlers may still be sending when the test body ends: they own what they use.
    auto const sent = std::make_shared<std::atomic<std::size_t>>(0);
    auto const at_cap = std::make_shared<std::string const>(std::string(R"({"items":[]})") + std::string(cap - 12, ' '));
    fakes::FakeWorkspace ws;
    ws.route("GET", "/api/at-cap", [at_cap](auto const&, httplib::Response& res) {
        res.set_content(*at_cap, "application/json");
    });
    // Past the cap with no length declared: the client counts as it reads.
    ws.route("GET", "/api/past-cap", [at_cap](auto const&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [at_cap](std::size_t offset, httplib::DataSink& sink) {
            if (offset < at_cap->size()) return sink.write(at_cap->data() + offset, std::min<std::size_t>(at_cap->size() - offset, 1 << 20));
            sink.write(" ", 1);
            sink.done();
            return true;
        });
    });
    ws.route("GET", "/api/endless", [sent](auto const&, httplib::Response& res) {
        test::answer_endless_json(res, sent, piece);
    });
    fakes::RecordsApi api;   // only mints the sessions
    auto source = std::make_shared<test::TestSource>(api);
    asio::io_context io;
    auto client = test::run_async(io, pb_connect(ws.address(), source, PbLimits{.connect = 30s, .exchange = 180s})).value();
    EXPECT_EQ(client->limits().body_cap, cap);

    struct Case {
        char const* path;
        bool reads;
    };
    Case const cases[] = {{"/api/at-cap", true}, {"/api/past-cap", false}, {"/api/endless", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const start = std::chrono::steady_clock::now();
        auto r = test::run_async(io, pb_get_path(*client, c.path), 240'000ms);
        auto const took = std::chrono::steady_clock::now() - start;
        if (c.reads) {
            ASSERT_TRUE(r) << pb_error_text(r.error());
            EXPECT_EQ(*r, (json::Value{{"items", json::Value::array()}}));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(pb_error_text(r.error()), fmt::format("the answer from {}{} is larger than 16 MiB", ws.address(), c.path));
        EXPECT_LT(took, 90s) << "ended well before the 180 s exchange limit";
    }
    // The endless answer was read no further than the cap and what the sockets held on the way.
    // (The piece the client stopped in is counted only once written whole.)
    EXPECT_GT(sent->load() + piece, cap);
    EXPECT_LT(sent->load(), cap + (std::size_t{16} << 20));
}

}  // namespace PALVENOR_TEST_UNIT
