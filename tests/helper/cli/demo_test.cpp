// ctest-label: cli demo
// The quick start, with the programs of this build tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"

using namespace palvenor;

TEST(QuickStart, PairsRunsTwoJobsShowsStatusAndStops) {
    platform::ProcessOptions options;
    options.argv = {(std::filesystem::path(PALVENOR_SOURCE_DIR) / "scripts" / "demo").string()};
    auto env = platform::current_environment();
    platform::env_set(env, "PALVENOR_DEMO_BUILD", PALVENOR_BINARY_DIR);
    options.env = env;
    auto const result = platform::run(options, "", std::chrono::seconds(120));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->status.code, 0) << result->out << result->err;
    for (auto const* text : {"finished job-1 {\"status\":\"done\"", "finished job-2 {\"status\":\"done\",\"outputs\":{\"frames\":3}}",
                             "Paired     yes, a personal helper of", "ended with exit code 130", "Done.\n"})
        EXPECT_NE(result->out.find(text), std::string::npos) << text << "\n" << result->out;
}
