// ctest-label: changes host agent
#include "helper/agent-host/src/host/start.h"

#include <gtest/gtest.h>

#include "tests/agent/changes/changes_fixture.h"
#include "tests/agent/host/host_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Gives stop_host a result so that the bench can run it as a task with a value. The handle is
// taken by value and lives in the coroutine, so no reference to the test's variable is kept.
Task<int> stop_started(HostHandle handle) {
    co_await stop_host(std::move(handle));
    co_return 0;
}

TEST(ChangeRequests, ARealtimeRequestForThisComputerIsAnsweredWithTheWorktreesChanges) {
    test::ChangesBench changes;
    auto const wt = changes.worktree("task/abc-7");
    // The file is not committed here, yet it must appear in the answer as one added line.
    test::write_file(wt / "login.txt", "login\n");
    test::HostBench bench;
    // The roots are set before the start, so the host has them when the request arrives.
    bench.context->settings.clone_roots = {changes.git.root()};
    auto handle = bench.start();
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        // Events are emitted only after the newest realtime client has subscribed; one sent
        // earlier could be missed.
        auto const ids = bench.api.client_ids();
        return !ids.empty() && !bench.api.subscriptions(ids.back()).empty();
    }, 30s));

    // The space in the id checks that it is encoded in the answer's path. The key is in upper case
    // while the branch has "abc-7".
    Value const request{{"id", "cr 1"},    {"device", "device-1"}, {"user", "user-1"},
                        {"card", "c1"},    {"keys", {"ABC-7"}},    {"places", {(wt / "src").string()}}};
    // Same user, other device: this request goes first, and the single answer below shows that it
    // was passed over.
    bench.api.emit("agent_change_requests", "create", Value{{"id", "cr-other"}, {"device", "device-2"}, {"user", "user-1"}});
    bench.api.emit("agent_change_requests", "create", request);
    ASSERT_TRUE(test::run_until(bench.io, [&] { return !bench.api.log_of("POST", "/v1/agent-changes/").empty(); }, 60s));
    auto const posts = bench.api.log_of("POST", "/v1/agent-changes/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/v1/agent-changes/cr%201/answer");
    auto const answer = Value::parse(posts[0].body);
    ASSERT_EQ(answer["status"], "ok") << posts[0].body;
    // The names are collected in the order of the answer, so the comparison fails on an extra,
    // missing or moved field.
    std::vector<std::string> keys;
    for (auto const& [key, _] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "changes"}));
    keys.clear();
    for (auto const& [key, _] : answer["changes"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "branch", "base", "base_sha", "head_sha", "diff", "files", "earlier"}));
    EXPECT_EQ(answer["changes"]["source"], "worktree");
    EXPECT_EQ(answer["changes"]["branch"], "task/abc-7");
    EXPECT_EQ(json::write_compact(answer["changes"]["files"]),
              R"([{"path":"login.txt","added":1,"removed":0,"binary":false,"cut":false}])");
    bench.run(stop_started(std::move(handle)));
}

}  // namespace PALVENOR_TEST_UNIT
