// ctest-label: tray
// One workspace's row: whether its status counts as live at a given time, a missing status, the
// row's keys in order, and whether this process hosts it.
#include "tray/commands/rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include "fakes/workspace.h"
#include "helper/src/home/config.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/status.h"
#include "helper/src/link/runner_set.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(WorkspaceRow, LiveGoesByStateAndAge) {
    test::CommandApp app;
    auto const folder = test::write_pairing(app.home, "http://127.0.0.1:9", "helper-1", "s");
    helper::WorkspaceDir const dir{app.home, folder};
    auto const config = *helper::load_config(folder);
    struct Case { char const* state; std::int64_t age; std::optional<std::uint64_t> now; bool live; };
    Case const cases[] = {
        {"online", 45, kNow, true},     {"online", 46, kNow, false},  {"offline", 10, kNow, true},
        {"starting", 0, kNow, true},    {"stopped", 1, kNow, false},  {"removed", 0, kNow, false},
        {"online", -600, kNow, true},   // written "in the future"
        {"online", 4000, std::nullopt, true},   // a clock before 1970: the state alone decides
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.age);
        helper::Status status;
        status.state = c.state;
        status.updated = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age);
        ASSERT_TRUE(helper::write_status(folder, status));
        auto const row = workspace_row_at(app.state, dir, config, c.now);
        auto expected = helper::status_to_value(status);
        expected["live"] = c.live;
        EXPECT_EQ(row["status"], expected);
    }
}

// The row keeps no status longer than its file: a file replaced, written over in place with the same
// length, or removed shows in the next row.
TEST(WorkspaceRow, FollowsEveryChangeOfTheStatusFile) {
    test::CommandApp app;
    auto const folder = test::write_pairing(app.home, "http://127.0.0.1:9", "helper-1", "s");
    helper::WorkspaceDir const dir{app.home, folder};
    auto const config = *helper::load_config(folder);
    auto name_in_row = [&] {
        auto const row = workspace_row_at(app.state, dir, config, kNow);
        return row["status"].is_null() ? std::string("none") : row["status"]["name"].get<std::string>();
    };
    helper::Status status;
    status.state = "online";
    status.name = "Desk-1";
    ASSERT_TRUE(helper::write_status(folder, status));
    EXPECT_EQ(name_in_row(), "Desk-1");
    EXPECT_EQ(name_in_row(), "Desk-1");
    status.name = "Desk-2";
    ASSERT_TRUE(helper::write_status(folder, status));
    EXPECT_EQ(name_in_row(), "Desk-2");
    auto text = test::read_text(folder / "status.json");
    text.replace(text.find("Desk-2"), 6, "Desk-3");
    {
        std::ofstream over(folder / "status.json", std::ios::in | std::ios::out | std::ios::binary);
        over << text;
    }
    EXPECT_EQ(name_in_row(), "Desk-3");
    std::filesystem::remove(folder / "status.json");
    EXPECT_EQ(name_in_row(), "none");
}

TEST(WorkspaceRow, HoldsTheConfigAndWhetherThisProcessHostsIt) {
    test::CommandApp app;
    fakes::FakeWorkspace ws;
    ws.set_poll_hold(100ms);
    auto const secret = std::string("row-secret");
    auto const folder = test::write_pairing(app.home, ws.address(), ws.add_helper(secret), secret, "shared",
                                            {{"actions", "/srv/actions"}});
    helper::WorkspaceDir const dir{app.home, folder};
    auto const config = *helper::load_config(folder);
    std::filesystem::remove(folder / "status.json");
    auto row = workspace_row(app.state, dir, config);
    EXPECT_EQ(row, (json::Value{{"id", folder.filename().string()}, {"workspace", ws.address()}, {"name", "Test computer"},
                                {"mode", "shared"}, {"status", nullptr}, {"hosting", false},
                                {"actions_folder", "/srv/actions"}}));

    helper::start_runners(*app.state.run);
    EXPECT_TRUE(workspace_row(app.state, dir, config)["hosting"]);
    helper::pause_workspace(*app.state.run, folder);
    EXPECT_FALSE(workspace_row(app.state, dir, config)["hosting"]);
    ASSERT_TRUE(test::eventually([&] { return test::status_state(folder) == "stopped"; }));
    EXPECT_FALSE(workspace_row(app.state, dir, config)["status"]["live"]);
}

// A runner of this process that has not written its first status yet shows as starting, whatever the
// file still holds (the "stopped" that the runner before it left, or the live status of a helper killed
// while it served); once told to stop, or once ended, the file shows as it is. The runner here is a
// runner thread's entry in the set, which the test ends.
TEST(WorkspaceRow, ARunnerBeforeItsFirstStatusShowsAsStarting) {
    test::CommandApp app;
    auto const folder = test::write_pairing(app.home, "http://127.0.0.1:9", "helper-1", "s");
    helper::WorkspaceDir const dir{app.home, folder};
    auto const config = *helper::load_config(folder);
    helper::Status left;
    left.state = "stopped";
    auto left_row = helper::status_to_value(left);
    left_row["live"] = false;
    json::Value const starting{{"state", "starting"}, {"message", ""}, {"live", true}};
    helper::Status killed{.state = "online", .name = "Test computer", .pid = 1, .updated = helper::unix_now() + 3600};

    for (bool const stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "told to stop" : "ended");
        std::promise<helper::EndCode> thread;
        auto const stop = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(app.state.run->runners_lock);
            app.state.run->runners.emplace(folder, helper::RunnerHandle{"helper-1", stop, {}, thread.get_future(), {}});
        }
        ASSERT_TRUE(helper::write_status(folder, left));
        EXPECT_EQ(workspace_row(app.state, dir, config)["status"], starting);
        std::filesystem::remove(folder / "status.json");
        EXPECT_EQ(workspace_row(app.state, dir, config)["status"], starting);
        ASSERT_TRUE(helper::write_status(folder, killed));
        EXPECT_EQ(workspace_row(app.state, dir, config)["status"], starting);
        ASSERT_TRUE(helper::write_status(folder, left));
        if (stopped) stop->store(true);
        else thread.set_value(helper::EndCode::failed);
        EXPECT_EQ(workspace_row(app.state, dir, config)["status"], left_row);
        EXPECT_FALSE(workspace_row(app.state, dir, config)["hosting"]);
        std::lock_guard lock(app.state.run->runners_lock);
        app.state.run->runners.erase(folder);
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
