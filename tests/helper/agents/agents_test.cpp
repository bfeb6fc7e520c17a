// ctest-label: link
#include "helper/src/agents/agents.h"
#include "helper/src/home/registries.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/src/home/config.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Three jobs fail on the tool (an unknown name, no inputs at all, an empty name) and one on the
// action, although its tool is valid.
TEST(AgentsJob, RefusesUnknownToolsAndActions) {
    test::TempDir tmp;
    Config config;
    // The refresh request is kept under this address, so the drain on the next line, the job and
    // the check in the loop must use the same one.
    config.workspace = "https://team.example.com";
    (void)take_agents_refresh(config.workspace);
    struct Case {
        json::Value job;
        char const* error;
        // Whether the refused job still leaves a refresh request: not for a bad tool, but yes for
        // agents.reset with codex.
        bool refresh;
    };
    Case const cases[] = {
        {{{"action", "agents.link"}, {"inputs", {{"tool", "Claude"}}}},
         "Claude is not a coding tool Palvenor Helper runs agents with", false},
        {{{"action", "agents.link"}}, "The job names no coding tool: claude, codex, cursor, grok or antigravity", false},
        {{{"action", "agents.unlink"}, {"inputs", {{"tool", ""}}}},
         "The job names no coding tool: claude, codex, cursor, grok or antigravity", false},
        {{{"action", "agents.reset"}, {"inputs", {{"tool", "codex"}}}}, "agents.reset is not something Palvenor Helper does",
         true},
    };
    for (auto const& c : cases) {
        auto result = agents_job(tmp.path(), config, JobRecord{c.job}, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(take_agents_refresh(config.workspace), c.refresh) << c.error;
    }
}

}  // namespace
}  // namespace palvenor::helper
