// ctest-label: agent tools
// The tools' readiness checklists: rows, their order and codes, sizes in whole MiB, and the skill file
// looked for under the home folder.
#include "helper/agent-host/src/tools/readiness.h"

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using S = SigninState;

// The checklists are built from facts passed in, with no look at the computer. They are compared
// as dumped text, so the order of rows and of keys within a row counts as well.
TEST(Readiness, TheRowsOfEachChecklist) {
    struct Case {
        Value rows;
        char const* expected;
    };
    // Sizes are rounded down to whole MiB: 255,852,544 / 1,048,576 is exactly 244, while
    // 1,048,575, one byte short of a MiB, gives 0. "ok" has three values, null standing for a
    // sign-in that could not be told. The size passed in shows up only in a "will_download" row.
    Case const cases[] = {
        {readiness_checklist(true, S::SignedIn, false, true, 255'852'544, true),
         R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":true,"code":"signed_in"},)"
         R"({"key":"runtime","ok":true,"code":"will_download","size_mb":244},{"key":"skill","ok":true,"code":"installed"}])"},
        {readiness_checklist(false, S::Unknown, false, true, 293'601'280, false),
         R"([{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":null,"code":"unknown"},)"
         R"({"key":"runtime","ok":true,"code":"will_download","size_mb":280},{"key":"skill","ok":false,"code":"missing"}])"},
        {readiness_checklist(true, S::SignedOut, false, true, 1'048'575, true),
         R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":false,"code":"signed_out"},)"
         R"({"key":"runtime","ok":true,"code":"will_download","size_mb":0},{"key":"skill","ok":true,"code":"installed"}])"},
        // A ready adapter is installed whatever else is known; no size without a download.
        {readiness_checklist(true, S::SignedIn, true, false, 255'852'544, true),
         R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":true,"code":"signed_in"},)"
         R"({"key":"runtime","ok":true,"code":"installed"},{"key":"skill","ok":true,"code":"installed"}])"},
        {readiness_checklist(true, S::SignedIn, false, false, 255'852'544, true),
         R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":true,"code":"signed_in"},)"
         R"({"key":"runtime","ok":false,"code":"node_missing"},{"key":"skill","ok":true,"code":"installed"}])"},
        {server_checklist(true, false, S::SignedIn),
         R"([{"key":"server","ok":true,"code":"will_download","size_mb":300},{"key":"key","ok":true,"code":"set"}])"},
        {server_checklist(true, true, S::SignedOut),
         R"([{"key":"server","ok":true,"code":"installed"},{"key":"key","ok":false,"code":"missing"}])"},
        {server_checklist(false, false, S::Unknown),
         R"([{"key":"server","ok":false,"code":"unsupported"},{"key":"key","ok":null,"code":"unknown"}])"},
        {cli_checklist(false, S::Unknown),
         R"([{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":null,"code":"unknown"}])"},
        {cli_checklist(true, S::SignedIn),
         R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":true,"code":"signed_in"}])"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.rows.dump(), c.expected);
}

TEST(Readiness, TheSkillFileUnderTheHomeFolder) {
    struct Case {
        char const* made;  // a path under the home folder; a trailing "/" makes a folder
        // The expected answer of skill_installed for each tool, given that one path.
        bool claude, codex, cursor;
    };
    // The ".agents" folder serves both claude and codex, while ".claude" and ".codex" each serve
    // their own tool only. Cursor finds the skill at none of these places. The row with the
    // lower-case name needs a file system that tells case apart.
    Case const cases[] = {
        {nullptr, false, false, false},
        {".claude/skills/palvenor/SKILL.md", true, false, false},
        {".agents/skills/palvenor/SKILL.md", true, true, false},
        {".codex/skills/palvenor/SKILL.md", false, true, false},
        {".codex/skills/palvenor/SKILL.md/", false, true, false},  // a folder at the place counts
        {".claude/skills/palvenor/skill.md", false, false, false},
    };
    for (auto const& c : cases) {
        test::TempDir dir;
        // Declared after the folder, so HOME is put back before the folder it names is removed.
        test::ScopedEnv home("HOME", dir.path().c_str());
        if (c.made) {
            std::string const made = c.made;
            // A trailing slash turns the last part of the path into a folder, so "SKILL.md/" makes
            // a folder of that name.
            if (made.ends_with('/')) std::filesystem::create_directories(dir.path() / made);
            else test::write_file(dir.path() / made, "skill");
        }
        // A null pointer must not be streamed as text, so the row without a file gets a label of
        // its own.
        auto const label = c.made ? c.made : "(nothing)";
        EXPECT_EQ(skill_installed("claude"), c.claude) << label;
        EXPECT_EQ(skill_installed("codex"), c.codex) << label;
        EXPECT_EQ(skill_installed("cursor"), c.cursor) << label;
    }
    // With no home folder there is nowhere to look, and the answer is a plain no rather than an
    // error.
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_FALSE(skill_installed("claude"));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
