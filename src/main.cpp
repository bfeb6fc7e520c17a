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
#include "src/desktop_module.h"
#include "tray/app/desktop.h"
#include "tray/app/entry.h"
#include "tray/app/setup.h"

// libcurl's RTMP support brings GnuTLS into every start, and GnuTLS starts itself (its random
// source, its PKCS #11 modules) when it is loaded, before main. Nothing here uses GnuTLS: HTTPS goes
// through OpenSSL. GnuTLS skips that start when the program defines this function (the program
// exports it, src/CMakeLists.txt); a library that does use GnuTLS starts it with gnutls_global_init.
extern "C" int _gnutls_global_init_skip() { return 1; }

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

// Where the global options at the start of the words end: the index of the first other word.
std::size_t after_global_options(std::vector<std::string> const& words) {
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
    return i;
}

// The command line takes its global options before the command word too
// (`palvenor-helper --workspace OTHER pair ADDRESS`): a start whose words hold a command word after
// global options is the command-line tool. Global options alone start the tray app.
bool is_command_line(std::vector<std::string> const& words) {
    if (words.size() > 1 && is_command_word(words[1])) return true;
    std::size_t const i = after_global_options(words);
    return i > 1 && i < words.size() && is_command_word(words[i]);
}

// A start that is not the command line's is the tray app's only with the words the tray app is started
// with: none (global options alone), "--hidden" (at login, after an update) or one link of its scheme
// (the link handler's `%u`, a later start handing its link to the running app). Any other first word
// is a mistyped command or option: a usage error, and no tray app starts.
int refuse_unknown_start(std::vector<std::string> const& words) {
    std::size_t const i = after_global_options(words);
    if (i >= words.size()) return 0;
    auto const& word = words[i];
    if (word == "--hidden" || palvenor::tray::opened_link({words.front(), word})) return 0;
    char const* const kind = word.size() > 1 && word.starts_with('-') ? "option" : "command";
    std::fprintf(stderr, "unknown %s %s: see %s --help\n", kind, word.c_str(), palvenor::helper::kProgramName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back(palvenor::helper::kProgramName);
    bool const command_line = is_command_line(words);
    if (!command_line) {
        if (int const refused = refuse_unknown_start(words)) return refused;
        // The tray app takes the interrupts first thing: one that comes while it starts, on whichever
        // thread (a desktop library's own included), waits for its handler.
        (void)palvenor::platform::take_interrupts();
    }
    (void)palvenor::helper::mark_managed();
    if (command_line) return palvenor::helper::cli_main(words);
    auto const program = palvenor::platform::program_path().value_or(words.front());
    // The desktop shell comes from the module this program carries, loaded only here.
    auto shell = palvenor::tray::load_desktop_shell(palvenor::desktop_module(),
                                                    {words, program, palvenor::helper::helper_home()});
    int const code =
        shell ? palvenor::tray::app_main(words, **shell) : palvenor::tray::start_failed(shell.error());
    // The tray app's threads are never joined: the process ends here, without the static clean-up
    // that they might still be using.
    std::fflush(nullptr);
    std::_Exit(code);
}
