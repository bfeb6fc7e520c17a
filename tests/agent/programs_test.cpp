// ctest-label: lanes agent
#include "helper/agent-host/src/agent/programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paths::OpenTool;
using Time = std::chrono::steady_clock::time_point;

// A home of our own (its tool folders empty), a PATH of our own and no runtime folder.
class Programs : public ::testing::Test {
protected:
    // The runtime folder and the program cache belong to the whole process, so what an earlier
    // test left there is cleared before each test.
    Programs() : m_home("HOME", (m_dir.path() / "home").c_str()), m_path("PATH", (m_dir.path() / "path").c_str()) {
        set_runtime_bin_dir(std::nullopt);
        forget_program_cache();
    }
    // Clears the runtime folder again, so that tests outside this fixture do not see a folder that
    // is about to be deleted.
    ~Programs() override { set_runtime_bin_dir(std::nullopt); }

    fs::path dir(std::string const& name) const { return m_dir.path() / name; }
    fs::path local_bin() const { return dir("home") / ".local/bin"; }
    // An executable script at `path`.
    static fs::path tool(fs::path const& path) {
        test::write_file(path, "#!/bin/sh\n", true);
        return path;
    }
    // Takes the cache's own mutex, which must not be held by the caller.
    static std::size_t entries(ProgramCache& cache) {
        std::lock_guard lock(cache.mutex);
        return cache.entries.size();
    }

    // Declared first because the two variables below are built from its path.
    test::TempDir m_dir;
    test::ScopedEnv m_home, m_path;
};

TEST_F(Programs, NamesOutsideTheRuleAnswerNoneAndAreNotKept) {
    // Files with these names sit in a tool folder, so a search that skipped the name rule would
    // find one, for example `a b`.
    for (char const* name : {"", "  \t", "a b", "x*", "a&b", "caf\xc3\xa9", "a\\b"}) tool(local_bin() / name);
    ProgramCache cache;
    for (char const* name : {"", "  \t", "a b", "x*", "a&b", "caf\xc3\xa9", "a\\b"}) {
        EXPECT_EQ(locate_program(name, OpenTool::claude_code, cache, Time{}), std::nullopt) << name;
        // A refused name leaves no entry, so odd input cannot make the cache grow.
        EXPECT_EQ(entries(cache), 0u) << name;
    }
    // Letters, digits, hyphen, underscore and dot are allowed; the plus sign below is not.
    EXPECT_TRUE(is_program_name("claude-agent-acp_2.1"));
    EXPECT_FALSE(is_program_name("g++"));
}

TEST_F(Programs, APathIsAnsweredAsGivenAndNeverSought) {
    auto const runnable = tool(dir("tools") / "runnable");
    test::write_file(dir("tools") / "plain", "text");
    // This file would be found if a name with a slash were joined to the tool folders.
    tool(local_bin() / "sub" / "nested");
    ProgramCache cache;
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    // White space around a path is dropped. A file that may not run, a folder and a missing path
    // all answer none.
    Case const cases[] = {
        {runnable.string(), runnable},
        {"  " + runnable.string() + "\n", runnable},
        {(dir("tools") / "plain").string(), std::nullopt},
        {dir("tools").string(), std::nullopt},
        {(dir("tools") / "missing").string(), std::nullopt},
        {"sub/nested", std::nullopt},  // not searched for in the tool folders
    };
    for (auto const& c : cases) EXPECT_EQ(locate_program(c.name, OpenTool::claude_code, cache, Time{}), c.found) << c.name;
    // Paths leave no entry, neither hits nor misses, so each call looks at the disk again.
    EXPECT_EQ(entries(cache), 0u);
}

TEST_F(Programs, OnlyExecutableFilesCountAndToolFoldersComeFirst) {
    // The first two entries are decoys in `.local/bin`, which is searched before the folders that
    // hold the real files.
    fs::create_directories(local_bin() / "first");               // a folder
    test::write_file(local_bin() / "second", "#!/bin/sh\n");     // not executable
    auto const first = tool(dir("home") / ".grok/bin/first");
    auto const second = tool(dir("home") / ".npm-global/bin/second");
    auto const target = tool(dir("elsewhere") / "real");
    fs::create_symlink(target, local_bin() / "linked");
    fs::create_symlink(dir("nowhere"), local_bin() / "dangling");
    // The same two names on PATH show both outcomes: the good link wins over its PATH twin, while
    // the dangling one is passed over and PATH answers.
    tool(dir("path") / "linked");
    tool(dir("path") / "dangling");
    auto const on_path = tool(dir("path") / "only-on-path");
    auto const runtime = tool(dir("runtime") / "node");
    tool(dir("path") / "node");
    set_runtime_bin_dir(dir("runtime"));

    struct Case {
        char const* name;
        fs::path found;
    };
    Case const cases[] = {
        {"first", first},                 // past a folder of that name
        {"second", second},               // past a file that may not run
        {"linked", local_bin() / "linked"},  // a link to a runnable file counts, and beats PATH
        {"dangling", dir("path") / "dangling"},
        {"node", runtime},                // the runtime folder is a tool folder too
        {"only-on-path", on_path},
    };
    for (auto const& c : cases) EXPECT_EQ(locate_program(c.name, OpenTool::claude_code), c.found) << c.name;
}

TEST_F(Programs, TheCurrentFolderIsNeverSearched) {
    tool(dir("here") / "local-tool");
    auto const back = fs::current_path();
    // The working folder belongs to the whole process and is put back at the end. The checks in
    // between are EXPECT, so a failed one does not skip that step.
    fs::current_path(dir("here"));
    // An empty entry in PATH, as in `:` or `::.`, means the current folder to a shell; here it
    // must not.
    for (char const* path : {".", "", ":", "here", "./", "::."}) {
        test::ScopedEnv env("PATH", path);
        // Otherwise the miss from the previous PATH could answer for this one.
        forget_program_cache();
        EXPECT_EQ(locate_program("local-tool", OpenTool::claude_code), std::nullopt) << '"' << path << '"';
        EXPECT_EQ(find_in_folders(std::vector<fs::path>{"", ".", "here"}, "local-tool"), std::nullopt);
    }
    fs::current_path(back);
}

TEST_F(Programs, AMissIsKeptFiveSecondsOrUntilForgottenPerKind) {
    // The time is passed in, so the five seconds are tested without waiting.
    Time const t0 = std::chrono::steady_clock::now();
    ProgramCache cache;
    EXPECT_EQ(locate_program("late", OpenTool::claude_code, cache, t0), std::nullopt);
    auto const late = tool(local_bin() / "late");
    // The file exists by now, but the miss is 4999 ms old and still answers. At exactly 5 s,
    // below, the disk is searched again.
    EXPECT_EQ(locate_program("late", OpenTool::claude_code, cache, t0 + 4999ms), std::nullopt);
    EXPECT_EQ(locate_program("late", OpenTool::codex_cli, cache, t0 + 4999ms), late);  // another kind's entry
    EXPECT_EQ(locate_program(" late ", OpenTool::claude_code, cache, t0 + 4999ms), std::nullopt);  // trimmed key
    EXPECT_EQ(locate_program("late", OpenTool::claude_code, cache, t0 + 5s), late);

    // The process-wide cache, forgotten on demand.
    EXPECT_EQ(locate_program("later", OpenTool::vscode, program_cache(), t0), std::nullopt);
    auto const later = tool(local_bin() / "later");
    // Asked with the same time as the miss, so the entry cannot have expired; forgetting the cache
    // is what makes the file visible.
    EXPECT_EQ(locate_program("later", OpenTool::vscode, program_cache(), t0), std::nullopt);
    forget_program_cache();
    EXPECT_EQ(locate_program("later", OpenTool::vscode, program_cache(), t0), later);
}

TEST_F(Programs, TheRuntimeFolderEmptiesTheCacheOnlyWhenItChanges) {
    Time const t0 = std::chrono::steady_clock::now();
    // The time is fixed, so a kept miss never ages here. A lookup that finds the new file
    // therefore proves that the cache was emptied.
    auto lookup = [&] { return locate_program("fresh", OpenTool::claude_code, program_cache(), t0); };
    set_runtime_bin_dir(dir("runtime"));
    EXPECT_EQ(lookup(), std::nullopt);
    auto const fresh = tool(local_bin() / "fresh");
    set_runtime_bin_dir(dir("runtime"));
    set_runtime_bin_dir(fs::path(dir("runtime").string() + "//./"));  // the same folder
    // Still the old miss: folders are compared after tidying the path, so `runtime//./` is no
    // change.
    EXPECT_EQ(lookup(), std::nullopt);
    set_runtime_bin_dir(dir("other"));
    EXPECT_EQ(lookup(), fresh);

    // Sets up a second miss, this time to test clearing the folder.
    fs::remove(fresh);
    forget_program_cache();
    EXPECT_EQ(lookup(), std::nullopt);
    tool(local_bin() / "fresh");
    set_runtime_bin_dir(std::nullopt);  // clearing is a change too
    EXPECT_EQ(lookup(), fresh);
    set_runtime_bin_dir(std::nullopt);
    EXPECT_EQ(runtime_bin_dir(), std::nullopt);
}

TEST_F(Programs, ChildPathAddsEachToolFolderOnce) {
    auto const home = dir("home").string();
    // The four home folders in their search order. They are added behind what PATH already holds.
    auto const home_folders = home + "/.local/bin:" + home + "/.grok/bin:" + home + "/.volta/bin:" + home +
                              "/.npm-global/bin";
    struct Case {
        char const* path;  // nullptr: unset
        std::string child;
    };
    // A PATH entry counts as present after tidying, so `/usr//local/./bin` keeps `/usr/local/bin`
    // from being added, while `/USR/local/bin` does not, as letter case matters. The PATH text
    // itself is kept as it is: `/USR/local/bin::` plus the joining colon gives three colons.
    Case const cases[] = {
        {nullptr, home_folders + ":/usr/local/bin:/snap/bin"},
        {"", home_folders + ":/usr/local/bin:/snap/bin"},
        {"/usr/local/bin/:/usr/bin", "/usr/local/bin/:/usr/bin:" + home_folders + ":/snap/bin"},
        {"/usr//local/./bin:/snap/bin", "/usr//local/./bin:/snap/bin:" + home_folders},
        {"/USR/local/bin::", "/USR/local/bin:::" + home_folders + ":/usr/local/bin:/snap/bin"},
    };
    for (auto const& c : cases) {
        test::ScopedEnv env("PATH", c.path);
        EXPECT_EQ(child_path(), c.child) << (c.path ? c.path : "(unset)");
    }

    test::ScopedEnv path("PATH", "/usr/bin");
    set_runtime_bin_dir(dir("runtime"));
    EXPECT_EQ(child_path(), "/usr/bin:" + home_folders + ":/usr/local/bin:/snap/bin:" + dir("runtime").string());
    // A colon separates PATH entries, so this folder would be read as two.
    set_runtime_bin_dir(dir("odd:runtime"));  // a folder a PATH cannot name is left out
    EXPECT_EQ(child_path(), "/usr/bin:" + home_folders + ":/usr/local/bin:/snap/bin");
    // The same rule drops all four home folders at once.
    test::ScopedEnv odd_home("HOME", "/home/a:b");
    EXPECT_EQ(child_path(), "/usr/bin:/usr/local/bin:/snap/bin");
    test::ScopedEnv relative_home("HOME", "home");
    // A relative HOME gives no home folders. The folder with a colon is still listed here, because
    // this list is not joined into a PATH.
    EXPECT_EQ(tool_folders(), (std::vector<fs::path>{"/usr/local/bin", "/snap/bin", dir("odd:runtime")}));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
