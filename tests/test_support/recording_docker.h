#pragma once
// A stand-in for docker: records every call (one argument a line, then its working folder and PATH)
// and answers from cue files beside it. The key of a call is the listed folder's last part for a
// listing of a folder's stacks, "members-{project}" for a listing of a project's containers, and the
// project for a compose call: KEY.out is printed, KEY.err goes to standard error, KEY.code is the
// exit code, and KEY.hang makes it wait on a child of its own (whose pid it writes to KEY.pid) that
// holds the output pipe open. A project's containers run, unless cued, from the folder listed last.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support/files.h"

namespace palvenor::test {

inline constexpr char kRecordingDockerScript[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done
  printf 'cwd=%s\npath=%s\n--end--\n' "$(pwd -P)" "$PATH"; } >> "$dir/calls"
case "$1" in
  ps)
    case "$4" in
      label=com.docker.compose.project=*) key="members-${4#label=com.docker.compose.project=}" ;;
      *) key=${4##*/}; printf '%s\n' "${4#label=com.docker.compose.project.working_dir=}" > "$dir/last-folder" ;;
    esac ;;
  compose) key=$3 ;;
  *) key=other ;;
esac
if [ -f "$dir/$key.hang" ]; then sleep 600 & echo $! > "$dir/$key.pid.new"; mv "$dir/$key.pid.new" "$dir/$key.pid"; wait; fi
case "$key" in members-*) [ -f "$dir/$key.out" ] || cat "$dir/last-folder" ;; esac
[ -f "$dir/$key.out" ] && cat "$dir/$key.out"
[ -f "$dir/$key.err" ] && cat "$dir/$key.err" >&2
[ -f "$dir/$key.code" ] && exit "$(cat "$dir/$key.code")"
exit 0
)sh";

struct DockerCall {
    std::vector<std::string> argv;
    std::string cwd;
    std::string path;
};

class RecordingDocker {
public:
    // Writes the stand-in as "docker" into `bin`.
    explicit RecordingDocker(std::filesystem::path bin) : m_bin(std::move(bin)) {
        write_file(program(), kRecordingDockerScript, true);
    }
    std::filesystem::path const& bin() const { return m_bin; }
    std::filesystem::path program() const { return m_bin / "docker"; }
    void cue(std::string const& key, std::string const& kind, std::string const& bytes) const {
        write_file(m_bin / (key + "." + kind), bytes);
    }
    pid_t hung_pid(std::string const& key) const {
        std::ifstream in(m_bin / (key + ".pid"));
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    bool called() const { return std::filesystem::exists(m_bin / "calls"); }
    std::vector<DockerCall> calls() const {
        std::vector<DockerCall> out;
        std::ifstream in(m_bin / "calls");
        DockerCall call;
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--") out.push_back(std::exchange(call, {}));
            else if (line.starts_with("cwd=")) call.cwd = line.substr(4);
            else if (line.starts_with("path=")) call.path = line.substr(5);
            else call.argv.push_back(line);
        }
        return out;
    }
    std::vector<std::vector<std::string>> argvs() const {
        std::vector<std::vector<std::string>> out;
        for (auto& call : calls()) out.push_back(std::move(call.argv));
        return out;
    }

    // The command lines the reaping runs, as the stand-in records them.
    static std::vector<std::string> listing(std::filesystem::path const& folder) {
        return {"ps", "-a", "--filter", "label=com.docker.compose.project.working_dir=" + folder.string(), "--format",
                R"({{.Label "com.docker.compose.project"}})"};
    }
    static std::vector<std::string> members(std::string const& project) {
        return {"ps", "-a", "--filter", "label=com.docker.compose.project=" + project, "--format",
                R"({{.Label "com.docker.compose.project.working_dir"}})"};
    }
    static std::vector<std::string> take_down(std::string const& project, bool volumes) {
        if (volumes) return {"compose", "-p", project, "down", "--volumes", "--remove-orphans"};
        return {"compose", "-p", project, "down", "--remove-orphans"};
    }

private:
    std::filesystem::path m_bin;
};

}  // namespace palvenor::test
