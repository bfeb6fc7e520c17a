#pragma once
// Runs the built `palvenor-helper` as a real process with a home of its own, and a stand-in
// `systemctl` that records its calls and answers from files the test writes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

inline std::filesystem::path helper_program() {
    return std::filesystem::path(PALVENOR_BINARY_DIR) / "src" / "palvenor-helper";
}

// This build's helper as an installed copy: linked (or copied) into `dir` as "palvenor-helper"
// beside an "uninstall.exe". Answers the copy's path; updating it leaves the build's own file alone.
inline std::filesystem::path installed_copy(std::filesystem::path const& dir) {
    auto const program = dir / "palvenor-helper";
    std::filesystem::create_directories(dir);
    std::error_code ec;
    std::filesystem::create_hard_link(helper_program(), program, ec);
    if (ec) std::filesystem::copy_file(helper_program(), program);
    std::ofstream(dir / "uninstall.exe").flush();
    return program;
}

// A folder put first on the child's PATH holding a `systemctl` script: each call appends its
// arguments as one line to "calls.txt"; `show` prints the file "show.txt" (when present); a call
// whose first argument has a file "fail-<arg>.txt" prints that file to standard error and fails.
class RecordingSystemctl {
public:
    RecordingSystemctl() {
        auto const script = m_dir.path() / "systemctl";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "d='" << m_dir.path().string() << "'\n"
                                 "printf '%s\\n' \"$*\" >> \"$d/calls.txt\"\n"
                                 "if [ -f \"$d/fail-$1.txt\" ]; then cat \"$d/fail-$1.txt\" >&2; exit 1; fi\n"
                                 "if [ \"$1\" = show ] && [ -f \"$d/show.txt\" ]; then cat \"$d/show.txt\"; fi\n"
                                 "exit 0\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::filesystem::path const& dir() const { return m_dir.path(); }
    void set_state(std::string const& load, std::string const& active) const {
        std::ofstream(m_dir.path() / "show.txt") << "LoadState=" << load << "\nActiveState=" << active << "\n";
    }
    void fail(std::string const& verb, std::string const& text) const {
        std::ofstream(m_dir.path() / ("fail-" + verb + ".txt")) << text << "\n";
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(m_dir.path() / "calls.txt");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir m_dir;
};

// The child's environment: ours, with the home, the unit folder and PATH set.
struct HelperEnv {
    std::filesystem::path home;
    std::filesystem::path path_first;   // put before our PATH when not empty
    std::vector<std::pair<std::string, std::string>> extra;

    std::vector<std::string> entries() const {
        auto env = platform::current_environment();
        std::vector<std::string> kept;
        for (auto const& e : env)
            if (!e.starts_with("PALVENOR_HELPER_") && !e.starts_with("SUDO_") && !e.starts_with("INVOCATION_ID="))
                kept.push_back(e);
        if (!home.empty()) platform::env_set(kept, "PALVENOR_HELPER_HOME", home.string());
        if (!path_first.empty()) {
            auto const old = platform::env_lookup(kept, "PATH").value_or("/usr/bin:/bin");
            platform::env_set(kept, "PATH", path_first.string() + ":" + old);
        }
        for (auto const& [k, v] : extra) platform::env_set(kept, k, v);
        return kept;
    }
};

// What `agents link` printed, without the line that says a slow adapter start is awaited: a loaded
// machine may take the 10 s that bring it.
inline std::string without_start_wait(std::string const& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("still waiting for the ")) kept += line + "\n";
    return kept;
}

// Runs the helper to its end. `limit` only bounds a helper that hangs: a run takes half a second
// alone, but the sanitized program (and the Python it may start) came near twenty seconds a run on a
// machine running the whole suite at once.
inline platform::RunResult run_helper(std::vector<std::string> args, HelperEnv const& env = {},
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(90'000),
                                      std::filesystem::path const& program = helper_program()) {
    platform::ProcessOptions options;
    options.argv.push_back(program.string());
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.env = env.entries();
    auto result = platform::run(options, "", limit);
    return result ? *result : platform::RunResult{};
}

}  // namespace palvenor::test
