#pragma once
// A stand-in `xdg-open` put first on PATH for the life of the object: each call appends its
// argument as one line to a record file, which the test reads back.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

namespace palvenor::test {

class RecordingOpener {
public:
    RecordingOpener() {
        auto const script = m_dir.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        char const* old = std::getenv("PATH");
        m_old_path = old ? old : "";
        std::string const path = m_dir.path().string() + (m_old_path.empty() ? "" : ":" + m_old_path);
        ::setenv("PATH", path.c_str(), 1);
    }
    ~RecordingOpener() { ::setenv("PATH", m_old_path.c_str(), 1); }
    RecordingOpener(RecordingOpener const&) = delete;
    RecordingOpener& operator=(RecordingOpener const&) = delete;

    std::filesystem::path record() const { return m_dir.path() / "calls.txt"; }

    // The recorded arguments, once at least `count` arrived or `limit` passed.
    std::vector<std::string> calls(std::size_t count = 1,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const {
        auto const until = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> lines;
        for (;;) {
            lines.clear();
            std::ifstream in(record());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count || std::chrono::steady_clock::now() >= until) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    TempDir m_dir;
    std::string m_old_path;
};

}  // namespace palvenor::test
