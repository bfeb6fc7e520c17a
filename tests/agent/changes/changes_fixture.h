#pragma once
// A repository "shop" for the changes tests, with its worktrees folder beside it, landings by the real
// landing script, and a git of the test's own placed first among the tool folders (it runs the real
// git after a shell snippet of the test, and logs every call).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/lane/land_script.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/git_repo.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

struct ChangesBench {
    GitRepo git{"shop"};
    std::filesystem::path repo = git.main();
    std::filesystem::path lanes = git.root() / "shop.worktrees";
    std::filesystem::path history = repo / ".git" / "palvenor" / "history";
    TempDir temp;
    ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};

    ChangesBench() { agent::forget_program_cache(); }
    ~ChangesBench() { agent::forget_program_cache(); }

    std::filesystem::path worktree(std::string const& branch) const {
        std::string leaf = branch;
        for (auto& c : leaf)
            if (c == '/') c = '-';
        return git.add_worktree(lanes / leaf, branch);
    }
    // Lands the worktree's branch with the landing script, as an agent does from its worktree.
    void land(std::filesystem::path const& worktree) const {
        auto const script = repo / ".git" / "palvenor" / "land.sh";
        write_file(script, std::string(agent::land_script_text()));
        platform::ProcessOptions landing;
        landing.argv = {"dash", script.string()};
        landing.cwd = worktree;
        auto const landed = platform::run(landing, "", std::chrono::seconds(120));
        ASSERT_TRUE(landed) << landed.error().text;
        ASSERT_EQ(landed->status.code, 0) << landed->out << landed->err;
    }
    // A git found before the real one: `snippet` runs first with the arguments in "$*".
    void wrap_git(std::string const& snippet) const {
        auto const real = platform::find_program("git");
        ASSERT_TRUE(real);
        write_file(git.home() / ".local" / "bin" / "git",
                   fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n{}\nexec '{}' \"$@\"\n", calls_file().string(), snippet,
                               real->string()),
                   true);
        agent::forget_program_cache();
    }
    std::filesystem::path calls_file() const { return git.root() / "git-calls"; }
    std::vector<std::string> git_calls() const {
        std::vector<std::string> out;
        std::ifstream in(calls_file());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // What the temporary folder holds.
    std::vector<std::filesystem::path> temp_entries() const {
        std::vector<std::filesystem::path> out;
        for (auto const& entry : std::filesystem::directory_iterator(temp.path())) out.push_back(entry.path());
        return out;
    }
};

}  // namespace palvenor::test
