// ctest-label: platform
#include "platform/process.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace std::chrono_literals;

TEST(Process, RunFeedsInputAndReadsBothStreams) {
    platform::ProcessOptions options{.argv = {"sh", "-c", "cat; echo oops >&2; exit 3"}, .in = platform::Stdio::Pipe};
    std::string big(300000, 'x');  // larger than a pipe buffer: must not deadlock
    auto r = platform::run(options, big, 10s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out.size(), big.size());
    EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    // The grandchild keeps the pipe open; killing the group must end it too.
    platform::ProcessOptions options{.argv = {"sh", "-c", "sleep 30 & sleep 30"}};
    auto start = std::chrono::steady_clock::now();
    auto r = platform::run(options, "", 300ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, AChildThatClosedItsOutputsIsWaitedForWithinTheLimit) {
    struct Case {
        char const* script;
        std::chrono::milliseconds limit;
        bool timed_out;
        int code;
    };
    Case const cases[] = {
        {"exec >&- 2>&-; sleep 0.3; exit 7", 30s, false, 7},  // its end is its status, however late
        {"exec >&- 2>&-; sleep 30", 500ms, true, 0},           // the limit still holds
    };
    for (auto const& c : cases) {
        auto const start = std::chrono::steady_clock::now();
        auto r = platform::run({.argv = {"sh", "-c", c.script}}, "", c.limit);
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
        if (c.timed_out) EXPECT_EQ(r->status.signal, 9) << c.script;
        else EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_GE(took, c.timed_out ? c.limit : 300ms) << c.script;
        EXPECT_LT(took, 10s) << c.script;
    }
}

TEST(Process, ExplicitEnvironmentAndMissingProgram) {
    platform::ProcessOptions options{.argv = {"/bin/sh", "-c", "printf %s \"$ONLY\"; printf %s \"$HOME\""},
                               .env = std::vector<std::string>{"ONLY=yes"}};
    auto r = platform::run(options, "", 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "yes");
    auto missing = platform::spawn({.argv = {"no-such-program-here"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text.rfind("could not start no-such-program-here: ", 0), 0u);
    EXPECT_FALSE(platform::find_program("no-such-program-here"));
    EXPECT_TRUE(platform::find_program("sh"));
}
