// The command line's main function, its exit codes, the choice of workspaces and the commands that
// run on the main thread to their end: rename and the service commands.
#include "helper/src/cli/cli.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "helper/src/api/api.h"
#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/home/migrate.h"
#include "helper/src/home/secret.h"
#include "helper/src/link/service.h"
#include "platform/program.h"
#include "platform/signals.h"

namespace palvenor::helper {

namespace {

// Writes by length, because a string_view need not end in a NUL. The flush makes the line appear
// at once even when the stream is a pipe or a file.
void write_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Joins several lambdas into one visitor for std::visit, which picks the lambda by the type of the
// alternative held. As the lambdas below name their types, a new command without a lambda of its
// own does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // for compilers without deduction for aggregates (clang 16)

// Turns an outcome into an exit code: an error goes to stderr with 1, a text to stdout with 0. An
// empty text is a success with nothing to say and prints no blank line.
int print_outcome(std::expected<std::string, Error> const& outcome) {
    if (!outcome) {
        print_err(outcome.error().text);
        return 1;
    }
    if (!outcome->empty()) print_out(*outcome);
    return 0;
}

int service_command(std::filesystem::path const& home, ServiceCommand const& command) {
    return std::visit(
        Overloaded{
            [&](ServiceCommand::Install const& install_command) {
                auto [account, service_home] = service_account(install_command.user);
                auto program = platform::find_program_path();
                if (!program) {
                    print_err(fmt::format("could not find this program: {}", program.error().text));
                    return 1;
                }
                return print_outcome(service_precheck(*program, service_home, account));
            },
            [&](ServiceCommand::Uninstall const&) { return print_outcome(uninstall()); },
            [&](ServiceCommand::Status const&) {
                print_out(fmt::format("Service    {}", service_status()));
                return 0;
            },
            [&](ServiceCommand::Run const&) {
                // Set before the log is opened and the service starts, so that all that runs from
                // here on, child processes included, finds it in the environment. Without it the
                // process would go on under a wrong assumption, so a failure ends it.
                if (::setenv("PALVENOR_HELPER_SERVICE", "system", 1) != 0) {
                    print_err("could not set PALVENOR_HELPER_SERVICE");
                    std::abort();
                }
                open_log(home, Quiet::Yes);
                return service_run_command();
            },
        },
        command.value);
}

// True for the two commands that keep running until they are told to stop.
bool takes_interrupts(Command const& command) {
    if (std::holds_alternative<Command::Run>(command.value)) return true;
    auto const* service = std::get_if<Command::Service>(&command.value);
    return service != nullptr && std::holds_alternative<ServiceCommand::Run>(service->command.value);
}

// Hands the command to its function and returns that function's exit code, not yet clamped.
// `cli.workspace` goes only to the commands that work on chosen workspaces; pair, apps, update and
// service do not receive it.
int run_command_of(std::filesystem::path const& home, Cli const& cli) {
    return std::visit(
        Overloaded{
            [&](Command::Pair const& pair) { return pair_command(home, pair); },
            [&](Command::Run const&) { return run_cli_command(home, cli.workspace); },
            [&](Command::Status const&) { return status_command(home, cli.workspace); },
            [&](Command::Apps const& apps) { return apps_command(home, apps.command); },
            [&](Command::Actions const&) { return actions_command(home, cli.workspace); },
            [&](Command::Rename const& r) {
                auto picked = pick_one_workspace(home, cli.workspace);
                // An int means that the pick failed and its message is already printed, so only
                // the code is passed on.
                if (auto const* code = std::get_if<int>(&picked)) return *code;
                auto const& [workspace, secret] = std::get<0>(picked);
                (void)secret;
                // The secret from the pick is not used: rename() reads the configuration and the
                // secret again from the folder.
                auto renamed = rename(workspace.dir, r.name);
                if (!renamed) {
                    print_err(renamed.error().text);
                    return 1;
                }
                print_out(fmt::format("This computer is now {}.", *renamed));
                return 0;
            },
            [&](Command::Unpair const&) { return unpair_command(home, cli.workspace); },
            [&](Command::Update const& u) { return update_command(home, u.check); },
            [&](Command::Service const& s) { return service_command(home, s.command); },
            [&](Command::Agents const& a) { return agents_command(home, cli.workspace, a.command); },
        },
        cli.command.value);
}

}  // namespace

void print_out(std::string_view line) { write_line(stdout, line); }
void print_err(std::string_view line) { write_line(stderr, line); }

// Strips only the six ASCII white space characters, at the ends and not within. For "  My Mac "
// the first kept index is 2 and the last is 7, so 6 characters remain: "My Mac". A text of nothing
// but white space gives an empty string.
std::string trim_ascii_white_space(std::string_view text) {
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// A process's exit status keeps only the low eight bits, so 256 would reach the shell as 0, a
// success; here it becomes 255.
int clamp_exit_code(int code) { return code < 0 ? 0 : code > 255 ? 255 : code; }

// The order of the steps matters: parse, take the interrupts, set the environment, find the home,
// move an old layout, and only then run the command, which expects the pairings in their workspace
// folders.
int cli_main(std::vector<std::string> const& words) {
    auto parsed = parse_cli(words);
    // Parsing can settle the whole call by itself; then there is no command to run and the code is
    // the result.
    if (auto const* code = std::get_if<int>(&parsed)) return clamp_exit_code(*code);
    auto const& cli = std::get<Cli>(parsed);
    // `run` and `service run` take the interrupts from here on: one that comes while they start waits
    // for their handler. The other commands keep the default actions.
    if (takes_interrupts(cli.command)) (void)platform::take_interrupts();
    if (cli.managed) (void)mark_managed();
    if (cli.home) {
        // Has to come before helper_home() so that the chosen folder is already in the environment
        // when the home is looked up. Going on after a failure could work on another home than the
        // one asked for, so the process ends instead.
        if (::setenv("PALVENOR_HELPER_HOME", cli.home->c_str(), 1) != 0) {
            print_err("could not set PALVENOR_HELPER_HOME");
            std::abort();
        }
    }
    auto const home = helper_home();
    // A failed move is reported but does not stop the command.
    if (auto moved = migrate_layout(home); !moved)
        print_err(fmt::format("Could not move this helper's pairing to its workspace's folder: {}", moved.error().text));
    return clamp_exit_code(run_command_of(home, cli));
}

// Gives the workspaces a command should work on, or an exit code once the reason is printed. A
// named workspace gives a list of exactly one; without a name all pairings are returned, and the
// list is never empty.
std::variant<std::vector<PairedWorkspace>, int> selected_workspaces(std::filesystem::path const& home,
                                                                   std::optional<std::string> const& workspace) {
    if (workspace) {
        auto picked = pick_workspace(home, std::string_view(*workspace));
        if (!picked) {
            print_err(picked.error().text);
            return pick_failure_code(picked.error());
        }
        return std::vector<PairedWorkspace>{std::move(*picked)};
    }
    auto list = paired_workspaces(home);
    if (list.empty()) {
        // Tells a pairing that exists but cannot be read (its own error, code 1) from no pairing
        // at all (code 2), so that nobody is told to pair again over a damaged file.
        auto const unreadable = unreadable_pairing(home);
        print_err(unreadable ? unreadable->text : std::string(kNotPaired));
        return unreadable ? 1 : 2;
    }
    return list;
}

// For commands that need exactly one workspace together with its secret. The choice without a name
// is left to pick_workspace; a secret that cannot be read ends in code 1, while a failed pick has
// a code of its own.
std::variant<std::pair<PairedWorkspace, std::string>, int> pick_one_workspace(
    std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    auto picked = workspace ? pick_workspace(home, std::string_view(*workspace)) : pick_workspace(home, std::nullopt);
    if (!picked) {
        print_err(picked.error().text);
        return pick_failure_code(picked.error());
    }
    auto secret = read_secret(picked->dir, picked->config);
    if (!secret) {
        print_err(secret.error().text);
        return 1;
    }
    return std::pair{std::move(*picked), std::move(*secret)};
}

// Anything but "shared" counts as personal, an empty mode too. The first match in the list's order
// is returned as a copy, so it does not depend on the list afterwards.
std::optional<PairedWorkspace> first_personal_pairing(std::vector<PairedWorkspace> const& list) {
    for (auto const& p : list)
        if (p.config.mode != "shared") return p;
    return std::nullopt;
}

// Renames at the workspace first and saves the configuration only after it agreed, so a refused or
// unreachable rename leaves the local name as it was. A failed save is returned as an error
// although the workspace already has the new name.
std::expected<std::string, Error> rename(WorkspaceDir const& folder, std::string_view name) {
    auto const trimmed = trim_ascii_white_space(name);
    if (trimmed.empty()) return fail("Give the computer a name.");
    auto config = TRY(load_config(folder.dir));
    auto const secret = TRY(read_secret(folder, config));
    auto const client = TRY(api_client(config.workspace, secret));
    auto answer = client.rename_self(trimmed);
    if (!answer) return fail(api_error_text(answer.error()));
    // The workspace has the last word on the name: if its answer holds one as text, that is saved
    // and returned, else the trimmed text that was sent.
    std::string new_name = trimmed;
    if (answer->is_object() && answer->contains("name") && (*answer)["name"].is_string())
        new_name = (*answer)["name"].get<std::string>();
    config.name = new_name;
    TRY_VOID(save_config(folder.dir, config));
    return new_name;
}

}  // namespace palvenor::helper
