#pragma once
// Real git repositories in a temporary folder. git's configuration is isolated for the test's life:
// HOME, the global and the system configuration files point into the folder, so no setting, hook or
// credential helper of whoever runs the tests plays a part. The repository starts with one commit on
// "main"; worktrees, ignored and untracked files, commits of a chosen date and a bare remote are made
// on request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

struct GitResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs git with `args` in `folder`, in our environment with `extra_env` ("NAME=value") set, and
// `input` on its standard input.
inline GitResult git_run(std::filesystem::path const& folder, std::vector<std::string> const& args,
                         std::vector<std::string> const& extra_env = {}, std::string_view input = {}) {
    platform::ProcessOptions options;
    options.argv = {"git", "-C", folder.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    if (!extra_env.empty()) {
        auto env = platform::current_environment();
        for (auto const& entry : extra_env) {
            auto const eq = entry.find('=');
            platform::env_set(env, entry.substr(0, eq), entry.substr(eq + 1));
        }
        options.env = std::move(env);
    }
    if (!input.empty()) options.in = platform::Stdio::Pipe;
    auto ran = platform::run(options, input, std::chrono::seconds(60));
    if (!ran) return {-1, "", ran.error().text};
    return {ran->status.code, std::move(ran->out), std::move(ran->err)};
}

// The same, failing the test unless git succeeds; its standard output without the last line end.
inline std::string git_ok(std::filesystem::path const& folder, std::vector<std::string> const& args,
                          std::vector<std::string> const& extra_env = {}, std::string_view input = {}) {
    auto result = git_run(folder, args, extra_env, input);
    std::string command = "git";
    for (auto const& arg : args) command += " " + arg;
    EXPECT_EQ(result.code, 0) << command << " in " << folder << ": " << result.err;
    if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

class GitRepo {
public:
    // A repository at "<temporary folder>/<name>" with "README" committed on "main".
    explicit GitRepo(std::string const& name = "repo")
        : m_home(m_dir.path() / "home"),
          m_global(m_dir.path() / "gitconfig"),
          m_system(m_dir.path() / "gitconfig-system"),
          m_main(m_dir.path() / name),
          m_env_home("HOME", m_home.c_str()),
          m_env_global("GIT_CONFIG_GLOBAL", m_global.c_str()),
          m_env_system("GIT_CONFIG_SYSTEM", m_system.c_str()),
          m_env_dir("GIT_DIR", nullptr),
          m_env_work_tree("GIT_WORK_TREE", nullptr),
          m_env_index("GIT_INDEX_FILE", nullptr),
          m_env_askpass("GIT_ASKPASS", nullptr),
          m_env_ssh_askpass("SSH_ASKPASS", nullptr) {
        std::filesystem::create_directories(m_home);
        write_file(m_system, "");
        write_file(m_global,
                   "[user]\n\tname = Test Person\n\temail = person@example.com\n"
                   "[init]\n\tdefaultBranch = main\n"
                   "[commit]\n\tgpgsign = false\n"
                   "[advice]\n\tdetachedHead = false\n");
        git_ok(m_dir.path(), {"init", "--quiet", name});
        commit_file(m_main, "README", "a repository of the tests\n", "start");
    }
    GitRepo(GitRepo const&) = delete;
    GitRepo& operator=(GitRepo const&) = delete;

    std::filesystem::path const& root() const { return m_dir.path(); }
    std::filesystem::path const& main() const { return m_main; }
    std::filesystem::path const& home() const { return m_home; }
    // The shared git folder of the repository and its worktrees.
    std::filesystem::path common_dir() const { return m_main / ".git"; }

    // git in a checkout of the repository (the main one by default), failing the test unless it succeeds.
    std::string git(std::vector<std::string> const& args) const { return git_ok(m_main, args); }
    std::string git(std::filesystem::path const& folder, std::vector<std::string> const& args) const {
        return git_ok(folder, args);
    }

    // Writes a file of a checkout, making its folders; nothing is staged.
    static void write(std::filesystem::path const& checkout, std::string const& file, std::string const& text) {
        write_file(checkout / file, text);
    }
    // Stages everything in the checkout and commits it; the new commit's id. `date` (such as
    // "2020-01-01T00:00:00Z") sets both of its dates.
    std::string commit(std::filesystem::path const& checkout, std::string const& message,
                       std::string const& date = "") const {
        git(checkout, {"add", "--all"});
        std::vector<std::string> env;
        if (!date.empty()) env = {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date};
        git_ok(checkout, {"commit", "--quiet", "--allow-empty", "-m", message}, env);
        return head(checkout);
    }
    std::string commit_file(std::filesystem::path const& checkout, std::string const& file, std::string const& text,
                            std::string const& message, std::string const& date = "") const {
        write(checkout, file, text);
        return commit(checkout, message, date);
    }
    std::string head(std::filesystem::path const& checkout) const { return git(checkout, {"rev-parse", "HEAD"}); }

    // A new worktree at `folder` on a new branch cut from `start`.
    std::filesystem::path add_worktree(std::filesystem::path const& folder, std::string const& branch,
                                       std::string const& start = "HEAD") const {
        git({"worktree", "add", "--quiet", "-b", branch, folder.string(), start});
        return folder;
    }
    // A new worktree at `folder` on no branch, at `start`.
    std::filesystem::path add_detached_worktree(std::filesystem::path const& folder,
                                                std::string const& start = "HEAD") const {
        git({"worktree", "add", "--quiet", "--detach", folder.string(), start});
        return folder;
    }

    // Adds `pattern` to the committed ".gitignore" of the main checkout.
    void ignore(std::string const& pattern) const {
        auto const file = m_main / ".gitignore";
        commit_file(m_main, ".gitignore", read_text(file) + pattern + "\n", "ignore " + pattern);
    }

    // A bare repository beside the main checkout, added as its "origin", with "main" pushed to it.
    std::filesystem::path bare_remote(std::string const& name = "remote.git") const {
        auto const remote = m_dir.path() / name;
        git_ok(m_dir.path(), {"init", "--quiet", "--bare", name});
        git({"remote", "add", "origin", remote.string()});
        git({"push", "--quiet", "origin", "main"});
        return remote;
    }

private:
    TempDir m_dir;
    std::filesystem::path m_home, m_global, m_system, m_main;
    ScopedEnv m_env_home, m_env_global, m_env_system, m_env_dir, m_env_work_tree, m_env_index, m_env_askpass,
        m_env_ssh_askpass;
};

// Sets the file's modification time `age` into the past.
inline void age_file(std::filesystem::path const& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace palvenor::test
