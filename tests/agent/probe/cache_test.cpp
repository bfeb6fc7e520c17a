// ctest-label: changes
#include "helper/agent-host/src/probe/cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/programs.h"
#include "test_support/git_repo.h"
#include "test_support/run_async.h"
#include "tests/agent/probe/probe_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// A cache on a clock the test moves, and a git of the test's own in the first tool folder that counts
// its runs.
struct CacheBench {
    test::GitRepo git;
    // The cache's clock reads this field through a captured this, so moving it forward ages the
    // entries without waiting. The bench must therefore stay at one address.
    Clock::time_point now = Clock::now();
    // Limits a loaded machine keeps within; the defaults are 2 s a command and 3 s in all.
    ProbeCache cache{[this] { return now; }, ProbeCacheLimits{.life = 60s, .per_command = 20s, .budget = 30s}};
    test::ProbePrograms programs;
    CacheBench() {
        auto const bin = git.home() / ".local" / "bin";
        fs::create_directories(bin);
        fs::copy_file(programs.git, bin / "git");
        // Drops remembered program locations, so the next lookup finds the counting git that was
        // just copied in.
        forget_program_cache();
    }
    // Runs before the members are destroyed and forgets the path to this bench's git, which a
    // later test could otherwise still look up.
    ~CacheBench() { forget_program_cache(); }
    // The 60 s limit on the wait lies above the cache's 30 s budget, so a slow probe ends by its
    // own limit first.
    WorkspaceProbe probe(fs::path const& folder, std::string kind) {
        return test::run_async(probe_cached(folder, std::move(kind), cache), 60s);
    }
    std::size_t git_runs() const { return programs.calls().size(); }
};

TEST(ProbeCache, AProbeServesTheSameFolderAndKindForAMinute) {
    CacheBench b;
    auto const repo = b.git.main();
    auto const first = b.probe(repo, "repo");
    ASSERT_FALSE(first["git"].is_null());
    auto const runs = b.git_runs();
    // The steps below detect a probe by a growing count, which works only if a probe really runs
    // this git.
    ASSERT_GE(runs, 3u);

    struct Step {
        char const* name;
        std::chrono::seconds later;
        fs::path folder;
        char const* kind;
        bool probed;
    };
    // The waits add up: the folder kind is probed at 30 s, served at 59 s when it is 29 s old, and
    // probed again at 90 s. An entry of exactly 60 s is thus already too old.
    Step const steps[] = {
        {"30 s later", 30s, repo, "repo", false},
        {"the same folder written otherwise", 0s, repo.string() + "//./", "repo", false},
        {"another kind", 0s, repo, "folder", true},
        {"the new kind is kept", 29s, repo, "folder", false},
        {"60 s after the last probe", 31s, repo, "folder", true},
    };
    auto last = first;
    auto seen = runs;
    for (auto const& s : steps) {
        b.now += s.later;
        auto const result = b.probe(s.folder, s.kind);
        EXPECT_EQ(b.git_runs() > seen, s.probed) << s.name;
        // A served result must equal the one from the step before, which had the same kind.
        if (!s.probed) EXPECT_EQ(result, last) << s.name;
        EXPECT_EQ(result["kind"], s.kind) << s.name;
        seen = b.git_runs();
        last = result;
    }
}

TEST(ProbeCache, PartialProbesAndProbesWithoutGitAreKeptToo) {
    CacheBench b;
    // A partial probe (git past its limit) is reused like any other.
    ProbeCache slow{[&] { return b.now; }, ProbeCacheLimits{.life = 60s, .per_command = 300ms, .budget = 1s}};
    // Stands in for git: it logs its arguments as the counting git does, then hangs. With exec the
    // sleep takes over the shell's process, so ending that process leaves no child running. At 300
    // ms a command it cannot finish.
    test::write_file(b.git.home() / ".local" / "bin" / "git", "#!/bin/sh\necho \"$*\" >> '" +
                                                                  (b.programs.dir.path() / "calls").string() +
                                                                  "'\nexec sleep 30\n", true);
    forget_program_cache();
    auto const partial = test::run_async(probe_cached(b.git.main(), "repo", slow), 60s);
    EXPECT_EQ(partial["partial"], true);
    auto const runs = b.git_runs();
    EXPECT_EQ(test::run_async(probe_cached(b.git.main(), "repo", slow), 60s), partial);
    EXPECT_EQ(b.git_runs(), runs);

    // Without git on this computer the probe says nothing of git, and is cached as well.
    test::TempDir empty;
    test::ScopedEnv home("HOME", empty.path().c_str());
    test::ScopedEnv path("PATH", empty.path().c_str());
    forget_program_cache();
    // Emptying HOME and PATH does not hide a git in a tool folder elsewhere, and the case cannot
    // be tested on such a computer.
    if (locate_program("git", paths::OpenTool::claude_code)) GTEST_SKIP() << "git lies in a tool folder";
    auto const without = b.probe(b.git.main(), "repo");
    EXPECT_TRUE(without["git"].is_null());
    EXPECT_EQ(without["partial"], false);
    // The partial probe went into the other cache, so this one holds just the probe made without
    // git.
    EXPECT_EQ(b.cache.size(), 1u);
    EXPECT_EQ(b.probe(b.git.main(), "repo"), without);
    // A stored probe drops the entries past the minute.
    b.now += 60s;
    // The older entry is now exactly 60 s old. Storing this one removes it, so the size stays 1
    // instead of growing to 2.
    b.probe(b.git.root(), "folder");
    EXPECT_EQ(b.cache.size(), 1u);
}

TEST(ProbeCache, ATaskWithoutAFolderIsNotProbedAndItsPreambleSaysSo) {
    CacheBench b;
    std::vector<std::string> order;
    // The two type arguments are what fetch and replay yield, and they come back as a tuple. Each
    // step notes its name in order, which shows that the preamble is built before fetch receives
    // it.
    PreambleSteps<std::string, int> steps{
        .build = [&](std::optional<WorkspaceProbe> const& probe) {
            order.push_back(probe ? "built with " + json::write_compact((*probe)["kind"]) : "built without a probe");
            return json::Value{{"probe", probe ? *probe : json::Value()}};
        },
        .fetch = [&](json::Value preamble) -> Task<std::string> {
            order.push_back("fetch");
            co_return json::write_compact(preamble["probe"].is_null() ? json::Value() : preamble["probe"]["kind"]);
        },
        .replay = [&]() -> Task<int> {
            order.push_back("replay");
            co_return 7;
        },
    };
    auto const without = test::run_async(probe_for_task(std::nullopt, "scratch", steps), 60s);
    EXPECT_EQ(without, (std::tuple<std::string, int>{"null", 7}));
    // With no folder, git must not run at all, and the preamble gets a null probe, which fetch
    // writes out as "null".
    EXPECT_EQ(b.git_runs(), 0u);
    // With a folder: the probe of the process-wide cache goes into the preamble.
    auto const with = test::run_async(probe_for_task(b.git.main(), "repo", steps), 60s);
    // The quotes belong to the value, because fetch returns the kind as JSON text.
    EXPECT_EQ(with, (std::tuple<std::string, int>{R"("repo")", 7}));
    EXPECT_EQ(order, (std::vector<std::string>{"built without a probe", "fetch", "replay", R"(built with "repo")", "fetch",
                                               "replay"}));
}

}  // namespace PALVENOR_TEST_UNIT
