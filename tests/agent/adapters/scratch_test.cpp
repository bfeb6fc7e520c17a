// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/scratch.h"

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace palvenor::agent;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {
// Checks how session folders are made and pruned below a temporary home. One test creates folders
// in a tight loop and then provokes a failure; the other lays out entries of chosen ages under
// agent-sessions and looks at which are left after a prune. The helper here sets an entry's
// modification time back, so that no test has to wait for a folder to grow old.
void age(fs::path const& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(ScratchFolders, NewFoldersAreNeverShared) {
    test::TempDir home;
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        auto dir = make_session_dir(home.path(), "codex");
        ASSERT_TRUE(dir) << dir.error().text;
        EXPECT_TRUE(dir->filename().string().starts_with("codex-"));
        EXPECT_TRUE(fs::is_directory(*dir));
        EXPECT_TRUE(made.insert(*dir).second) << *dir;  // calls within one millisecond get folders of their own
    }
    // A regular file standing where the home folder is expected makes the creation fail, which
    // gives the error text to check.
    test::write_file(home.path() / "blocked", "x");
    auto const bad = make_session_dir(home.path() / "blocked", "codex");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("could not create session dir: ")) << bad.error().text;
}

TEST(ScratchFolders, PruningKeepsRecentKnownAndNonFolderEntries) {
    test::TempDir home;
    auto const root = home.path() / "agent-sessions";
    prune_session_dirs(home.path(), {});  // no folder yet: nothing happens
    auto const week = std::chrono::seconds(604800);
    auto folder = [&](char const* name, std::chrono::seconds old) {
        auto const p = root / name;
        fs::create_directories(p);
        age(p, old);
        return p;
    };
    // Five seconds past the week, not in the known list and with nothing recent inside: the one
    // folder here that has to go.
    auto const old = folder("claude-1", week + std::chrono::seconds(5));
    auto const young = folder("claude-2", week - std::chrono::seconds(60));
    auto const parked = folder("claude-3", week + std::chrono::seconds(5));
    auto const touched = folder("claude-4", week + std::chrono::seconds(5));
    test::write_file(touched / "sub" / "notes.txt", "recent");  // a change inside keeps it
    // Creating sub renewed the folder's own time, so it is set back again. What stays recent lies
    // below it, which shows that the prune looks inside a folder before removing it.
    age(touched, week + std::chrono::seconds(5));
    test::write_file(root / "file", "x");
    age(root / "file", week + std::chrono::seconds(5));
    prune_session_dirs(home.path(), {parked});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(parked));
    EXPECT_TRUE(fs::exists(touched));
    EXPECT_TRUE(fs::exists(root / "file"));
}
}  // namespace
