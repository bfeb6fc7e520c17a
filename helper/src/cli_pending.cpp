// Commands whose modules have not landed in this build yet.
#include "helper/src/cli_commands.h"

namespace palvenor::helper {

namespace {
// Stands in for commands that this build does not carry: each function below ignores its
// arguments, prints the same message and answers 1.
int not_yet() {
    print_err("This command is not part of this build yet.");
    return 1;
}
}  // namespace

// The signatures from here on match the real commands' exactly. A program can hold only one
// definition of each, so a stub must go when its real command is linked in.
int pair_command(std::filesystem::path const&, Command::Pair const&) { return not_yet(); }
int run_cli_command(std::filesystem::path const&, std::optional<std::string> const&) { return not_yet(); }
int unpair_command(std::filesystem::path const&, std::optional<std::string> const&) { return not_yet(); }
int service_run_command() { return not_yet(); }
int status_command(std::filesystem::path const&, std::optional<std::string> const&) { return not_yet(); }
int apps_command(std::filesystem::path const&, std::optional<AppsCommand> const&) { return not_yet(); }
int actions_command(std::filesystem::path const&, std::optional<std::string> const&) { return not_yet(); }
int agents_command(std::filesystem::path const&, std::optional<std::string> const&,
                   std::optional<AgentsCommand> const&) {
    return not_yet();
}

}  // namespace palvenor::helper
