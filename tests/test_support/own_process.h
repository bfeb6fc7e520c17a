#pragma once
// A test of what holds for the rest of a process (the stop of its jobs, a process-wide mark): it runs
// in a process of its own, this program started again for that one test, so that no other test of the
// program runs after it in its process.
//
//     TEST(Suite, Name) {
//         if (!test::in_own_process()) return test::run_in_own_process();
//         ... the test ...
//     }
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace palvenor::test {

inline constexpr char kOwnProcessVariable[] = "PALVENOR_TEST_OWN_PROCESS";

inline std::string current_test_name() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Whether this process was started for the current test alone.
inline bool in_own_process() {
    char const* named = std::getenv(kOwnProcessVariable);
    return named != nullptr && named == current_test_name();
}

// Runs the current test in a process of its own and fails with what that process wrote unless the
// test passed there.
inline void run_in_own_process(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    auto const name = current_test_name();
    platform::ProcessOptions options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name};
    auto env = platform::current_environment();
    platform::env_set(env, kOwnProcessVariable, name);
    options.env = std::move(env);
    options.ends_with_us = true;   // should this test die, its process goes with it
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error().text;
    auto const watched = platform::watch(*child, platform::WatchOptions{.limit = limit, .keep = 16u << 20});
    EXPECT_EQ(watched.end, platform::WatchEnd::Exited) << watched.out << watched.err;
    EXPECT_EQ(watched.status.code, 0) << watched.out << watched.err;
    EXPECT_NE(watched.out.find("[  PASSED  ] 1 test"), std::string::npos) << watched.out << watched.err;
}

}  // namespace palvenor::test
