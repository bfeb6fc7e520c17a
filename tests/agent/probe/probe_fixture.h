#pragma once
// Stand-ins for the probe's programs: a git that logs its calls and runs the real one (or first a shell
// snippet of the test), and a docker that prints the test's container lines, or hangs when told to.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

struct ProbePrograms {
    TempDir dir;
    std::filesystem::path git = dir.path() / "git";
    std::filesystem::path docker = dir.path() / "docker";

    explicit ProbePrograms(std::string const& git_snippet = "") {
        auto const real = platform::find_program("git");
        write_file(git, fmt::format("#!/bin/sh\necho \"$*\" >> '{0}/calls'\n{1}\nexec '{2}' \"$@\"\n", dir.path().string(),
                                    git_snippet, real ? real->string() : "git"),
                   true);
        write_file(docker,
                   fmt::format("#!/bin/sh\necho \"docker $*\" >> '{0}/calls'\n"
                               "if [ -f '{0}/docker.hang' ]; then echo $$ > '{0}/docker.pid'; exec sleep 600; fi\n"
                               "cat '{0}/containers' 2>/dev/null\nexit 0\n",
                               dir.path().string()),
                   true);
    }
    void containers(std::string const& lines) const { write_file(dir.path() / "containers", lines); }
    void hang_docker() const { write_file(dir.path() / "docker.hang", ""); }
    pid_t docker_pid() const {
        std::ifstream in(dir.path() / "docker.pid");
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir.path() / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool ran(std::string const& word) const {
        for (auto const& call : calls())
            if (call.find(word) != std::string::npos) return true;
        return false;
    }
};

}  // namespace palvenor::test
