#pragma once
// The command-line tool `palvenor-helper`: its definition for the parser (commands, options, help and
// version texts), the record a parse is read into, the main function with its exit codes, the
// lifecycle commands (pair, run, rename, unpair, update, service) and the commands that show and
// adjust this computer's helper (status, apps, actions, agents).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helper/src/home/home.h"
#include "platform/json.h"

namespace CLI {
class App;
}

namespace palvenor::helper {

inline constexpr char kProgramName[] = "palvenor-helper";
inline constexpr char kVersionText[] = "0.2.27 (d169d76)";

struct AppsCommand {
    struct List {};
    struct Add {
        std::string path;
        std::optional<std::string> name;
    };
    struct Remove {
        std::string id;
    };
    struct Restore {
        std::string id;
    };
    std::variant<List, Add, Remove, Restore> value;
};

struct ServiceCommand {
    struct Install {
        std::optional<std::string> user;
    };
    struct Uninstall {};
    struct Status {};
    struct Run {};
    std::variant<Install, Uninstall, Status, Run> value;
};

struct AgentsCommand {
    struct Status {};
    struct Link {
        std::string tool;
    };
    struct Unlink {
        std::string tool;
    };
    struct On {};
    struct Off {};
    std::variant<Status, Link, Unlink, On, Off> value;
};

struct Command {
    struct Pair {
        std::string workspace;
        std::optional<std::string> name;
        bool no_browser;  // value-initialised with the variant: false
        bool no_run;
    };
    struct Run {};
    struct Status {};
    struct Apps {
        std::optional<AppsCommand> command;
    };
    struct Actions {};
    struct Rename {
        std::string name;
    };
    struct Unpair {};
    struct Update {
        bool check;
    };
    struct Service {
        ServiceCommand command;
    };
    struct Agents {
        std::optional<AgentsCommand> command;
    };
    std::variant<Pair, Run, Status, Apps, Actions, Rename, Unpair, Update, Service, Agents> value;
};

struct Cli {
    std::optional<std::filesystem::path> home;
    std::optional<std::string> workspace;
    bool managed = false;
    Command command;
};

// A usage error of reading a parse result into `Cli`.
struct UsageError {
    enum class Kind { MissingArgument, MissingSubcommand, InvalidSubcommand };
    Kind kind;
    std::string text;
};

// The parser's definition of the top command with the places its values are parsed into. Built anew
// on every call of cli_command; holds nothing else.
struct CliDefinition {
    CliDefinition();
    ~CliDefinition();
    CliDefinition(CliDefinition&&) noexcept;
    CliDefinition& operator=(CliDefinition&&) noexcept;

    struct Values;
    std::unique_ptr<CLI::App> app;
    std::unique_ptr<Values> values;
};

CliDefinition cli_command();
// Adds the ten subcommands (with their nested ones) to `app`, parsing into `values`.
void build_cli_commands(CLI::App& app, CliDefinition::Values& values);
// Reads the result of a parse of `definition` into a Cli.
std::expected<Cli, UsageError> cli_from_matches(CliDefinition const& definition);

// The outcome of parsing the words: a Cli, or the exit code after the parser printed help, the
// version or its error.
std::variant<Cli, int> parse_cli(std::vector<std::string> const& words);

// words: the process's command-line words, the program's name first. Answers 0..255.
int cli_main(std::vector<std::string> const& words);
int clamp_exit_code(int code);

// The paired workspaces a command is about, or the exit code after printing why there are none.
std::variant<std::vector<PairedWorkspace>, int> selected_workspaces(std::filesystem::path const& home,
                                                                   std::optional<std::string> const& workspace);
// The one workspace a command is about with its secret, or the exit code after printing why not.
std::variant<std::pair<PairedWorkspace, std::string>, int> pick_one_workspace(
    std::filesystem::path const& home, std::optional<std::string> const& workspace);
// The first pairing whose mode is not exactly "shared".
std::optional<PairedWorkspace> first_personal_pairing(std::vector<PairedWorkspace> const& list);
// Renames this computer in the workspace of `folder`; answers the name now in force.
std::expected<std::string, Error> rename(WorkspaceDir const& folder, std::string_view name);

int status_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
int apps_command(std::filesystem::path const& home, std::optional<AppsCommand> const& command);
int actions_command(std::filesystem::path const& home, std::optional<std::string> const& workspace);
int agents_command(std::filesystem::path const& home, std::optional<std::string> const& workspace,
                   std::optional<AgentsCommand> const& command);

// The program path of the listed app whose id is `id`.
std::optional<std::string> find_listed_app(std::filesystem::path const& home, std::string const& id);
// True for one of the five tool names; otherwise prints "Name one of: ...".
bool parse_tool_name(std::string_view text);
// The progress callback of `agents link`: "{}..." with the step's text, once per new step (safe from
// any thread).
std::function<void(std::string const& step, json::Value const& detail)> print_link_progress();

// One line and a line feed to standard output / standard error (flushed).
void print_out(std::string_view line);
void print_err(std::string_view line);

// `text` without ASCII white space (blank, tab, line breaks, form feed, vertical tab) at either end.
std::string trim_ascii_white_space(std::string_view text);

}  // namespace palvenor::helper
