#pragma once
// Real git on repositories in a temporary folder, isolated from the machine's configuration: the
// global and system configuration are files of the sandbox, HOME is a folder of it, and nothing in
// the environment points git at another repository or a password helper. Helpers for the shapes the
// worktree tests need: commits at chosen dates, worktrees, untracked and ignored files, a bare remote.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

struct GitOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

class GitSandbox {
public:
    GitSandbox() {
        write_file(global_config(),
                   "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
                   "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
        write_file(m_dir.path() / "gitconfig-system", "");
        std::filesystem::create_directories(home());
        auto const set = [this](char const* name, std::string const& value) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        };
        auto const unset = [this](char const* name) { m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr)); };
        set("GIT_CONFIG_GLOBAL", global_config().string());
        set("GIT_CONFIG_SYSTEM", (m_dir.path() / "gitconfig-system").string());
        set("GIT_CONFIG_NOSYSTEM", "1");
        set("HOME", home().string());
        set("XDG_CONFIG_HOME", (home() / ".config").string());
        for (char const* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                                 "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_ASKPASS", "SSH_ASKPASS",
                                 "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"})
            unset(name);
    }
    GitSandbox(GitSandbox const&) = delete;
    GitSandbox& operator=(GitSandbox const&) = delete;

    std::filesystem::path const& root() const { return m_dir.path(); }
    std::filesystem::path home() const { return m_dir.path() / "home"; }
    std::filesystem::path global_config() const { return m_dir.path() / "gitconfig"; }

    // git in `dir`, with `extra_env` ("NAME=value") and `input` on its standard input.
    GitOutcome try_git(std::filesystem::path const& dir, std::vector<std::string> const& args,
                       std::vector<std::string> const& extra_env = {}, std::string_view input = "") const {
        platform::ProcessOptions options;
        options.argv = {"git", "-C", dir.string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        auto env = platform::current_environment();
        for (auto const& entry : extra_env) {
            auto const eq = entry.find('=');
            platform::env_set(env, entry.substr(0, eq), entry.substr(eq + 1));
        }
        options.env = std::move(env);
        options.in = input.empty() ? platform::Stdio::Null : platform::Stdio::Pipe;
        auto ran = platform::run(std::move(options), input, std::chrono::seconds(120));
        if (!ran) return GitOutcome{-1, "", ran.error().text};
        return GitOutcome{ran->timed_out ? -1 : ran->status.code, ran->out, ran->err};
    }

    // git that must succeed; its standard output without the final line end.
    std::string git(std::filesystem::path const& dir, std::vector<std::string> const& args,
                    std::vector<std::string> const& extra_env = {}, std::string_view input = "") const {
        auto got = try_git(dir, args, extra_env, input);
        if (got.code != 0) {
            std::string command = "git";
            for (auto const& a : args) command += " " + a;
            throw std::runtime_error(command + " failed in " + dir.string() + ": " + got.err);
        }
        while (!got.out.empty() && (got.out.back() == '\n' || got.out.back() == '\r')) got.out.pop_back();
        return got.out;
    }

    // A repository on "main" with one commit holding README.md.
    std::filesystem::path make_repo(std::string const& name) const {
        auto const dir = m_dir.path() / name;
        std::filesystem::create_directories(dir);
        git(dir, {"init", "-q"});
        commit_file(dir, "README.md", "start\n", "start");
        return dir;
    }

    // Writes the file and commits it; `date` ("2020-01-01T00:00:00Z") sets both commit dates.
    std::string commit_file(std::filesystem::path const& dir, std::string const& file, std::string const& text,
                            std::string const& message, std::string const& date = "") const {
        write_file(dir / file, text);
        git(dir, {"add", "--", file});
        std::vector<std::string> env;
        if (!date.empty()) env = {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date};
        git(dir, {"commit", "-q", "-m", message}, env);
        return head(dir);
    }

    std::string head(std::filesystem::path const& dir) const { return git(dir, {"rev-parse", "HEAD"}); }

    // A worktree at `path` on a new branch from the repository's HEAD.
    void add_worktree(std::filesystem::path const& repo, std::filesystem::path const& path,
                      std::string const& branch) const {
        git(repo, {"worktree", "add", "-q", "-b", branch, path.string()});
    }

    // A bare clone "<name>.git" of the repository, set as its origin with every branch pushed.
    std::filesystem::path add_bare_remote(std::filesystem::path const& repo, std::string const& name) const {
        auto const bare = m_dir.path() / (name + ".git");
        git(m_dir.path(), {"init", "-q", "--bare", bare.string()});
        git(repo, {"remote", "add", "origin", bare.string()});
        git(repo, {"push", "-q", "origin", "--all"});
        git(repo, {"fetch", "-q", "origin"});
        return bare;
    }

    // Sets the file's modification time `age` into the past.
    static void age_file(std::filesystem::path const& path, std::chrono::seconds age) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    }

private:
    TempDir m_dir;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace palvenor::test
