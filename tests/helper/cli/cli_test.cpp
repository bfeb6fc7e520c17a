// ctest-label: cli
#include "helper/src/cli/cli.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "test_support/helper_process.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using helper::Cli;
using helper::Command;

namespace PALVENOR_TEST_UNIT {

// Splits a line on whitespace and puts the program's name first, as a real argument list has it:
// "rename a b" becomes palvenor-helper, rename, a, b, and an empty line leaves the program's name
// alone. Quotes mean nothing here, so a word holding a space, or an empty word, cannot be written
// in such a line; tests that need odd words pass a vector instead.
std::vector<std::string> words_of(std::string const& line) {
    std::vector<std::string> words{"palvenor-helper"};
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A short picture of a parse: the command path and its fields, then the globals.
std::string picture(Cli const& cli) {
    // The visitor turns whichever command the variant holds into one line of text, so a case can
    // compare a whole parse as a single string. The last branch takes the agents command by
    // elimination: a command type added later lands there too, and compiles only if it has an
    // optional command with the same shape.
    std::string out = std::visit(
        [](auto const& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The tests must be `if constexpr`: each branch reads fields that only its own type
            // has, and a plain `if` would compile every branch for every type. An absent name
            // shows as "-", so a name that really is "-" would look the same.
            if constexpr (std::is_same_v<T, Command::Pair>)
                return fmt::format("pair {} name={} no_browser={} no_run={}", c.workspace, c.name.value_or("-"),
                                   c.no_browser, c.no_run);
            else if constexpr (std::is_same_v<T, Command::Run>) return "run";
            else if constexpr (std::is_same_v<T, Command::Status>) return "status";
            else if constexpr (std::is_same_v<T, Command::Apps>) {
                // A bare `apps` is a complete command, so its nested command is optional and has
                // to be checked before the visit below reads through it.
                if (!c.command) return "apps -";
                return std::visit(
                    [](auto const& a) -> std::string {
                        using A = std::decay_t<decltype(a)>;
                        // List, add and remove are named; what is left is taken as restore, which
                        // is why the last branch reads an id without testing the type.
                        if constexpr (std::is_same_v<A, helper::AppsCommand::List>) return "apps list";
                        else if constexpr (std::is_same_v<A, helper::AppsCommand::Add>)
                            return fmt::format("apps add {} name={}", a.path, a.name.value_or("-"));
                        else if constexpr (std::is_same_v<A, helper::AppsCommand::Remove>) return "apps remove " + a.id;
                        else return "apps restore " + a.id;
                    },
                    c.command->value);
            } else if constexpr (std::is_same_v<T, Command::Actions>) return "actions";
            else if constexpr (std::is_same_v<T, Command::Rename>) return "rename " + c.name;
            else if constexpr (std::is_same_v<T, Command::Unpair>) return "unpair";
            else if constexpr (std::is_same_v<T, Command::Update>) return fmt::format("update check={}", c.check);
            else if constexpr (std::is_same_v<T, Command::Service>) {
                // No check for an absent nested command here, unlike apps and agents: the field is
                // not optional, since `service` alone is a usage error and never becomes a Cli.
                return std::visit(
                    [](auto const& s) -> std::string {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, helper::ServiceCommand::Install>)
                            return "service install user=" + s.user.value_or("-");
                        else if constexpr (std::is_same_v<S, helper::ServiceCommand::Uninstall>) return "service uninstall";
                        else if constexpr (std::is_same_v<S, helper::ServiceCommand::Status>) return "service status";
                        else return "service run";
                    },
                    c.command.value);
            } else {
                // Reached by the agents command, whose nested command may be missing: a bare
                // `agents` gives "agents -".
                if (!c.command) return "agents -";
                return std::visit(
                    [](auto const& a) -> std::string {
                        using A = std::decay_t<decltype(a)>;
                        // The tool is shown as it was typed, so a case can see that parsing passes
                        // on a word it does not know as a tool.
                        if constexpr (std::is_same_v<A, helper::AgentsCommand::Status>) return "agents status";
                        else if constexpr (std::is_same_v<A, helper::AgentsCommand::Link>) return "agents link " + a.tool;
                        else if constexpr (std::is_same_v<A, helper::AgentsCommand::Unlink>) return "agents unlink " + a.tool;
                        else if constexpr (std::is_same_v<A, helper::AgentsCommand::On>) return "agents on";
                        else return "agents off";
                    },
                    c.command->value);
            }
        },
        cli.command.value);
    // The globals come last and in a fixed order (home, workspace, managed), whatever their order
    // on the command line, and one that was not given adds nothing. So "--home /f --managed
    // service run" gives "service run home=/f managed", and both "--managed status" and "status
    // --managed" give "status managed".
    if (cli.home) out += " home=" + cli.home->string();
    if (cli.workspace) out += " workspace=" + *cli.workspace;
    if (cli.managed) out += " managed";
    return out;
}

// What parse_cli prints, with the exit code when it does not parse.
struct Printed {
    // Empty when the words parsed into a Cli, which is different from an exit code of 0: a request
    // for help does not give a Cli, it gives the code 0.
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Runs the parser inside this process with cout and cerr pointed at string buffers, so their text
// can be compared whole and apart. Only what goes through those two C++ streams is caught; the
// CliProcess tests below look at the real program's output instead.
Printed printed_by(std::vector<std::string> const& words) {
    std::ostringstream out;
    std::ostringstream err;
    auto* const old_out = std::cout.rdbuf(out.rdbuf());
    auto* const old_err = std::cerr.rdbuf(err.rdbuf());
    auto const parsed = helper::parse_cli(words);
    // The old buffers go back before the function returns, because the string streams die with it
    // and cout and cerr would be left writing to destroyed buffers. It also lets whatever the test
    // prints next reach the real output.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    Printed p{std::nullopt, out.str(), err.str()};
    // The parse result holds either a Cli or the exit code to stop with. The parsed Cli itself is
    // dropped here, since callers only want what was printed.
    if (std::holds_alternative<int>(parsed)) p.code = std::get<int>(parsed);
    return p;
}

// Checks what the command line `line` prints, and its exit code.
void expect_printed(std::string const& line, int code, std::string const& out, std::string const& err) {
    // The three checks below fail inside this helper, so the trace is what tells which command
    // line of a long table was being tried.
    SCOPED_TRACE(line);
    auto const shown = printed_by(words_of(line));
    // An optional compared with an int: an empty code equals no int, so a line that unexpectedly
    // parses fails here even when it printed nothing.
    EXPECT_EQ(shown.code, code);
    EXPECT_EQ(shown.out, out);
    EXPECT_EQ(shown.err, err);
}

// One line of a help's lists: the name in a column of its own, then the text.
std::string row(std::string const& name, std::string const& text = "") { return fmt::format("  {:<28}{}\n", name, text); }

// The name is padded to 28 characters after two spaces, so "-h,--help" (9 characters) is followed
// by 19 spaces and the text starts at the same column in each row. A name longer than 28 would not
// be cut; it would push its text to the right.
std::string const kHelpRow = row("-h,--help", "Print this help message and exit");
std::string const kHomeRow =
    row("--home FOLDER",
        "The helper's folder, instead of the one in this account's config directory (the same as PALVENOR_HELPER_HOME)");
std::string const kWorkspaceRow =
    row("--workspace ADDRESS",
        "The workspace a command is about, by its address or host, when this computer is paired with more than one");
// Built from the three rows above, so it has to stay below them: constants in one source file are
// initialized in the order they are written, and one used earlier would not be constructed yet.
// The hidden --managed option has no row, though commands accept it.
std::string const kGlobalRows = kHelpRow + kHomeRow + kWorkspaceRow;
// Closes the subcommand list of each command that has subcommands.
std::string const kHelpCommandRow = row("help", "Print this message or the help of the given subcommand(s)");

// Puts together a whole expected help from its parts. An empty `positionals` or `subcommands`
// leaves out that section with its heading, while the options are always there because each
// command has at least --help. The rows passed in must already end with a newline, as `row` makes
// them.
std::string help_text(std::string const& about, std::string const& usage, std::string const& positionals,
                      std::string const& options, std::string const& subcommands = "") {
    std::string out = about + "\nUsage: palvenor-helper " + usage + "\n\n";
    if (!positionals.empty()) out += "Positionals:\n" + positionals + "\n";
    // The last option row brings its own newline, so these two more leave two blank lines after
    // the options, where the positionals are followed by one. The comparisons are exact, so this
    // spacing is part of what the tests hold the parser to.
    out += "Options:\n" + options + "\n\n";
    if (!subcommands.empty()) out += "Subcommands:\n" + subcommands + "\n";
    return out;
}

// The options are spelled out rather than taken from kGlobalRows because --version sits between
// --help and --home, and only the top command has it. The closing sentence stands after the
// subcommand list, so it is added to the result and not passed in.
std::string const kTopHelp = help_text(
    "Runs things on this computer for your Palvenor workspaces: opens files and launches apps from your tasks.",
    "[OPTIONS] SUBCOMMAND", "", kHelpRow + row("-V,--version", "Print version") + kHomeRow + kWorkspaceRow,
    row("pair", "Pair this computer with a workspace (one more, when it already has some), then start taking jobs") +
        row("run", "Take jobs from every workspace this computer is paired with (or the one --workspace names) until stopped") +
        row("status", "Show the workspaces this helper is paired with and what it found") +
        row("apps", "List the apps this helper offers, or add or remove one of your own") +
        row("actions", "List each workspace's actions, from its own actions folder") +
        row("rename", "Rename this computer in a workspace (your own computer only)") +
        row("unpair", "Take this computer off a workspace and forget it there; the others stay paired") +
        row("update", "Update this helper to the newest build its workspaces offer") +
        row("service", "Run the helper as a system service (systemd) that starts with the computer") +
        row("agents", "Your agents on this computer (a personal helper whose owner turned on Run my agents here)") +
        kHelpCommandRow) +
    "With no command, palvenor-helper starts the tray app: its window and its tray icon.\n";

// Serves as the answer to `service --help` on standard output and to a bare `service` on standard
// error. `service run` is missing from the list on purpose of the hiding checked further down: it
// parses and has a help of its own.
std::string const kServiceHelp = help_text(
    "Run the helper as a system service (systemd) that starts with the computer", "service [OPTIONS] SUBCOMMAND", "",
    kGlobalRows,
    row("install", "Set it up and start it (with sudo): it then runs for the whole computer from when the computer "
                   "starts") +
        row("uninstall", "Stop it and take it away") + row("status", "Say whether it is installed and running") +
        kHelpCommandRow);


// Each line is parsed, and its picture is compared with the expected one, so a field that ends up
// in the wrong place shows as a difference in text.
TEST(CliParse, ReadsEveryCommandAndTheGlobalOptionsAnywhere) {
    struct Case {
        char const* line;
        char const* parsed;
    };
    // The cases put options before and after the command word and after positionals. Defaults are
    // covered by leaving options out, as in `pair` without --name. `agents link anything` parses,
    // so whether the tool exists is not the parser's question. Note that --workspace goes with
    // `pair` only when it comes before the word; after it, the usage error cases expect a refusal.
    Case const cases[] = {
        {"pair https://a.example --no-run --no-browser --name Desk", "pair https://a.example name=Desk no_browser=true no_run=true"},
        {"pair https://a.example", "pair https://a.example name=- no_browser=false no_run=false"},
        {"--workspace other pair https://a.example", "pair https://a.example name=- no_browser=false no_run=false workspace=other"},
        {"pair https://a.example --home /h", "pair https://a.example name=- no_browser=false no_run=false home=/h"},
        {"run", "run"},
        {"status --workspace team.example", "status workspace=team.example"},
        {"status --managed", "status managed"},
        {"--managed status", "status managed"},
        {"apps", "apps -"},
        {"apps list --home /f", "apps list home=/f"},
        {"apps add /opt/tool --name Tool", "apps add /opt/tool name=Tool"},
        {"apps add /opt/tool", "apps add /opt/tool name=-"},
        {"apps remove my-tool", "apps remove my-tool"},
        {"apps restore /opt/tool", "apps restore /opt/tool"},
        {"actions", "actions"},
        {"rename Desk", "rename Desk"},
        {"unpair --workspace a", "unpair workspace=a"},
        {"update", "update check=false"},
        {"update --check", "update check=true"},
        {"service install --user sam", "service install user=sam"},
        {"service install", "service install user=-"},
        {"service uninstall", "service uninstall"},
        {"service status", "service status"},
        {"--home /f --managed service run", "service run home=/f managed"},
        {"agents", "agents -"},
        {"agents status", "agents status"},
        {"agents link anything", "agents link anything"},
        {"agents unlink codex", "agents unlink codex"},
        {"agents on --workspace w", "agents on workspace=w"},
        {"agents off", "agents off"},
    };
    for (auto const& c : cases) {
        auto parsed = helper::parse_cli(words_of(c.line));
        // An ASSERT and not an EXPECT: the next line takes the Cli out of the variant, and
        // std::get throws when the variant holds an exit code.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.line;
        EXPECT_EQ(picture(std::get<Cli>(parsed)), c.parsed) << c.line;
    }
}

// cli_command gives the parser's definition and cli_from_matches reads a Cli out of it. Calling
// the second without parsing any words in between reaches an error that the other tests, which go
// through parse_cli, do not get to see by its kind.
TEST(CliParse, ReadingADefinitionThatDisagreesNamesTheMissingPiece) {
    auto definition = helper::cli_command();
    auto read = helper::cli_from_matches(definition);  // nothing parsed: no subcommand
    // Stops the test if a value came back, because the lines below read the error, which is only
    // there on failure.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, helper::UsageError::Kind::MissingSubcommand);
    EXPECT_EQ(read.error().text, "a subcommand is required but one was not provided");
}

// Compares the help of each command to the last space, so a changed description, a moved row or a
// different blank line in the real definition must be matched here.
TEST(CliHelp, EveryCommandsHelpWhole) {
    struct Case {
        std::string line;
        std::string help;
    };
    // The help for `pair` lists --home but not --workspace, so its rows are given one by one in
    // place of kGlobalRows. Rows without a text, such as "ID TEXT REQUIRED", still carry their
    // padding spaces to the end of the column. `service run` is absent from its parent's list, yet
    // its own help is expected in full.
    Case const cases[] = {
        {"--help", kTopHelp},
        {"pair --help",
         help_text("Pair this computer with a workspace (one more, when it already has some), then start taking jobs",
                   "pair [OPTIONS] WORKSPACE",
                   row("WORKSPACE TEXT REQUIRED", "The workspace's address, for example https://acme.palvenor.app"),
                   kHelpRow + kHomeRow + row("--name NAME", "What to call this computer in Palvenor (defaults to its name)") +
                       row("--no-browser", "Print the address to open instead of opening the browser") +
                       row("--no-run", "Stop once paired instead of taking jobs"))},
        {"run --help", help_text("Take jobs from every workspace this computer is paired with (or the one --workspace "
                                 "names) until stopped",
                                 "run [OPTIONS]", "", kGlobalRows)},
        {"status --help",
         help_text("Show the workspaces this helper is paired with and what it found", "status [OPTIONS]", "", kGlobalRows)},
        {"apps --help",
         help_text("List the apps this helper offers, or add or remove one of your own", "apps [OPTIONS] [SUBCOMMAND]", "",
                   kGlobalRows,
                   row("list", "List the apps this helper offers") +
                       row("add", "Add a program as an app on this computer; a running helper offers it within seconds") +
                       row("remove", "Take an app off this computer's list, by its id from `apps list` or its path: one "
                                     "added here goes, any other stays on the disk, no longer offered, until `apps restore`") +
                       row("restore", "Put an app taken off the list back on it, by its id or path") + kHelpCommandRow)},
        {"apps list --help", help_text("List the apps this helper offers", "apps list [OPTIONS]", "", kGlobalRows)},
        {"apps add --help",
         help_text("Add a program as an app on this computer; a running helper offers it within seconds",
                   "apps add [OPTIONS] PATH", row("PATH TEXT REQUIRED", "The program, such as /usr/bin/blender"),
                   kGlobalRows + row("--name NAME", "What to call it (the program's name when left out)"))},
        {"apps remove --help",
         help_text("Take an app off this computer's list, by its id from `apps list` or its path: one added here goes, any "
                   "other stays on the disk, no longer offered, until `apps restore`",
                   "apps remove [OPTIONS] ID", row("ID TEXT REQUIRED"), kGlobalRows)},
        {"apps restore --help", help_text("Put an app taken off the list back on it, by its id or path",
                                          "apps restore [OPTIONS] ID", row("ID TEXT REQUIRED"), kGlobalRows)},
        {"actions --help",
         help_text("List each workspace's actions, from its own actions folder", "actions [OPTIONS]", "", kGlobalRows)},
        {"rename --help", help_text("Rename this computer in a workspace (your own computer only)", "rename [OPTIONS] NAME",
                                    row("NAME TEXT REQUIRED"), kGlobalRows)},
        {"unpair --help", help_text("Take this computer off a workspace and forget it there; the others stay paired",
                                    "unpair [OPTIONS]", "", kGlobalRows)},
        {"update --help", help_text("Update this helper to the newest build its workspaces offer", "update [OPTIONS]", "",
                                    kGlobalRows + row("--check", "Only say whether there is one"))},
        {"service --help", kServiceHelp},
        {"service install --help",
         help_text("Set it up and start it (with sudo): it then runs for the whole computer from when the computer "
                   "starts",
                   "service install [OPTIONS]", "",
                   kGlobalRows + row("--user USER", "The account it runs as (with sudo; the one that ran sudo when left out)"))},
        {"service uninstall --help", help_text("Stop it and take it away", "service uninstall [OPTIONS]", "", kGlobalRows)},
        {"service status --help",
         help_text("Say whether it is installed and running", "service status [OPTIONS]", "", kGlobalRows)},
        {"service run --help", help_text("What systemd starts", "service run [OPTIONS]", "", kGlobalRows)},
        {"agents --help",
         help_text("Your agents on this computer (a personal helper whose owner turned on Run my agents here)",
                   "agents [OPTIONS] [SUBCOMMAND]", "", kGlobalRows,
                   row("status", "Say whether your agents run here, and the coding tools it found") +
                       row("link", "Link a coding tool, so your agents run with it here") +
                       row("unlink", "Stop running your agents with a coding tool here") +
                       row("on", "Turn Run my agents here on for this computer, in one workspace") +
                       row("off", "Turn Run my agents here off for this computer, in one workspace") + kHelpCommandRow)},
        {"agents status --help", help_text("Say whether your agents run here, and the coding tools it found",
                                           "agents status [OPTIONS]", "", kGlobalRows)},
        {"agents link --help",
         help_text("Link a coding tool, so your agents run with it here", "agents link [OPTIONS] TOOL",
                   row("TOOL TEXT REQUIRED", "claude, codex, cursor, grok or antigravity"), kGlobalRows)},
        {"agents unlink --help", help_text("Stop running your agents with a coding tool here", "agents unlink [OPTIONS] TOOL",
                                           row("TOOL TEXT REQUIRED"), kGlobalRows)},
        {"agents on --help", help_text("Turn Run my agents here on for this computer, in one workspace",
                                       "agents on [OPTIONS]", "", kGlobalRows)},
        {"agents off --help", help_text("Turn Run my agents here off for this computer, in one workspace",
                                        "agents off [OPTIONS]", "", kGlobalRows)},
    };
    for (auto const& c : cases) {
        // A help that was asked for goes to standard output with code 0 and leaves standard error
        // empty; the same text shown for a missing subcommand goes the other way round, with code
        // 2.
        expect_printed(c.line, 0, c.help, "");
        SCOPED_TRACE(c.line);
        // The help command names the same command (the top one for `help` alone).
        auto words = words_of(c.line);
        // Takes off the trailing --help, so that option must stay the last word of each case's
        // line.
        words.pop_back();
        // Goes in right after the program's name: "apps add --help" turns into "help apps add",
        // and "--help" alone turns into "help".
        words.insert(words.begin() + 1, "help");
        auto const asked = printed_by(words);
        EXPECT_EQ(asked.out, c.help) << "help " << c.line;
    }
}

// `--help` after `help` asks for a help too: that of the command named so far, or of `help` itself.
TEST(CliHelp, AHelpRequestAfterTheHelpCommandShowsAHelp) {
    // Written out by hand because this help does not fit help_text: it ends with one blank line
    // after the options where help_text leaves two, and its only option is --help, without the
    // globals. `path` is what stands before the options in the usage line, "help" or "service
    // help".
    auto const help_of_help = [](std::string const& path) {
        return "Print this message or the help of the given subcommand(s)\nUsage: palvenor-helper " + path +
               " [OPTIONS] [SUBCOMMAND...]\n\nPositionals:\n" +
               row("SUBCOMMAND ...", "The command whose help to print, then its subcommands") + "\nOptions:\n" +
               kHelpRow + "\n";
    };
    struct Case {
        std::string line;
        std::string help;
    };
    // In the last case the -h comes before `install`, so the answer is the help of `service`, the
    // command named up to that point, and the word after it changes nothing.
    Case const cases[] = {
        {"help --help", help_of_help("help")},
        {"help -h", help_of_help("help")},
        {"service help --help", help_of_help("service help")},
        {"help service --help", kServiceHelp},
        {"help service -h install", kServiceHelp},
    };
    for (auto const& c : cases) expect_printed(c.line, 0, c.help, "");
}

TEST(CliHelp, UsageErrorsWhole) {
    // The hint that ends the parser's own errors. The errors of the `help` command go without it
    // and start with "error: " instead.
    std::string const more = "Run with --help for more information.\n";
    struct Case {
        std::string line;
        std::string err;
    };
    // An empty line here means the program's name and no words, which parse_cli answers with the
    // top help as an error; the real program starts the tray app in that case before it comes to
    // that. For `service`, an unknown word is called a subcommand only when no real one is given:
    // "service bogus install" has one, so there `bogus` is an argument that was not expected.
    Case const cases[] = {
        {"", kTopHelp},
        {"service", kServiceHelp},
        {"--home /tmp service", kServiceHelp},
        // A word after `service` that is none of its commands is named, not answered with the help.
        {"service bogus", "the subcommand 'bogus' wasn't recognized\n" + more},
        {"service bogus --home /tmp", "the subcommand 'bogus' wasn't recognized\n" + more},
        {"service --bogus", "The following argument was not expected: --bogus\n" + more},
        {"service bogus install", "The following argument was not expected: bogus\n" + more},
        {"apps bogus", "The following argument was not expected: bogus\n" + more},
        {"agents bogus", "The following argument was not expected: bogus\n" + more},
        {"help bogus", "error: unrecognized subcommand 'bogus'\n"},
        {"help status bogus", "error: unrecognized subcommand 'bogus'\n"},
        {"pair", "WORKSPACE is required\n" + more},
        {"rename", "NAME is required\n" + more},
        {"rename a b", "The following argument was not expected: b\n" + more},
        {"apps add", "PATH is required\n" + more},
        {"apps remove", "ID is required\n" + more},
        {"apps restore", "ID is required\n" + more},
        {"agents link", "TOOL is required\n" + more},
        {"agents unlink", "TOOL is required\n" + more},
        // At most one nested command, and the words that do not fit named in the order given.
        {"apps remove my-one restore my-two", "The following arguments were not expected: restore my-two\n" + more},
        {"agents link claude unlink codex", "The following arguments were not expected: unlink codex\n" + more},
        {"service status uninstall", "The following argument was not expected: uninstall\n" + more},
        {"status run", "The following argument was not expected: run\n" + more},
        {"pair https://a.example --workspace x", "The following arguments were not expected: --workspace x\n" + more},
        // A flag takes no value.
        {"status --managed=false", "--managed takes no value, but was given 'false'\n" + more},
        {"--managed=true status", "--managed takes no value, but was given 'true'\n" + more},
        {"update --check=no", "--check takes no value, but was given 'no'\n" + more},
        {"pair https://a.example --no-run=1", "--no-run takes no value, but was given '1'\n" + more},
    };
    // A usage error is code 2 with nothing on standard output, so output that is piped elsewhere
    // never holds an error text.
    for (auto const& c : cases) expect_printed(c.line, 2, "", c.err);
}

// Runs the built program, so this covers what the in-process tests cannot: how the program's start
// chooses between the command line and the tray app, and the exit code it really ends with.
TEST(CliProcess, HelpVersionAndUsageErrorsWithTheirExitCodes) {
    test::TempDir home;
    test::HelperEnv env{.home = home.path()};
    // A folder that the test names but does not create, used to show that --home reaches the
    // command when it comes before the command word, written with a space or with "=".
    std::string const other_home = (home.path() / "other").string();
    struct Case {
        std::string line;
        int code;
        char const* out;  // expected in standard output ("" when nothing is checked)
        char const* err;  // expected in standard error
    };
    // The expected texts are parts of the output, not all of it. The version line is the exception
    // to keep in mind: it is pinned with its number and build id, so these two cases change
    // together with the version. `status --version` is refused because only the top command has
    // that option.
    Case const cases[] = {
        {"--help", 0, "--workspace", ""},
        {"-h", 0, "--home", ""},
        {"--version", 0, "palvenor-helper 0.2.27 (d169d76)\n", ""},
        {"-V", 0, "palvenor-helper 0.2.27 (d169d76)\n", ""},
        {"help status", 0, "Show the workspaces this helper is paired with", ""},
        {"service help install", 0, "--user", ""},
        {"help --help", 0, "Usage: palvenor-helper help [OPTIONS] [SUBCOMMAND...]\n", ""},
        {"service bogus", 2, "", "the subcommand 'bogus' wasn't recognized\n"},
        {"--home /tmp", 2, "", "subcommand"},
        {"service", 2, "", "Say whether it is installed and running"},
        {"status --version", 2, "", "--version"},
        {"rename", 2, "", "NAME"},
        {"rename a b", 2, "", "b"},
        {"pair", 2, "", "WORKSPACE"},
        {"pair https://a.example --workspace other", 2, "", "--workspace"},
        {"apps add", 2, "", "PATH"},
        {"apps remove", 2, "", "ID"},
        {"apps restore", 2, "", "ID"},
        {"agents link", 2, "", "TOOL"},
        {"agents unlink", 2, "", "TOOL"},
        {"update --now", 2, "", "--now"},
        {"status -w x", 2, "", "-w"},
        {"service install --user", 2, "", "--user"},
        {"help nothing", 2, "", "nothing"},
        // Global options before the command word: the command line's.
        {"--workspace other pair", 2, "", "WORKSPACE is required\n"},
        {"--workspace x status", 2, "", "This computer is not paired yet."},
        {"--home=" + other_home + " --workspace=x --managed status", 2, "", "This computer is not paired yet."},
        {"--workspace x --home " + other_home + " rename Desk", 2, "", "This computer is not paired yet."},
        {"--workspace x --help", 0, "Usage: palvenor-helper [OPTIONS] SUBCOMMAND", ""},
        // Starts that are not the command line's start the tray app, which needs a display.
        {"", 101, "", "could not start Palvenor Helper: "},
        {"--workspace x", 101, "", "could not start Palvenor Helper: "},
        {"--hidden", 101, "", "could not start Palvenor Helper: "},
        {"--hidden status", 101, "", "could not start Palvenor Helper: "},
    };
    for (auto const& c : cases) {
        auto words = words_of(c.line);
        // run_helper takes the arguments alone, so the program's name that words_of puts first has
        // to go.
        words.erase(words.begin());
        auto const result = test::run_helper(words, env);
        EXPECT_EQ(result.status.code, c.code) << c.line << "\n" << result.out << result.err;
        // Finding an empty string succeeds at position 0, so a case with "" passes this check
        // whatever was printed, and the same goes for the error text below.
        EXPECT_NE(result.out.find(c.out), std::string::npos) << c.line << "\n" << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.line << "\n" << result.err;
        // Closes the gap left by the empty `err` of the successful cases: there standard error has
        // to be truly empty.
        if (c.code == 0) {
            EXPECT_EQ(result.err, "") << c.line;
        }
    }
}

// Only the words the tray app is started with start it (none, "--hidden" at login, a link of its
// scheme, each after global options or alone); any other first word is a mistyped command, answered
// before anything is opened: the tray app's start writes its log first, a refused start nothing.
TEST(CliProcess, AFirstWordThatIsNoCommandIsAUsageErrorAndStartsNoTrayApp) {
    // The home is a path inside the temporary folder that does not exist yet, so its existence
    // after a run tells whether the helper wrote anything.
    test::TempDir dir;
    auto const home = dir.path() / "home";
    test::HelperEnv const env{.home = home};
    std::string const global_home = "--home=" + home.string();
    struct Case {
        std::vector<std::string> words;
        char const* refused;  // what the usage error names; nullptr: the tray app starts
    };
    // A refused word is called an option when it starts with "-", except a lone "-", which counts
    // as a command. Global options in front are passed over together with their values: in
    // "--workspace x bogus" the word judged is `bogus`, not `x`. Case matters for commands and for
    // --hidden, but not for the link's scheme. Once --hidden comes first, the words after it are
    // not judged.
    Case const cases[] = {
        {{"bogus"}, "command bogus"},
        {{"Status"}, "command Status"},
        {{"statu"}, "command statu"},
        {{"-"}, "command -"},
        {{"--bogus"}, "option --bogus"},
        {{"--bogus", "status"}, "option --bogus"},
        {{"-x"}, "option -x"},
        {{"--Hidden"}, "option --Hidden"},
        {{"https://a.example"}, "command https://a.example"},
        {{"bogus", "status"}, "command bogus"},
        {{"--workspace", "x", "bogus"}, "command bogus"},
        {{"--workspace=x", "--managed", "--bogus"}, "option --bogus"},
        {{global_home, "bogus"}, "command bogus"},
        {{"--workspace", "x", "Status"}, "command Status"},
        {{}, nullptr},
        {{"--hidden"}, nullptr},
        {{"--hidden", "bogus"}, nullptr},
        {{"palvenor-helper://pair?workspace=https%3A%2F%2Fa.example"}, nullptr},
        {{"palvenor-helper:"}, nullptr},
        {{"PALVENOR-HELPER://pair?workspace=a.example"}, nullptr},
        {{"--workspace", "x"}, nullptr},
        {{"--workspace=x", "--hidden"}, nullptr},
        {{global_home, "palvenor-helper://pair?workspace=a.example"}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        // Each case starts without the folder. A log left by an earlier tray app start would
        // otherwise make a refused start look as if it had written something, or hide that a later
        // tray app start wrote nothing.
        std::filesystem::remove_all(home);
        auto const result = test::run_helper(c.words, env);
        EXPECT_EQ(result.out, "");
        if (c.refused != nullptr) {
            EXPECT_EQ(result.status.code, 2);
            EXPECT_EQ(result.err, fmt::format("unknown {}: see palvenor-helper --help\n", c.refused));
            // The refusal has to come before the home folder is created, not just before the log
            // is written.
            EXPECT_FALSE(std::filesystem::exists(home));
        } else {
            // The tray app gets as far as its log and then fails for want of a display. Both the
            // code and the log are checked, since together they show that the start was really
            // attempted.
            EXPECT_EQ(result.status.code, 101);
            EXPECT_TRUE(result.err.starts_with("could not start Palvenor Helper: ")) << result.err;
            EXPECT_TRUE(std::filesystem::exists(home / "helper.log"));
        }
    }
}

TEST(CliProcess, HelpListsTheCommandsInOrderAndHidesWhatIsHidden) {
    auto const top = test::run_helper({"--help"});
    ASSERT_EQ(top.status.code, 0);
    EXPECT_EQ(top.out.find("--managed"), std::string::npos);
    std::size_t at = 0;
    // Each search begins where the previous name was found, so a command listed too early is not
    // found and the order is checked along with the presence. The two spaces before and the one
    // after tie the match to the name column, so that "run" is not found inside a longer word.
    for (auto const* name : {"pair", "run", "status", "apps", "actions", "rename", "unpair", "update", "service", "agents"}) {
        auto const found = top.out.find(fmt::format("  {} ", name), at);
        // An ASSERT, because the position found here is where the next search starts.
        ASSERT_NE(found, std::string::npos) << name << "\n" << top.out;
        at = found;
    }
    auto const service = test::run_helper({"service", "--help"});
    ASSERT_EQ(service.status.code, 0);
    for (auto const* name : {"install", "uninstall", "status"}) EXPECT_NE(service.out.find(name), std::string::npos) << name;
    // The hidden `service run` is looked for by its description: the letters "run" are in the
    // visible text anyway, as in "installed and running".
    EXPECT_EQ(service.out.find("What systemd starts"), std::string::npos) << service.out;
    EXPECT_EQ(service.out.find("--managed"), std::string::npos);
}

TEST(CliProcess, NonUnicodeTextIsAUsageErrorButAHomeIsAnyPath) {
    test::TempDir home;
    // The byte E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, so a word that
    // ends with it is not valid text. A computer's name has to be text, and the command is refused
    // as a usage error.
    auto const bad = test::run_helper({"rename", "caf\xe9"}, {.home = home.path()});
    EXPECT_EQ(bad.status.code, 2) << bad.err;
    // The same byte inside a folder's name is accepted, since a path on Linux is a row of bytes
    // with no encoding of its own. The escape ends before the "r", which is no hex digit; a letter
    // from a to f there would be read as part of it.
    auto const odd_home = home.path() / "h\xe9re";
    auto const ok = test::run_helper({"--home", odd_home.string(), "service", "status"},
                                     {.home = home.path(), .path_first = home.path()});
    EXPECT_EQ(ok.status.code, 0) << ok.err;
}

// A process's exit status keeps only the low 8 bits, so without the clamp 300 would arrive as 44,
// and 256 as 0, which means success. Values above the range become 255, negative ones 0, and those
// inside it, such as 130, stay as they are.
TEST(CliMain, CodesAreClampedTo0Through255) {
    EXPECT_EQ(helper::clamp_exit_code(300), 255);
    EXPECT_EQ(helper::clamp_exit_code(-1), 0);
    EXPECT_EQ(helper::clamp_exit_code(130), 130);
}

// Two different folders are given, one through the environment and one through --home, so that the
// files found afterwards show which of them the command used.
TEST(CliMain, HomeOptionWinsAndAnOldLayoutMovesFirst) {
    test::TempDir env_home;
    test::TempDir home;
    test::RecordingSystemctl systemctl;
    test::HelperEnv const env{.home = env_home.path(), .path_first = systemctl.dir()};
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the helper is started to read it.
    auto const write = [](std::filesystem::path const& file, std::string const& text) {
        std::ofstream(file, std::ios::binary) << text;
    };
    // The old layout: config.json and the secret lie directly in the home folder, for one
    // workspace. The address has a space on each side, and the status output below is expected to
    // show it without them.
    write(home.path() / "config.json",
          R"({"workspace": " http://127.0.0.1:9 ", "helper_id": "helper-7", "name": "Desk", "mode": "personal",)"
          R"( "secret_store": "file", "apps": []})");
    write(home.path() / "secret", "pvh_old");
    auto const result = test::run_helper({"--home", home.path().string(), "status"}, env);
    EXPECT_EQ(result.status.code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("Workspace  http://127.0.0.1:9\nHelper     Desk (helper-7)\n"
                                       "Secret     kept in the workspace's folder\n"))
        << result.out;
    EXPECT_TRUE(std::filesystem::exists(home.path() / "workspaces" / "127.0.0.1-9" / "secret"));
    // Nothing was set up in the environment's folder, so --home replaced it and was not merely
    // added to it.
    EXPECT_FALSE(std::filesystem::exists(env_home.path() / "workspaces"));

    // A move that fails is said first; the command runs all the same.
    test::TempDir stuck;
    write(stuck.path() / "config.json", R"({"workspace": "http://127.0.0.1:9", "helper_id": "helper-7", "secret_store": "file"})");
    write(stuck.path() / "secret", "pvh_old");
    // A regular file takes the name that the move needs for a folder, so the folder cannot be
    // created. This makes the move fail without depending on permissions, which would not stop a
    // test run as root.
    write(stuck.path() / "workspaces", "a file where the folder goes");
    auto const failed = test::run_helper({"--home", stuck.path().string(), "status"}, env);
    // With the pairing still in its old place, `status` finds no workspace and ends with code 2,
    // the same result as on a computer that was never paired.
    EXPECT_EQ(failed.status.code, 2);
    // Only the start and the end of the text are compared, as the reason between them is not fixed
    // here. Together they also show the order: first the failed move, then the command's own
    // answer.
    EXPECT_TRUE(failed.err.starts_with("Could not move this helper's pairing to its workspace's folder: ")) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("\nThis computer is not paired yet. Run: palvenor-helper pair <workspace>\n"))
        << failed.err;
}
}  // namespace
