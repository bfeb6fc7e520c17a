// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/adapter_start.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/table.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

// Starts adapters with start_adapter against shims of the SDK test agent and checks which starts
// fail, with what text, after how long, and what they leave behind. A test sets its limits before
// it builds the bench, because the bench hands them to the agent state in its constructor. It then
// writes a shim whose cues choose the agent's behaviour and runs this coroutine to its end.
// Afterwards it looks at the adapter table, the shim's pid file, the kept standard-error lines and
// the host log.
Task<std::expected<void, Error>> start(AgentStateHandle s, AgentSpec key) { co_return co_await start_adapter(*s, key); }

// A null result means that the table has no adapter for the key, which the tests below take as the
// mark of a failed start.
AdapterHandle resident(AgentStateHandle const& s, AgentSpec const& key) {
    auto guard = s->adapter_lock.try_lock();
    return resident_adapter(s->adapter_table, key);
}

// Copies the lines while their mutex is held, so that a caller compares a fixed snapshot even if
// capture goes on adding lines.
std::vector<std::string> kept_lines(AdapterHandle const& a) {
    std::lock_guard lock(a->last_stderr->mutex);
    return {a->last_stderr->lines.begin(), a->last_stderr->lines.end()};
}

// Only the brand is set, with model and effort left empty. The same value serves as the key of the
// start and of the later table lookup.
AgentSpec const kCodex{"codex", "", ""};


// The silent cue leaves initialize unanswered and nothing else is printed, so the start ends once
// both one-second limits are reached. The overall limit stays at 60 s, so an end within 20 s shows
// that it was not the one that applied.
TEST(AdapterStart, SilenceFailsAtTheFirstCheckAndLeavesNoProcess) {
    auto limits = test::fast_limits();
    limits.init_check = 1s;
    limits.init_silence = 1s;
    test::AdapterBench bench(limits);
    // A grandchild started before the agent holds the adapter's pipes open.
    bench.shim("codex-acp", {{"ACP_TEST_INIT_MODE", "silent"}}, std::nullopt,
               "/bin/sleep 600 &\necho $! > '" + bench.record_of("codex-acp").string() + ".grandchild'\n");
    auto const began = Clock::now();
    auto started = bench.run(start(bench.state, kCodex));
    EXPECT_EQ(test::error_of(started), "agent initialize failed: the agent adapter did not answer in time");
    EXPECT_GE(Clock::now() - began, 1s);
    EXPECT_LT(Clock::now() - began, 20s);  // the first check, not a later one
    // Stays 0 if the prelude's file is missing or unreadable, and the assertion then stops the
    // test before process_gone is asked about a pid that means nothing.
    pid_t grandchild = 0;
    std::ifstream(bench.record_of("codex-acp").string() + ".grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The adapter and the grandchild that held its pipes are both gone.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(bench.shim_pid("codex-acp")); }, 10s));
    // The shim's shell started this process, not the agent, so its end shows that stopping reaches
    // past the agent's own process.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(grandchild); }, 10s));
    EXPECT_EQ(resident(bench.state, kCodex), nullptr);
}

// A line every 50 ms stays well inside the 1 s silence limit, so the checks every 300 ms let the
// start go on until 3 s have passed. The error text differs from that of the silent case, which
// tells the two endings apart.
TEST(AdapterStart, ChatterFailsAfterTheOverallLimit) {
    auto limits = test::fast_limits();
    limits.init_check = 300ms;
    limits.init_silence = 1s;
    limits.init_overall = 3s;
    test::AdapterBench bench(limits);
    // Standard-error lines every 50 ms from the first moment, the agent never answering.
    bench.shim("codex-acp", {{"ACP_TEST_INIT_MODE", "silent"}}, std::nullopt,
               "(while :; do echo still starting >&2; /bin/sleep 0.05; done) &\n");
    auto const began = Clock::now();
    auto started = bench.run(start(bench.state, kCodex));
    EXPECT_EQ(test::error_of(started), "agent initialize failed: the agent adapter never answered");
    EXPECT_GE(Clock::now() - began, 3s);
}

// A value that is no whole, non-negative number is reported as version 0, so null, the string "1",
// 1.5 and -1 share one message, while 2 is named as it is.
TEST(AdapterStart, ProtocolVersionsOtherThanOneAreRefused) {
    test::AdapterBench bench;
    struct Case {
        char const* result;
        char const* want;
    } const cases[] = {
        {R"({"protocolVersion":2})", "agent speaks ACP protocol version 2, this app requires 1"},
        {R"({"protocolVersion":null})", "agent speaks ACP protocol version 0, this app requires 1"},
        {R"({"protocolVersion":"1"})", "agent speaks ACP protocol version 0, this app requires 1"},
        {R"({"protocolVersion":1.5})", "agent speaks ACP protocol version 0, this app requires 1"},
        {R"({"protocolVersion":-1})", "agent speaks ACP protocol version 0, this app requires 1"},
    };
    for (auto const& c : cases) {
        std::filesystem::remove(bench.record_of("codex-acp"));
        bench.shim("codex-acp", {{"ACP_TEST_INIT_RESULT", c.result}});
        EXPECT_EQ(test::error_of(bench.run(start(bench.state, kCodex))), c.want) << c.result;
        // The next shim writes its pid to the same file, so the refused process is awaited before
        // that file is overwritten.
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(bench.shim_pid("codex-acp")); }, 10s));
    }
    // A failed start does not use up an generation number the table shows; the next success is one more.
    bench.shim("codex-acp");
    ASSERT_TRUE(bench.run(start(bench.state, kCodex)));
    auto const a = resident(bench.state, kCodex);
    ASSERT_NE(a, nullptr);
    // Compares the table's last number with the adapter's own instead of a fixed value, so the
    // check holds whatever number the refusals left.
    EXPECT_EQ(bench.state->adapter_table.last_generation, a->generation);
}

TEST(AdapterStart, AProtocolVersionCountsByItsValueNotItsJsonForm) {
    struct Case {
        char const* text;  // the protocolVersion exactly as the agent writes it
        char const* want;  // the start's error; nullptr: the start succeeds
    } const cases[] = {
        {"1", nullptr},
        {"1.0", nullptr},
        {"1e0", nullptr},
        {"2.0", "agent speaks ACP protocol version 2, this app requires 1"},
        {"1.25", "agent speaks ACP protocol version 0, this app requires 1"},
        {"-1.0", "agent speaks ACP protocol version 0, this app requires 1"},
    };
    for (auto const& c : cases) {
        // Each case gets its own bench, since an accepted start leaves a resident adapter that
        // could answer the next start of the same key.
        test::AdapterBench bench;
        bench.shim("codex-acp", {{"ACP_TEST_PROTOCOL_TEXT", c.text}});
        auto started = bench.run(start(bench.state, kCodex));
        if (c.want) {
            EXPECT_EQ(test::error_of(started), c.want) << c.text;
            EXPECT_EQ(resident(bench.state, kCodex), nullptr) << c.text;
        } else {
            EXPECT_TRUE(started) << c.text << ": " << test::error_of(started);
            EXPECT_NE(resident(bench.state, kCodex), nullptr) << c.text;
        }
    }
}

TEST(AdapterStart, AProgramGoneBeforeItsStartIsNotFound) {
    test::AdapterBench bench;
    auto const program = bench.shim("codex-acp");
    // The lookup keeps its answer a few seconds; the file goes in between.
    ASSERT_TRUE(adapter_command("codex", "", "0.109.0", Pinned::No, bench.home()));
    // The lookups are not forgotten here, so the start still gets the old path and fails only when
    // it launches the program, which is why the error names the full path.
    std::filesystem::remove(program);
    EXPECT_EQ(test::error_of(bench.run(start(bench.state, kCodex))),
              "could not start the agent adapter (" + program.string() + "): program not found");
    EXPECT_EQ(resident(bench.state, kCodex), nullptr);
}

// The agent writes 53 lines: 49 numbered ones, two with secrets and two from the hex cue. The last
// 50 are kept, so index i holds line i + 4: index 46 is the token line, 47 the key line, 48 the
// two bad bytes and 49 `after`.
TEST(AdapterStart, StandardErrorIsMaskedCappedAndKept) {
    auto limits = test::fast_limits();
    limits.stderr_line_bytes = 40;
    test::AdapterBench bench(limits);
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 1; i <= 49; ++i) lines.push_back("line " + std::to_string(i));
    lines.push_back("token pv_abc123-rest and pv_");
    lines.push_back("API_KEY=hunter2 " + std::string(60, 'x'));
    // Two bytes that are no UTF-8, then one more line: capture goes on.
    bench.shim("codex-acp", {{"ACP_TEST_STDERR", lines.dump()}, {"ACP_TEST_STDERR_HEX", "fffe0a61667465720a"}});
    ASSERT_TRUE(bench.run(start(bench.state, kCodex)));
    auto const a = resident(bench.state, kCodex);
    ASSERT_NE(a, nullptr);
    // A successful start does not mean that all standard error has been read, so the io context
    // runs on until the last line is in.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        auto const k = kept_lines(a);
        return !k.empty() && k.back() == "after";
    }, 20s)) << testing::PrintToString(kept_lines(a));
    auto const kept = kept_lines(a);
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front(), "line 4");  // 53 lines: the first three dropped
    EXPECT_EQ(kept[46], "token pv_[redacted]-rest and pv_[redacted]");
    EXPECT_EQ(kept[47], "API_KEY=[redacted] " + std::string(24, 'x'));  // cut at 40 bytes, then masked
    // Each invalid byte becomes one replacement character, and the line is kept rather than
    // dropped.
    EXPECT_EQ(kept[48], "\xEF\xBF\xBD\xEF\xBF\xBD");
    auto const logs = test::HostLogs::get().take();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[palvenor agent stderr] line 1"), logs.end());
    for (auto const& l : logs) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    for (auto const& l : logs) EXPECT_EQ(l.find("abc123"), std::string::npos) << l;
}

// The masked part ends at the first character that is no letter or digit, so `pv_Ab9-x` keeps its
// `-x`. A bare `pv_` is masked as well.
TEST(AdapterStart, TokenRedaction) {
    EXPECT_EQ(redact_tokens("a pv_Ab9-x pv_q1 pv_"), "a pv_[redacted]-x pv_[redacted] pv_[redacted]");
    EXPECT_EQ(redact_tokens("nothing here"), "nothing here");
    // Support for closing a session is declared by an object, even an empty one; true, null or a
    // missing key does not count.
    EXPECT_TRUE(supports_session_close(json::Value::parse(R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})")));
    for (auto const* v : {R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})",
                          R"({"agentCapabilities":{"sessionCapabilities":{"close":null}}})",
                          R"({"agentCapabilities":{"sessionCapabilities":{}}})", R"({})"})
        EXPECT_FALSE(supports_session_close(json::Value::parse(v))) << v;
}
}  // namespace
