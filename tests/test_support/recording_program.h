#pragma once
// A stand-in program (a real python3 script) that records how it was started: its arguments, its
// working folder and the PALVENOR_* variables of a launch in their order, as one JSON file written
// whole (through a rename), so that a test can wait for it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/real_python.h"

namespace palvenor::test {

inline void write_recording_program(std::filesystem::path const& program, std::filesystem::path const& record) {
    write_file(program,
               "#!" + real_python() +
                   "\nimport json, os, sys\n"
                   "names = {'TOOL', 'REPO_REMOTE', 'REPO_PATH', 'BRANCH', 'SHA', 'PROMPT_ID', 'PROMPT_TEXT'}\n"
                   "env = [[k, v] for k, v in os.environ.items() if k.startswith('PALVENOR_') and k[9:] in names]\n"
                   "out = " + "'" + record.string() + "'\n"
                   "with open(out + '.part', 'w') as f:\n"
                   "    json.dump({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': env, 'path': os.environ.get('PATH', '')}, f)\n"
                   "os.rename(out + '.part', out)\n",
               true);
}

// Name and value pairs as the record holds them: an array of two-text arrays.
inline json::Value env_pairs(std::vector<std::pair<std::string, std::string>> const& pairs) {
    json::Value out = json::Value::array();
    for (auto const& [name, value] : pairs) out.push_back(json::Value::array({name, value}));
    return out;
}

// The record once it was written, within `limit`.
inline std::optional<json::Value> wait_for_record(std::filesystem::path const& record,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto text = platform::read_file(record)) return json::Value::parse(*text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace palvenor::test
