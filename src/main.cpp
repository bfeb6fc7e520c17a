// The process entry: the command-line words make this process the command-line tool; any other start
// is the tray app.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/cli/cli.h"
#include "helper/src/home/home.h"

namespace {

// The first arguments that make this process the command-line tool, compared whole and exactly.
constexpr std::array<std::string_view, 17> kCommandWords{
    "-h",      "-V",      "run",     "pair",     "apps",    "help",    "status",    "rename",    "unpair",
    "update",  "agents",  "--home",  "--help",   "actions", "service", "--managed", "--version",
};

bool is_command_word(std::string_view word) {
    for (auto const w : kCommandWords)
        if (w == word) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    (void)palvenor::helper::mark_managed();
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back(palvenor::helper::kProgramName);
    std::string_view const first = words.size() > 1 ? std::string_view(words[1]) : std::string_view();
    if (is_command_word(first)) return palvenor::helper::cli_main(words);
    // The tray app is not part of this build: its start shows the command line's help instead.
    return palvenor::helper::cli_main({words.front()});
}
