// The definition of the command line for CLI11 and the reading of a parse into `Cli`.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "helper/src/cli/cli.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

constexpr char kAbout[] =
    "Runs things on this computer for your Palvenor workspaces: opens files and launches apps from your tasks.";
constexpr char kHomeHelp[] =
    "The helper's folder, instead of the one in this account's config directory (the same as PALVENOR_HELPER_HOME)";
constexpr char kWorkspaceHelp[] =
    "The workspace a command is about, by its address or host, when this computer is paired with more than one";
constexpr char kManagedHelp[] = "This program belongs to the Palvenor Helper app, which updates it";
constexpr char kNoCommand[] = "With no command, palvenor-helper starts the tray app: its window and its tray icon.";
constexpr char kHelpHelp[] = "Print this message or the help of the given subcommand(s)";

// Every text value but the home folder must be valid Unicode.
CLI::Validator const kUnicodeText(
    [](std::string& value) -> std::string {
        return text::is_valid_utf8(value) ? std::string{} : std::string{"invalid UTF-8 was detected"};
    },
    "");

}  // namespace

// Where the parser puts what it found. The global options are defined on every command (so that they
// stand anywhere on the line); each definition is kept to tell whether it was given.
struct CliDefinition::Values {
    std::string home;
    std::string workspace;
    bool managed = false;
    std::vector<CLI::Option*> home_options;
    std::vector<CLI::Option*> workspace_options;
    std::vector<CLI::Option*> managed_options;

    std::string pair_workspace;
    std::string pair_name;
    CLI::Option* pair_name_option = nullptr;
    bool no_browser = false;
    bool no_run = false;
    std::string rename_name;
    bool check = false;
    std::string add_path;
    std::string add_name;
    CLI::Option* add_name_option = nullptr;
    std::string app_id;
    std::string tool;
    std::string user;
    CLI::Option* user_option = nullptr;
};

CliDefinition::CliDefinition() = default;
CliDefinition::~CliDefinition() = default;
CliDefinition::CliDefinition(CliDefinition&&) noexcept = default;
CliDefinition& CliDefinition::operator=(CliDefinition&&) noexcept = default;

namespace {

using Values = CliDefinition::Values;

void add_globals(CLI::App& app, Values& values, bool with_workspace) {
    values.home_options.push_back(app.add_option("--home", values.home, kHomeHelp)->type_name("FOLDER"));
    if (with_workspace)
        values.workspace_options.push_back(
            app.add_option("--workspace", values.workspace, kWorkspaceHelp)->type_name("ADDRESS")->check(kUnicodeText));
    values.managed_options.push_back(app.add_flag("--managed", values.managed, kManagedHelp)->group(""));
}

CLI::App* add_command(CLI::App& parent, Values& values, std::string const& name, std::string const& about,
                      bool with_workspace = true) {
    auto* sub = parent.add_subcommand(name, about);
    add_globals(*sub, values, with_workspace);
    return sub;
}

void add_help_command(CLI::App& parent) {
    auto* help = parent.add_subcommand("help", kHelpHelp);
    help->prefix_command();  // the words after it are names, never parsed
    help->add_option("SUBCOMMAND", "The command whose help to print, then its subcommands")->expected(0, -1);
}

bool given(std::vector<CLI::Option*> const& options) {
    for (auto const* option : options)
        if (option->count() > 0) return true;
    return false;
}

UsageError missing_argument(std::string_view id) {
    return {UsageError::Kind::MissingArgument,
            fmt::format("the following required argument was not provided: {}", id)};
}
UsageError missing_subcommand() {
    return {UsageError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
UsageError invalid_subcommand(std::string_view name) {
    return {UsageError::Kind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

CLI::App const* chosen(CLI::App const& app) {
    auto const subs = app.get_subcommands();
    return subs.empty() ? nullptr : subs.front();
}

// A positional or option that the parser must have filled.
std::expected<std::string, UsageError> required(CLI::App const& app, std::string const& name, std::string_view id,
                                                std::string const& value) {
    auto const* option = app.get_option_no_throw(name);
    if (option == nullptr || option->count() == 0) return std::unexpected(missing_argument(id));
    return value;
}

std::optional<std::string> optional_value(CLI::Option const* option, std::string const& value) {
    if (option == nullptr || option->count() == 0) return std::nullopt;
    return value;
}

}  // namespace

void build_cli_commands(CLI::App& app, CliDefinition::Values& values) {
    auto* pair = add_command(app, values, "pair",
                             "Pair this computer with a workspace (one more, when it already has some), then start "
                             "taking jobs",
                             false);
    pair->add_option("WORKSPACE", values.pair_workspace,
                     fmt::format("The workspace's address, for example {}", kExampleWorkspace))
        ->required()
        ->check(kUnicodeText);
    values.pair_name_option = pair->add_option("--name", values.pair_name, "What to call this computer in Palvenor (defaults to its name)")
                                  ->type_name("NAME")
                                  ->check(kUnicodeText);
    pair->add_flag("--no-browser", values.no_browser, "Print the address to open instead of opening the browser");
    pair->add_flag("--no-run", values.no_run, "Stop once paired instead of taking jobs");

    add_command(app, values, "run",
                "Take jobs from every workspace this computer is paired with (or the one --workspace names) until "
                "stopped");
    add_command(app, values, "status", "Show the workspaces this helper is paired with and what it found");

    auto* apps = add_command(app, values, "apps", "List the apps this helper offers, or add or remove one of your own");
    add_command(*apps, values, "list", "List the apps this helper offers");
    auto* add = add_command(*apps, values, "add",
                            "Add a program as an app on this computer; a running helper offers it within seconds");
    add->add_option("PATH", values.add_path, "The program, such as /usr/bin/blender")->required()->check(kUnicodeText);
    values.add_name_option = add->add_option("--name", values.add_name, "What to call it (the program's name when left out)")
                                 ->type_name("NAME")
                                 ->check(kUnicodeText);
    auto* remove = add_command(*apps, values, "remove",
                               "Take an app off this computer's list, by its id from `apps list` or its path: one added "
                               "here goes, any other stays on the disk, no longer offered, until `apps restore`");
    remove->add_option("ID", values.app_id)->required()->check(kUnicodeText);
    auto* restore = add_command(*apps, values, "restore", "Put an app taken off the list back on it, by its id or path");
    restore->add_option("ID", values.app_id)->required()->check(kUnicodeText);
    add_help_command(*apps);
    apps->require_subcommand(0, 1);  // at most one: `apps remove a restore b` is a usage error

    add_command(app, values, "actions", "List each workspace's actions, from its own actions folder");
    auto* rename = add_command(app, values, "rename", "Rename this computer in a workspace (your own computer only)");
    rename->add_option("NAME", values.rename_name)->required()->check(kUnicodeText);
    add_command(app, values, "unpair",
                "Take this computer off a workspace and forget it there; the others stay paired");
    auto* update = add_command(app, values, "update", "Update this helper to the newest build its workspaces offer");
    update->add_flag("--check", values.check, "Only say whether there is one");

    auto* service = add_command(app, values, "service",
                                "Run the helper as a system service (systemd) that starts with the computer");
    auto* install = add_command(*service, values, "install",
                                "Set it up and start it (with sudo): it then runs for the whole computer from when "
                                "the computer starts");
    values.user_option = install->add_option("--user", values.user,
                                             "The account it runs as (with sudo; the one that ran sudo when left out)")
                             ->type_name("USER")
                             ->check(kUnicodeText);
    add_command(*service, values, "uninstall", "Stop it and take it away");
    add_command(*service, values, "status", "Say whether it is installed and running");
    add_command(*service, values, "run", "What systemd starts")->group("");
    add_help_command(*service);
    service->require_subcommand(1);  // exactly one; none is answered with the help of `service`

    auto* agents = add_command(app, values, "agents",
                               "Your agents on this computer (a personal helper whose owner turned on Run my agents here)");
    add_command(*agents, values, "status", "Say whether your agents run here, and the coding tools it found");
    auto* link = add_command(*agents, values, "link", "Link a coding tool, so your agents run with it here");
    link->add_option("TOOL", values.tool, "claude, codex, cursor, grok or antigravity")->required()->check(kUnicodeText);
    auto* unlink = add_command(*agents, values, "unlink", "Stop running your agents with a coding tool here");
    unlink->add_option("TOOL", values.tool)->required()->check(kUnicodeText);
    add_command(*agents, values, "on", "Turn Run my agents here on for this computer, in one workspace");
    add_command(*agents, values, "off", "Turn Run my agents here off for this computer, in one workspace");
    add_help_command(*agents);
    agents->require_subcommand(0, 1);

    add_help_command(app);
}

CliDefinition cli_command() {
    CliDefinition definition;
    definition.app = std::make_unique<CLI::App>(kAbout, kProgramName);
    definition.values = std::make_unique<CliDefinition::Values>();
    auto& app = *definition.app;
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersionText), "Print version");
    add_globals(app, *definition.values, true);
    build_cli_commands(app, *definition.values);
    app.footer(kNoCommand);  // after the list of commands, in the top command's help only
    app.require_subcommand(1);
    return definition;
}

std::expected<Cli, UsageError> cli_from_matches(CliDefinition const& definition) {
    auto const& app = *definition.app;
    auto const& v = *definition.values;
    Cli cli;
    if (given(v.home_options)) cli.home = std::filesystem::path(v.home);
    if (given(v.workspace_options)) cli.workspace = v.workspace;
    cli.managed = given(v.managed_options);

    auto const* sub = chosen(app);
    if (sub == nullptr) return std::unexpected(missing_subcommand());
    auto const& name = sub->get_name();
    if (name == "pair") {
        Command::Pair pair{};
        auto workspace = required(*sub, "WORKSPACE", "workspace", v.pair_workspace);
        if (!workspace) return std::unexpected(workspace.error());
        pair.workspace = *workspace;
        pair.name = optional_value(v.pair_name_option, v.pair_name);
        pair.no_browser = v.no_browser;
        pair.no_run = v.no_run;
        cli.command.value = pair;
    } else if (name == "run") {
        cli.command.value = Command::Run{};
    } else if (name == "status") {
        cli.command.value = Command::Status{};
    } else if (name == "apps") {
        Command::Apps apps;
        if (auto const* nested = chosen(*sub)) {
            auto const& n = nested->get_name();
            if (n == "list") {
                apps.command = AppsCommand{AppsCommand::List{}};
            } else if (n == "add") {
                auto path = required(*nested, "PATH", "path", v.add_path);
                if (!path) return std::unexpected(path.error());
                apps.command = AppsCommand{AppsCommand::Add{*path, optional_value(v.add_name_option, v.add_name)}};
            } else if (n == "remove" || n == "restore") {
                auto id = required(*nested, "ID", "id", v.app_id);
                if (!id) return std::unexpected(id.error());
                if (n == "remove")
                    apps.command = AppsCommand{AppsCommand::Remove{*id}};
                else
                    apps.command = AppsCommand{AppsCommand::Restore{*id}};
            }
        }
        cli.command.value = apps;
    } else if (name == "actions") {
        cli.command.value = Command::Actions{};
    } else if (name == "rename") {
        auto new_name = required(*sub, "NAME", "name", v.rename_name);
        if (!new_name) return std::unexpected(new_name.error());
        cli.command.value = Command::Rename{*new_name};
    } else if (name == "unpair") {
        cli.command.value = Command::Unpair{};
    } else if (name == "update") {
        cli.command.value = Command::Update{v.check};
    } else if (name == "service") {
        auto const* nested = chosen(*sub);
        if (nested == nullptr) return std::unexpected(missing_subcommand());
        auto const& n = nested->get_name();
        ServiceCommand command;
        if (n == "install")
            command.value = ServiceCommand::Install{optional_value(v.user_option, v.user)};
        else if (n == "uninstall")
            command.value = ServiceCommand::Uninstall{};
        else if (n == "status")
            command.value = ServiceCommand::Status{};
        else if (n == "run")
            command.value = ServiceCommand::Run{};
        else
            return std::unexpected(invalid_subcommand(n));
        cli.command.value = Command::Service{command};
    } else if (name == "agents") {
        Command::Agents agents;
        if (auto const* nested = chosen(*sub)) {
            auto const& n = nested->get_name();
            if (n == "status") {
                agents.command = AgentsCommand{AgentsCommand::Status{}};
            } else if (n == "link" || n == "unlink") {
                auto tool = required(*nested, "TOOL", "tool", v.tool);
                if (!tool) return std::unexpected(tool.error());
                if (n == "link")
                    agents.command = AgentsCommand{AgentsCommand::Link{*tool}};
                else
                    agents.command = AgentsCommand{AgentsCommand::Unlink{*tool}};
            } else if (n == "on") {
                agents.command = AgentsCommand{AgentsCommand::On{}};
            } else if (n == "off") {
                agents.command = AgentsCommand{AgentsCommand::Off{}};
            }
        }
        cli.command.value = agents;
    } else {
        return std::unexpected(invalid_subcommand(name));
    }
    return cli;
}

namespace {

constexpr int kUsage = 2;

// The text of a command's own help, its usage line naming the commands above it.
std::string help_of(CLI::App const& app) {
    std::string path = app.get_name();
    for (auto const* up = app.get_parent(); up != nullptr; up = up->get_parent()) path = up->get_name() + " " + path;
    return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

// The `help` subcommand: the help of the command named after it. The words are read here, before
// the parser, since the parser would take a name after `help` for a command of its own.
std::optional<int> answer_help_command(CLI::App const& app, std::vector<std::string> const& words) {
    CLI::App const* current = &app;
    std::size_t i = 1;
    for (; i < words.size(); ++i) {
        auto const& w = words[i];
        if (w == "--home" || w == "--workspace" || w == "--user" || w == "--name") {
            ++i;
            continue;
        }
        if (w.starts_with("-")) continue;
        CLI::App const* next = nullptr;
        try {
            next = current->get_subcommand(w);
        } catch (CLI::Error const&) {
            return std::nullopt;  // a positional value or an unknown word: the parser's business
        }
        if (next->get_name() == "help") break;
        current = next;
    }
    if (i >= words.size()) return std::nullopt;
    CLI::App const* target = current;
    bool named = false;
    for (++i; i < words.size(); ++i) {
        if (words[i] == "--help" || words[i] == "-h") {
            // A help request: the help of the command named so far, or of `help` itself.
            std::cout << help_of(named ? *target : *current->get_subcommand("help")) << std::flush;
            return 0;
        }
        CLI::App const* next = nullptr;
        try {
            next = target->get_subcommand(words[i]);
        } catch (CLI::Error const&) {
            next = nullptr;
        }
        if (next == nullptr || next->get_name() == "help") {
            std::cerr << fmt::format("error: unrecognized subcommand '{}'\n", words[i]) << std::flush;
            return kUsage;
        }
        target = next;
        named = true;
    }
    std::cout << help_of(*target) << std::flush;
    return 0;
}

// The long names of the flags anywhere in the definition, and the parser's own.
void collect_flags(CLI::App const& app, std::vector<std::string>& names) {
    for (auto const* option : app.get_options())
        if (option->get_expected_max() == 0)
            for (auto const& name : option->get_lnames()) names.push_back("--" + name);
    for (auto const* sub : app.get_subcommands([](CLI::App const*) { return true; })) collect_flags(*sub, names);
}

// A flag takes no value: the parser would read `--managed=false` as the flag given (or as false),
// so a value joined to a flag is refused before the parse. Words after "--" are values.
void refuse_flag_values(CLI::App const& app, std::vector<std::string> const& words) {
    std::vector<std::string> flags;
    collect_flags(app, flags);
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto const& word = words[i];
        if (word == "--") return;
        auto const equals = word.find('=');
        if (!word.starts_with("--") || equals == std::string::npos) continue;
        auto const name = word.substr(0, equals);
        if (std::find(flags.begin(), flags.end(), name) != flags.end())
            throw CLI::ArgumentMismatch(fmt::format("{} takes no value, but was given '{}'", name, word.substr(equals + 1)));
    }
}

// The words the parser could not place, in the order given: those of the first command on the
// parsed path that has any (the one the parser complains about).
std::vector<std::string> unexpected_words(CLI::App const& app) {
    auto words = app.remaining(false);
    if (!words.empty()) return words;
    for (auto const* sub : app.get_subcommands()) {
        words = unexpected_words(*sub);
        if (!words.empty()) return words;
    }
    return words;
}

// The parser's error for words it could not place, naming them in the order given (its own message
// joins them back to front).
CLI::ExtrasError not_expected(std::vector<std::string> const& words) {
    return CLI::ExtrasError(std::vector<std::string>(words.rbegin(), words.rend()));
}

// A name after a command that is no subcommand of it, rendered as the parser renders its errors.
class UnknownSubcommand : public CLI::ParseError {
public:
    explicit UnknownSubcommand(std::string_view name)
        : CLI::ParseError("UnknownSubcommand", invalid_subcommand(name).text, CLI::ExitCodes::ExtrasError) {}
};

}  // namespace

std::variant<Cli, int> parse_cli(std::vector<std::string> const& words) {
    auto definition = cli_command();
    auto& app = *definition.app;
    if (words.size() <= 1) {
        std::cerr << help_of(app) << std::flush;
        return kUsage;
    }
    if (auto code = answer_help_command(app, words)) return *code;
    auto report = [&](CLI::Error const& e) {
        std::ostringstream out;
        std::ostringstream err;
        int const code = app.exit(e, out, err);
        std::cout << out.str() << std::flush;
        std::cerr << err.str() << std::flush;
        return code == 0 ? 0 : kUsage;
    };
    try {
        refuse_flag_values(app, words);
        std::vector<std::string> args(words.rbegin(), words.rend() - 1);  // CLI11 takes them in reverse
        app.parse(args);
    } catch (CLI::ExtrasError const& e) {
        // The parser's message lists the words back to front; name them in the order given.
        auto const extras = unexpected_words(app);
        if (extras.empty()) return report(e);
        return report(not_expected(extras));
    } catch (CLI::RequiredError const& e) {
        auto const* sub = chosen(app);
        if (sub != nullptr && sub->get_name() == "service" && chosen(*sub) == nullptr) {
            // `service` needs one of its commands: nothing after it shows its help, a word that is
            // none of them is named.
            auto const extras = sub->remaining(false);
            if (extras.empty()) {
                std::cerr << help_of(*sub) << std::flush;
                return kUsage;
            }
            if (extras.front().starts_with("-")) return report(not_expected(extras));
            return report(UnknownSubcommand(extras.front()));
        }
        return report(e);
    } catch (CLI::ParseError const& e) {
        return report(e);
    }
    auto cli = cli_from_matches(definition);
    if (!cli) {
        auto fresh = cli_command();
        std::cerr << fmt::format("error: {}\n\n", cli.error().text) << fresh.app->help() << std::flush;
        return kUsage;
    }
    return std::move(*cli);
}

}  // namespace palvenor::helper
