// palvenor-bench-task-changes: times the changes record of a task with 5,000 changed files and about
// 50 MB of diff, once as a branch and once as a worktree's uncommitted change (a fifth of its files
// new and untracked), beside git itself writing the same diff to /dev/null (for the worktree, after
// "add -N" on a copy of its index), and the record's memory growth.
//   palvenor-bench-task-changes [files] [rounds]
// Each measured record is computed in a process of its own ("record <repo> <key>" mode of this
// program), which reports its resident memory before and its peak after, and the processor time it
// and the git runs it waited for used; git's processor time is that of the shell running it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/proc_status.h"
#include "helper/agent-host/src/changes/record.h"
#include "platform/process.h"

namespace fs = std::filesystem;
namespace agent = palvenor::agent;
using Clock = std::chrono::steady_clock;

namespace {

using palvenor::bench::status_kib;

void git(fs::path const& folder, std::vector<std::string> const& args, std::vector<std::string> env_extra = {}) {
    palvenor::platform::ProcessOptions o;
    o.argv = {"git", "-C", folder.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto env = palvenor::platform::current_environment();
    for (auto const& e : env_extra) palvenor::platform::env_set(env, e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    o.env = env;
    o.out = palvenor::platform::Stdio::Null;
    auto ran = palvenor::platform::run(o, "", std::chrono::minutes(10));
    if (!ran || ran->status.code != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args.empty() ? "" : args[0].c_str(), ran ? ran->err.c_str() : ran.error().text.c_str());
        std::exit(1);
    }
}

std::string git_out(fs::path const& folder, std::vector<std::string> const& args) {
    palvenor::platform::ProcessOptions o;
    o.argv = {"git", "-C", folder.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto ran = palvenor::platform::run(o, "", std::chrono::minutes(10));
    if (!ran || ran->status.code != 0) std::exit(1);
    auto out = ran->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// About 10 KB of changed lines for file `i`.
std::string changed_text(int i) {
    std::string out;
    for (int line = 0; line < 160; ++line) out += fmt::format("changed line {} of file {} {}\n", line, i, std::string(30, 'x'));
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The processor time (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
    double seconds = 0;
    double cpu = 0;
};

Timed time_shell(std::string const& script) {
    auto const start = Clock::now();
    double const cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(script.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", script.c_str());
        std::exit(1);
    }
    return {seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
}

struct Measured {
    double seconds = 0;
    double cpu = 0;  // the record's process and the git runs it waited for
    double peak_growth_mib = 0;
    std::size_t kept = 0;
    std::size_t files = 0;
    std::string source;
};

// Runs "record <repo> <key>" in a child and reads its one line of figures.
Measured measure(char const* self, fs::path const& repo, std::string const& key) {
    palvenor::platform::ProcessOptions o;
    o.argv = {self, "record", repo.string(), key};
    auto ran = palvenor::platform::run(o, "", std::chrono::minutes(10));
    if (!ran || ran->status.code != 0) {
        std::fprintf(stderr, "record failed: %s\n", ran ? ran->err.c_str() : ran.error().text.c_str());
        std::exit(1);
    }
    Measured m;
    char source[32] = {};
    std::sscanf(ran->out.c_str(), "%lf %lf %lf %zu %zu %31s", &m.seconds, &m.cpu, &m.peak_growth_mib, &m.kept, &m.files,
                source);
    m.source = source;
    return m;
}

int record_mode(fs::path const& repo, std::string const& key) {
    long const before = status_kib("VmRSS:");
    double const cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    auto const start = Clock::now();
    auto const found = agent::compute_changes(repo, key);
    double const took = seconds_since(start);
    double const cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    long const peak = status_kib("VmHWM:");
    if (!found || !*found) {
        std::fprintf(stderr, "no record: %s\n", found ? "nothing found" : found.error().text.c_str());
        return 1;
    }
    std::printf("%f %f %f %zu %zu %s\n", took, cpu, static_cast<double>(peak - before) / 1024.0, (*found)->diff.size(),
                (*found)->files.size(), (*found)->source.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "record") return record_mode(argv[2], argv[3]);
    int const files = argc > 1 ? std::atoi(argv[1]) : 5000;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/palvenor-bench-changes-XXXXXX";
    fs::path const root = ::mkdtemp(tmpl);
    auto const repo = root / "shop";
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_SYSTEM", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    git(root, {"init", "--quiet", "-b", "main", "shop"});
    for (int i = 0; i < files; ++i) write(repo / fmt::format("d{:02}", i % 50) / fmt::format("f{}.txt", i), "start\n");
    git(repo, {"add", "--all"});
    git(repo, {"commit", "--quiet", "-m", "start"});
    auto const base = git_out(repo, {"rev-parse", "HEAD"});

    // The branch: every file changed and committed.
    git(repo, {"checkout", "--quiet", "-b", "task/abc-1"});
    for (int i = 0; i < files; ++i) write(repo / fmt::format("d{:02}", i % 50) / fmt::format("f{}.txt", i), changed_text(i));
    git(repo, {"add", "--all"});
    git(repo, {"commit", "--quiet", "-m", "work"});
    auto const tip = git_out(repo, {"rev-parse", "HEAD"});
    git(repo, {"checkout", "--quiet", "main"});

    // The worktree: four fifths of the files changed, a fifth new and untracked, nothing committed.
    auto const wt = root / "shop.worktrees" / "task-abc-2";
    git(repo, {"worktree", "add", "--quiet", "-b", "task/abc-2", wt.string(), "main"});
    for (int i = 0; i < files; ++i) {
        auto const dir = wt / fmt::format("d{:02}", i % 50);
        if (i % 5 == 0) write(dir / fmt::format("new{}.txt", i), changed_text(i));
        else write(dir / fmt::format("f{}.txt", i), changed_text(i));
    }

    std::string const opts = "-c core.quotepath=off diff --no-color --no-ext-diff --no-textconv --find-renames "
                             "--src-prefix=a/ --dst-prefix=b/";
    auto const branch_diff = fmt::format("git -C '{}' {} {} {} > /dev/null", repo.string(), opts, base, tip);
    auto const index = root / "bench.index";
    auto const worktree_diff =
        fmt::format("cp -p \"$(git -C '{0}' rev-parse --path-format=absolute --git-path index)\" '{1}' && "
                    "GIT_INDEX_FILE='{1}' git -C '{0}' add --intent-to-add --all . && "
                    "GIT_INDEX_FILE='{1}' git -C '{0}' {2} {3} > /dev/null && rm -f '{1}'",
                    wt.string(), index.string(), opts, base);

    std::printf("task changes, %d changed files, best of %d rounds\n", files, rounds);
    struct Way {
        char const* name;
        std::string key;
        std::string reference;
    };
    Way const ways[] = {{"as a branch", "ABC-1", branch_diff}, {"as a worktree's change", "ABC-2", worktree_diff}};
    for (auto const& way : ways) {
        double best_git = 1e9, best_ours = 1e9, best_git_cpu = 1e9, best_ours_cpu = 1e9, peak = 0;
        Measured last;
        for (int r = 0; r < rounds; ++r) {
            auto const reference = time_shell(way.reference);
            best_git = std::min(best_git, reference.seconds);
            best_git_cpu = std::min(best_git_cpu, reference.cpu);
            last = measure(argv[0], repo, way.key);
            best_ours = std::min(best_ours, last.seconds);
            best_ours_cpu = std::min(best_ours_cpu, last.cpu);
            peak = std::max(peak, last.peak_growth_mib);
        }
        std::printf("  %s (%s)\n", way.name, last.source.c_str());
        std::printf("    git diff > /dev/null   %.3f s  (processor time %.3f s)\n", best_git, best_git_cpu);
        std::printf("    changes record         %.3f s  (ratio %.2f, goal at most 1.30; processor time %.3f s, ratio %.2f)\n",
                    best_ours, best_ours / best_git, best_ours_cpu, best_ours_cpu / best_git_cpu);
        std::printf("    peak memory growth     %.1f MiB (goal at most 24 MiB)\n", peak);
        std::printf("    kept diff              %zu bytes (limit 4194304), %zu files listed\n", last.kept, last.files);
    }
    std::printf("  the branch's diff: %s,", git_out(repo, {"diff", "--shortstat", base, tip}).c_str());
    std::fflush(stdout);
    time_shell(fmt::format("git -C '{}' {} {} {} | wc -c | tr -d '\\n'; echo ' bytes'", repo.string(), opts, base, tip));
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
