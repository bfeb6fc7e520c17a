// ctest-label: cli
#include "helper/src/cli/cli.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support/helper_process.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using helper::Cli;
using helper::Command;

namespace {

std::vector<std::string> words_of(std::string const& line) {
    std::vector<std::string> words{"palvenor-helper"};
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A short picture of a parse: the command path and its fields, then the globals.
std::string picture(Cli const& cli) {
    std::string out = std::visit(
        [](auto const& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::Pair>)
                return fmt::format("pair {} name={} no_browser={} no_run={}", c.workspace, c.name.value_or("-"),
                                   c.no_browser, c.no_run);
            else if constexpr (std::is_same_v<T, Command::Run>) return "run";
            else if constexpr (std::is_same_v<T, Command::Status>) return "status";
            else if constexpr (std::is_same_v<T, Command::Apps>) {
                if (!c.command) return "apps -";
                return std::visit(
                    [](auto const& a) -> std::string {
                        using A = std::decay_t<decltype(a)>;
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
                if (!c.command) return "agents -";
                return std::visit(
                    [](auto const& a) -> std::string {
                        using A = std::decay_t<decltype(a)>;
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
    if (cli.home) out += " home=" + cli.home->string();
    if (cli.workspace) out += " workspace=" + *cli.workspace;
    if (cli.managed) out += " managed";
    return out;
}

}  // namespace

TEST(CliParse, ReadsEveryCommandAndTheGlobalOptionsAnywhere) {
    struct Case {
        char const* line;
        char const* parsed;
    };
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
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.line;
        EXPECT_EQ(picture(std::get<Cli>(parsed)), c.parsed) << c.line;
    }
}

TEST(CliParse, ReadingADefinitionThatDisagreesNamesTheMissingPiece) {
    auto definition = helper::cli_command();
    auto read = helper::cli_from_matches(definition);  // nothing parsed: no subcommand
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, helper::UsageError::Kind::MissingSubcommand);
    EXPECT_EQ(read.error().text, "a subcommand is required but one was not provided");
}

TEST(CliProcess, HelpVersionAndUsageErrorsWithTheirExitCodes) {
    test::TempDir home;
    test::HelperEnv env{.home = home.path()};
    struct Case {
        char const* line;
        int code;
        char const* out;  // expected in standard output ("" when nothing is checked)
        char const* err;  // expected in standard error
    };
    Case const cases[] = {
        {"--help", 0, "--workspace", ""},
        {"-h", 0, "--home", ""},
        {"--version", 0, "palvenor-helper 0.2.27 (d169d76)\n", ""},
        {"-V", 0, "palvenor-helper 0.2.27 (d169d76)\n", ""},
        {"help status", 0, "Show the workspaces this helper is paired with", ""},
        {"service help install", 0, "--user", ""},
        {"", 2, "", "Runs things on this computer for your Palvenor workspaces"},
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
        // Starts that are not the command line's: the tray app is not part of this build.
        {"Status", 2, "", "Usage"},
        {"--home=/tmp status", 2, "", "Usage"},
        {"--workspace x status", 2, "", "Usage"},
        {"--hidden", 2, "", "Usage"},
    };
    for (auto const& c : cases) {
        auto words = words_of(c.line);
        words.erase(words.begin());
        auto const result = test::run_helper(words, env);
        EXPECT_EQ(result.status.code, c.code) << c.line << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << c.line << "\n" << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.line << "\n" << result.err;
        if (c.code == 0) {
            EXPECT_EQ(result.err, "") << c.line;
        }
    }
}

TEST(CliProcess, HelpListsTheCommandsInOrderAndHidesWhatIsHidden) {
    auto const top = test::run_helper({"--help"});
    ASSERT_EQ(top.status.code, 0);
    EXPECT_EQ(top.out.find("--managed"), std::string::npos);
    std::size_t at = 0;
    for (auto const* name : {"pair", "run", "status", "apps", "actions", "rename", "unpair", "update", "service", "agents"}) {
        auto const found = top.out.find(fmt::format("  {} ", name), at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << top.out;
        at = found;
    }
    auto const service = test::run_helper({"service", "--help"});
    ASSERT_EQ(service.status.code, 0);
    for (auto const* name : {"install", "uninstall", "status"}) EXPECT_NE(service.out.find(name), std::string::npos) << name;
    EXPECT_EQ(service.out.find("What the Windows service manager starts"), std::string::npos) << service.out;
    EXPECT_EQ(service.out.find("--managed"), std::string::npos);
}

TEST(CliProcess, NonUnicodeTextIsAUsageErrorButAHomeIsAnyPath) {
    test::TempDir home;
    auto const bad = test::run_helper({"rename", "caf\xe9"}, {.home = home.path()});
    EXPECT_EQ(bad.status.code, 2) << bad.err;
    auto const odd_home = home.path() / "h\xe9re";
    auto const ok = test::run_helper({"--home", odd_home.string(), "service", "status"},
                                     {.home = home.path(), .path_first = home.path()});
    EXPECT_EQ(ok.status.code, 0) << ok.err;
}

TEST(CliMain, CodesAreClampedTo0Through255) {
    EXPECT_EQ(helper::clamp_exit_code(300), 255);
    EXPECT_EQ(helper::clamp_exit_code(-1), 0);
    EXPECT_EQ(helper::clamp_exit_code(130), 130);
}

TEST(CliMain, HomeOptionWinsAndAnOldLayoutMovesFirst) {
    test::TempDir env_home;
    test::TempDir home;
    test::RecordingSystemctl systemctl;
    test::HelperEnv const env{.home = env_home.path(), .path_first = systemctl.dir()};
    auto const write = [](std::filesystem::path const& file, std::string const& text) {
        std::ofstream(file, std::ios::binary) << text;
    };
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
    EXPECT_FALSE(std::filesystem::exists(env_home.path() / "workspaces"));

    // A move that fails is said first; the command runs all the same.
    test::TempDir stuck;
    write(stuck.path() / "config.json", R"({"workspace": "http://127.0.0.1:9", "helper_id": "helper-7", "secret_store": "file"})");
    write(stuck.path() / "secret", "pvh_old");
    write(stuck.path() / "workspaces", "a file where the folder goes");
    auto const failed = test::run_helper({"--home", stuck.path().string(), "status"}, env);
    EXPECT_EQ(failed.status.code, 2);
    EXPECT_TRUE(failed.err.starts_with("Could not move this helper's pairing to its workspace's folder: ")) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("\nThis computer is not paired yet. Run: palvenor-helper pair <workspace>\n"))
        << failed.err;
}
