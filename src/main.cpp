// The process entry: the command-line words make this process the command-line tool; any other start
// is the tray app.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "helper/src/cli/cli.h"
#include "helper/src/home/home.h"
#include "platform/program.h"
#include "platform/signals.h"
#include "tray/app/entry.h"
#include "tray/app/options.h"
#include "tray/gtk/application.h"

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

// The command line takes its global options before the command word too
// (`palvenor-helper --workspace OTHER pair ADDRESS`): a start whose words hold a command word after
// global options is the command-line tool. Global options alone start the tray app.
bool is_command_line(std::vector<std::string> const& words) {
    if (words.size() > 1 && is_command_word(words[1])) return true;
    std::size_t i = 1;
    while (i < words.size()) {
        std::string_view const word = words[i];
        if (word == "--home" || word == "--workspace")
            i += 2;
        else if (word == "--managed" || word.starts_with("--home=") || word.starts_with("--workspace="))
            i += 1;
        else
            break;
    }
    return i > 1 && i < words.size() && is_command_word(words[i]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back(palvenor::helper::kProgramName);
    bool const command_line = is_command_line(words);
    // The tray app takes the interrupts first thing: one that comes while it starts, on whichever
    // thread (a desktop library's own included), waits for its handler.
    if (!command_line) (void)palvenor::platform::take_interrupts();
    (void)palvenor::helper::mark_managed();
    if (command_line) return palvenor::helper::cli_main(words);
    palvenor::tray::set_app_options(palvenor::tray::default_app_options());
    auto const program = palvenor::platform::program_path().value_or(words.front());
    palvenor::tray::GtkShell shell(words, program, palvenor::helper::helper_home());
    int const code = palvenor::tray::app_main(words, shell);
    // The tray app's threads are never joined: the process ends here, without the static clean-up
    // that they might still be using.
    std::fflush(nullptr);
    std::_Exit(code);
}
