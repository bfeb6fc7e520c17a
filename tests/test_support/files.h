#pragma once
// Small file and environment helpers shared by the tests.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/programs.h"
#include "platform/files.h"

namespace palvenor::test {

// Writes `text` to `path`, making its folders; `executable` makes it runnable by its owner.
inline void write_file(std::filesystem::path const& path, std::string_view text, bool executable = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The file's content, or an empty text when it cannot be read.
inline std::string read_text(std::filesystem::path const& path) {
    return platform::read_file(path).value_or("");
}

// The lines of `text`, without their line ends; a last line without one counts.
inline std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Sets (or, given nullptr, removes) an environment variable for one scope. The agent host's program
// lookups depend on PATH and HOME: setting either forgets the lookups made before, and its end forgets
// those made meanwhile.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : m_name(name) {
        if (char const* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
        forget_lookups();
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
        forget_lookups();
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    void forget_lookups() const {
        if (std::string_view(m_name) == "PATH" || std::string_view(m_name) == "HOME") agent::forget_program_cache();
    }

    char const* m_name;
    std::optional<std::string> m_old;
};

}  // namespace palvenor::test
