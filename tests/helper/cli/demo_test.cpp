// ctest-label: cli demo
// The quick start, with the programs of this build tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;

TEST(QuickStart, PairsRunsTwoJobsShowsStatusThenChatsWithCodexHereAndStops) {
    platform::ProcessOptions options;
    options.argv = {(std::filesystem::path(PALVENOR_SOURCE_DIR) / "scripts" / "demo").string()};
    auto env = platform::current_environment();
    platform::env_set(env, "PALVENOR_DEMO_BUILD", PALVENOR_BINARY_DIR);
    options.env = env;
    auto const result = platform::run(options, "", std::chrono::seconds(240));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->status.code, 0) << result->out << result->err;
    // Act one: pairing and two jobs, and what the workspace received as a person reads it: the folder
    // listed with the folders in it, the action's progress and its outputs.
    for (auto const* text :
         {"What the workspace received:\n", "    \"List the demo folder\" (job-1): done: /",
          "/files holds 2 folder(s): renders, scenes\n",
          "    \"Render a preview\" (job-2): 33% frame 1 of 3\n",
          "    \"Render a preview\" (job-2): done: {\"frames\":3}\n", "Paired     yes, a personal helper of",
          "ended with exit code 130"})
        EXPECT_NE(result->out.find(text), std::string::npos) << text << "\n" << result->out;
    // Nothing of the jobs' ends is a raw report line or JSON.
    for (auto const* text : {"finished job-", "\"crumbs\""})
        EXPECT_EQ(result->out.find(text), std::string::npos) << text << "\n" << result->out;
    // Act two: the person's chat with Codex on this computer, as a transcript in this order: the
    // person's message, the agent's first words, its question, the answer, the rest of its reply.
    std::size_t at = 0;
    for (auto const* text : {"Linked. Your agents can run with it here.\n",
                             "What the person saw in the chat, in the order it happened:\n"
                             "    You         Please make main.c say hello to the world.\n",
                             "    Codex       Let me look at main.c first.\n", "    Codex asks  Edit main.c\n",
                             "    You answer  Allow once\n",
                             "    Codex       Thanks. main.c now prints \"Hello, world!\".\n\n"
                             "                I listed the other files as well: nothing else needed changing.\n",
                             " running here, 0 task(s) now (device c", "\n  Codex        linked\n",
                             "ended with exit code 130", "No agents lock and no agent adapter left.\nDone.\n"}) {
        auto const found = result->out.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << "\n" << result->out;
        if (found != std::string::npos) at = found;
    }
    for (auto const* text : {"    Approval    allowed\n", "    Chat title  Please make main.c say hello to the world.\n"})
        EXPECT_NE(result->out.find(text), std::string::npos) << text << "\n" << result->out;
    // Nothing of the agent's answer is a raw report line or JSON.
    for (auto const* text : {"reply streaming:", "reply finished:", "\"outcome\""})
        EXPECT_EQ(result->out.find(text), std::string::npos) << text << "\n" << result->out;
}

}  // namespace PALVENOR_TEST_UNIT
