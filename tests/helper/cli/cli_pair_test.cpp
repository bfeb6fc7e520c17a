// ctest-label: cli
// `pair`'s wait for the approval with shortened periods: the deadline, the workspace's expiry and the
// "Still waiting." lines of failed looks; and the program itself: Ctrl-C while it waits, and failed
// pairings that leave the home as they found it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/refusing_port.h"
#include "test_support/running_program.h"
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

Paired pair_with(std::filesystem::path const& home, FakeWorkspace const& ws, helper::PairingTimings wait) {
    test::ScopedEnv store("PALVENOR_HELPER_SECRET_STORE", "file");
    helper::Command::Pair args{.workspace = ws.address(), .name = "Desk", .no_browser = true, .no_run = true};
    helper::forget_log();   // its lines on standard output, however an earlier test opened the log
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
    auto const got = pair_with(home.path(), ws, {.poll = 20ms, .give_up = 400ms});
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
    auto const again = pair_with(home.path(), ws, {.poll = 20ms, .give_up = 5s});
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
    auto const got = pair_with(home.path(), ws, {.poll = 10ms, .give_up = 10s});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, kExpired);
    EXPECT_LT(got.took, 5s);
    EXPECT_EQ(count_of(got.out, "the workspace answered 500: busy. Still waiting.\n"), 2u) << got.out;
    EXPECT_EQ(ws.requests("GET", poll).size(), 6u);
    EXPECT_FALSE(std::filesystem::exists(helper::workspace_dir(home.path(), ws.address()).dir / "config.json"));
}

std::filesystem::path sim_program() { return std::filesystem::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim"; }

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ctrl-C (or another console interrupt) while the code waits for a person ends `pair` with 130 and a
// line that says what stays: the pending pairing, which the next `pair` takes over with a new secret.
TEST(CliPairProcess, AnInterruptWhileTheCodeWaitsKeepsThePairingPendingForTheNextPair) {
    test::TempDir home;
    test::RunningProgram sim({.argv = {sim_program().string()}});   // approves nothing by itself
    ASSERT_TRUE(sim.wait_for_output("\n", 60s)) << sim.output();
    std::string const address = sim.output().substr(0, sim.output().find('\n'));
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
    test::HelperEnv const env{.home = home.path(), .extra = {{"PALVENOR_HELPER_SECRET_STORE", "file"}}};
    auto const folder = helper::workspace_dir(home.path(), address).dir;

    std::string secret_before;
    for (int const sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        test::RunningProgram pair({.argv = {test::helper_program().string(), "pair", address, "--no-browser"},
                                   .env = env.entries()});
        ASSERT_TRUE(pair.wait_for_output("The code lasts 10 minutes.\n", 90s)) << pair.output();
        pair.signal(sig);
        auto const ended = pair.wait(60s);
        ASSERT_TRUE(ended) << pair.output();
        EXPECT_EQ(ended->code, 130) << pair.output();
        auto const config = helper::load_config(folder).value();
        EXPECT_NE(pair.output().find(fmt::format("Stopped: the pairing with {0} stays pending, and palvenor-helper pair "
                                                 "{0} takes it over with a new code.\n",
                                                 config.workspace)),
                  std::string::npos)
            << pair.output();
        EXPECT_EQ(config.helper_id, "");
        EXPECT_EQ(config.secret_store, "file");
        auto const secret = read_file(folder / "secret");
        EXPECT_FALSE(secret.empty());
        EXPECT_NE(secret, secret_before) << "the second pair took the folder over with a secret of its own";
        secret_before = secret;
    }
}

// A pairing the workspace never started (unreachable, refused, an answer that is no JSON) leaves no
// folder behind, not even the empty folder of workspaces on a new home.
TEST(CliPairProcess, AFailedPairLeavesTheHomeAsItWas) {
    FakeWorkspace ws;
    test::RefusingPort closed;
    std::string const pair_path = std::string(FakeWorkspace::kBase) + "/pair";
    struct Case {
        char const* name;
        std::optional<Scripted> answer;   // none: the address refuses connections
        char const* says;
    };
    Case const cases[] = {
        {"unreachable", std::nullopt, "Could not start pairing with "},
        {"refused", Scripted::detail(403, "Pairing is off"), "the workspace answered 403: Pairing is off"},
        {"not found", Scripted::detail(404, "Not here"), "No Palvenor workspace answers at "},
        {"bad answer", Scripted{.status = 200, .body = "<html>"}, "the answer was not JSON"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        if (c.answer) ws.script("POST", pair_path, *c.answer);
        auto const address = c.answer ? ws.address() : closed.base();
        auto const got = test::run_helper({"pair", address, "--no-browser"},
                                          {.home = home.path(), .extra = {{"PALVENOR_HELPER_SECRET_STORE", "file"}}});
        EXPECT_EQ(got.status.code, 1) << got.out << got.err;
        EXPECT_NE(got.err.find(c.says), std::string::npos) << got.err;
        EXPECT_FALSE(std::filesystem::exists(home.path() / "workspaces"));
    }
}

}  // namespace
