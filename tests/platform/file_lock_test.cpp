// ctest-label: files
// The lock file: one holder at a time, across open files of one process as across processes; a holder
// that removes the file as it lets go leaves a waiter to lock a new file, never the removed one.
#include "platform/file_lock.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many of this process's open files are `path`.
int opened(fs::path const& path) {
    int count = 0;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator("/proc/self/fd", ec)) {
        auto const target = fs::read_symlink(e.path(), ec);
        if (!ec && target == path) ++count;
    }
    return count;
}

TEST(FileLock, AWaiterForARemovedLockFileLocksTheNewOne) {
    test::TempDir dir;
    auto const path = dir.path() / "install.lock";
    auto first = platform::FileLock::on_file(path, 0ms);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(platform::FileLock::on_file(path, 0ms));  // held

    auto waiter = std::async(std::launch::async, [&] { return platform::FileLock::on_file(path, 60s); });
    // The waiter has the held file open and waits for it.
    ASSERT_TRUE(test::eventually([&] { return opened(path) == 2; }));
    first->remove_and_release(path);
    auto second = waiter.get();
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(fs::exists(path));  // the file it made anew
    EXPECT_EQ(opened(path), 1);
    auto const third = platform::FileLock::on_file(path, 0ms);
    EXPECT_FALSE(third);  // the waiter holds the file that is there
    if (!third) EXPECT_NE(third.error().text.find("could not lock " + path.string() + ": "), std::string::npos);

    second->remove_and_release(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(platform::FileLock::on_file(path, 0ms));
}

}  // namespace PALVENOR_TEST_UNIT
