// ctest-label: cli
// `pair`'s wait for the approval with shortened periods: the deadline, the workspace's expiry and the
// "Still waiting." lines of failed looks.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/workspace.h"
#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;

namespace PALVENOR_TEST_UNIT {

constexpr char kExpired[] = "The code expired before anyone entered it. Run pair again for a new one.\n";

struct Paired {
    int code = -1;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

Paired pair_with(std::filesystem::path const& home, FakeWorkspace const& ws, helper::PairWait wait) {
    test::ScopedEnv store("PALVENOR_HELPER_SECRET_STORE", "file");
    helper::Command::Pair args{.workspace = ws.address(), .name = "Desk", .no_browser = true, .no_run = true};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto const start = std::chrono::steady_clock::now();
    Paired p;
    p.code = helper::pair_command(home, args, wait);
    p.took = std::chrono::steady_clock::now() - start;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}


TEST(CliPairWait, ACodeNobodyEntersEndsAtTheDeadlineAndIsForgotten) {
    test::TempDir home;
    FakeWorkspace ws;
    auto const got = pair_with(home.path(), ws, {.poll = 20ms, .deadline = 400ms});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, kExpired);
    EXPECT_GE(got.took, 400ms);
    EXPECT_LT(got.took, 5s);
    // The workspace was asked again and again until then; nothing of the pairing stays here.
    EXPECT_GE(ws.requests("GET", std::string(FakeWorkspace::kBase) + "/pair/pairing-1").size(), 3u);
    auto const dir = helper::workspace_dir(home.path(), ws.address());
    EXPECT_FALSE(std::filesystem::exists(dir.dir / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.dir / "secret"));
    // So the same workspace can be paired again.
    ws.set_auto_approve(true);
    auto const again = pair_with(home.path(), ws, {.poll = 20ms, .deadline = 5s});
    EXPECT_EQ(again.code, 0) << again.err;
}

TEST(CliPairWait, ExpiryAndFailedLooks) {
    test::TempDir home;
    FakeWorkspace ws;
    std::string const poll = std::string(FakeWorkspace::kBase) + "/pair/pairing-1";
    // Three failed looks, a waiting answer, one more failure, then the workspace says the code expired.
    ws.script("GET", poll, Scripted::detail(500, "busy"), 3);
    ws.script("GET", poll, Scripted::json(200, json::Value{{"status", "pending"}}));
    ws.script("GET", poll, Scripted::detail(500, "busy"));
    ws.script("GET", poll, Scripted::detail(410, "This code expired."));
    auto const got = pair_with(home.path(), ws, {.poll = 10ms, .deadline = 10s});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, kExpired);
    EXPECT_LT(got.took, 5s);
    EXPECT_EQ(count_of(got.out, "the workspace answered 500: busy. Still waiting.\n"), 2u) << got.out;
    EXPECT_EQ(ws.requests("GET", poll).size(), 6u);
    EXPECT_FALSE(std::filesystem::exists(helper::workspace_dir(home.path(), ws.address()).dir / "config.json"));
}
}  // namespace
