// ctest-label: shell
// app.json as the tray thread reads it while another process rewrites it: never a cut file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tray/core/settings.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

TEST(AppJson, ASaveKilledMidwayLeavesTheOldFileOrTheNewOneWhole) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "app.json", R"({"theme":"dark","paused":false})");
    AppState const state{.home = tmp.path()};
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (bool paused = true;; paused = !paused) (void)save_paused(state, paused);
    }
    // Every read while the child saves, and the file after it is killed mid-save, is one of the two.
    std::set<std::string> seen;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
        auto const text = test::read_text(tmp.path() / "app.json");
        seen.insert(text);
        EXPECT_TRUE(text == R"({"theme":"dark","paused":false})" || text == R"({"theme":"dark","paused":true})") << text;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(seen.size(), 2u);
    auto const after = test::read_text(tmp.path() / "app.json");
    EXPECT_TRUE(after == R"({"theme":"dark","paused":false})" || after == R"({"theme":"dark","paused":true})") << after;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
