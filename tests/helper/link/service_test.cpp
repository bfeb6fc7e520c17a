// ctest-label: cli
#include "helper/src/link/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "platform/files.h"
#include "test_support/helper_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

// A paired workspace written straight into the home.
void add_pairing(std::filesystem::path const& home, std::string const& address, std::string const& mode,
                 std::string const& store) {
    // The folder depends on the home and the address, so two addresses in one home give two
    // separate pairings. It is created first because the config and the secret are both written
    // into it.
    auto const dir = helper::workspace_dir(home, address);
    std::filesystem::create_directories(dir.dir);
    // The id is built from the mode, so a "shared" pairing gets "helper-shared".
    helper::Config config{.workspace = address, .helper_id = "helper-" + mode, .name = "Desk", .mode = mode,
                          .secret_store = store};
    ASSERT_TRUE(helper::save_config(dir.dir, config));
    // A pairing with the "keychain" store gets a config but no secret at all, which is enough for
    // tests that expect installation to be refused. The ASSERT lines return from this function
    // alone, so a test goes on after a failed pairing.
    if (store == "file") {
        ASSERT_TRUE(helper::write_secret_file(dir, "pvh_secret"));
    }
}

// A plain struct and not a gtest fixture, so that a test can make a new one for each row of a
// table. Each then starts with an empty home, an empty unit folder and no recorded systemctl
// calls.
struct ServiceFixture {
    test::TempDir home;
    test::TempDir units;
    test::RecordingSystemctl systemctl;

    // Builds the environment for one run of the helper. The unit folder is appended after the
    // caller's variables and so is the last entry; InstallRefusals replaces it through back(), so
    // keep it last.
    test::HelperEnv env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        extra.emplace_back("PALVENOR_HELPER_UNIT_DIR", units.path().string());
        return {.home = home.path(), .path_first = systemctl.dir(), .extra = std::move(extra)};
    }
    std::filesystem::path unit() const { return units.path() / "palvenor-helper.service"; }
};


TEST(Service, InstallWritesTheUnitAndStartsIt) {
    ServiceFixture f;
    add_pairing(f.home.path(), "https://team.example", "shared", "file");
    auto const result = test::run_helper({"service", "install", "--user", "nobody"}, f.env());
    ASSERT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out, "Installed the system service palvenor-helper.service (systemd): it runs from when the computer "
                          "starts, and again after a crash.\nIts log: " + (f.home.path() / "helper.log").string() + "\n");
    // The order matters: systemd has to reload before it knows the new unit file, and the unit can
    // be enabled and started after that.
    EXPECT_EQ(f.systemctl.calls(),
              (std::vector<std::string>{"daemon-reload", "enable palvenor-helper.service", "start palvenor-helper.service"}));
    auto const unit = test::read_text(f.unit());
    auto const program = test::helper_program();
    // The unit must name the resolved program path, so the expected text is built from the
    // canonical path as well.
    EXPECT_EQ(unit, helper::unit_text(std::filesystem::canonical(program), f.home.path(), "nobody", true));
    // The comparison above uses the helper's own unit_text, so it would also pass if that text
    // lost a setting. These literal lines pin the settings themselves.
    for (auto const* line : {"User=nobody\n", "Restart=on-failure\n", "RestartSec=5\n", "NoNewPrivileges=yes\n",
                             "Description=Palvenor helper\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(program).string() + "\" --home \"" +
                        f.home.path().string() + "\" --managed service run\n"),
              std::string::npos)
        << unit;

    // A second install finds the unit there.
    auto const again = test::run_helper({"service", "install", "--user", "nobody"}, f.env());
    // The existing unit is not overwritten: installing twice is an error and leaves with code 1.
    EXPECT_EQ(again.status.code, 1);
    EXPECT_NE(again.err.find("Could not create the service: "), std::string::npos) << again.err;
}

TEST(Service, InstallRefusals) {
    struct Case {
        char const* name;
        // The three strings go to add_pairing in this order.
        std::vector<std::array<char const*, 3>> pairings;  // address, mode, store
        std::vector<std::string> args;
        // When false, the helper is pointed at a unit folder that does not exist.
        bool units_writable;
        std::string err;   // the start of standard error
    };
    // The second row meets two reasons to refuse at once, no pairing and no writable unit folder,
    // and so fixes which of them is reported.
    std::vector<Case> const cases = {
        {"nothing paired", {}, {"--user", "nobody"}, true, "No helper is paired in "},
        {"nothing paired comes before the rights", {}, {"--user", "nobody"}, false, "No helper is paired in "},
        {"no right to create services", {{"https://a.example", "shared", "file"}}, {"--user", "nobody"}, false,
         "Run it with sudo: a system service is set up for the whole computer.\n"},
        {"only personal pairings", {{"https://a.example", "personal", "file"}}, {"--user", "nobody"}, true,
         "A service for the whole computer takes jobs from the workspaces that paired this computer for the team, and "
         "none did.\nA personal helper installs without sudo, and starts when you sign in.\n"},
        {"a shared secret in the keychain", {{"https://a.example", "shared", "file"}, {"https://b.example", "shared", "keychain"}},
         {"--user", "nobody"}, true, "The helper's secret is in the keychain, which a service started with the computer cannot read.\n"},
        {"never as root", {{"https://a.example", "shared", "file"}}, {"--user", "root"}, true,
         "The service runs as the account that paired this computer, never as root"},
        {"an account that is not there", {{"https://a.example", "shared", "file"}}, {"--user", "no-such-account-here"}, true,
         "Could not create the service: there is no account no-such-account-here"},
    };
    for (auto const& c : cases) {
        ServiceFixture f;
        for (auto const& p : c.pairings) add_pairing(f.home.path(), p[0], p[1], p[2]);
        std::vector<std::string> args{"service", "install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto env = f.env();
        // Replaces the unit folder that env() put last. A missing folder stops root as well, which
        // removing write permission would not.
        if (!c.units_writable) env.extra.back().second = (f.units.path() / "missing").string();
        auto const result = test::run_helper(args, env);
        EXPECT_EQ(result.status.code, 1) << c.name;
        // The rows give the start of the message, so text after it, such as a path that changes
        // from run to run, need not match.
        EXPECT_TRUE(result.err.starts_with(c.err)) << c.name << "\n" << result.err;
        // A refusal has to come before any side effect: no unit file is written and systemctl is
        // not called, not even for a reload.
        EXPECT_FALSE(std::filesystem::exists(f.unit())) << c.name;
        EXPECT_EQ(f.systemctl.calls(), std::vector<std::string>{}) << c.name;
    }
    // The keychain message names the second workspace's secret file.
    ServiceFixture f;
    // The table cannot hold this part of the message, because the secret's path lies in a
    // temporary home. The first pairing is in order, so the path must come from the second.
    add_pairing(f.home.path(), "https://a.example", "shared", "file");
    add_pairing(f.home.path(), "https://b.example", "shared", "keychain");
    auto const result = test::run_helper({"service", "install", "--user", "nobody"}, f.env());
    auto const secret = helper::workspace_dir(f.home.path(), "https://b.example").dir / "secret";
    EXPECT_NE(result.err.find("A shared helper moves it to " + secret.string() + " the next time it runs"), std::string::npos)
        << result.err;
}

// Without --user the account comes from the environment. SUDO_USER holds a name, while PKEXEC_UID
// holds a number that has to be turned into a name: both rows must end as User=nobody.
TEST(Service, InstallTakesTheAccountThatRanSudoOrPkexec) {
    struct Case { char const* variable; char const* value; };
    Case const cases[] = {{"SUDO_USER", "nobody"}, {"PKEXEC_UID", "65534"}};   // 65534: nobody
    for (auto const& c : cases) {
        ServiceFixture f;
        add_pairing(f.home.path(), "https://a.example", "shared", "file");
        auto const result = test::run_helper({"service", "install"}, f.env({{c.variable, c.value}}));
        ASSERT_EQ(result.status.code, 0) << c.variable << ": " << result.err;
        EXPECT_NE(test::read_text(f.unit()).find("User=nobody\n"), std::string::npos) << c.variable;
    }
}

TEST(Service, StartFailureLeavesTheUnitCreated) {
    ServiceFixture f;
    add_pairing(f.home.path(), "https://a.example", "shared", "file");
    // Only the start call is made to fail, so writing the unit and the calls before it succeed.
    // The given text must come back at the end of the helper's error.
    f.systemctl.fail("start", "Job for palvenor-helper.service failed.");
    auto const result = test::run_helper({"service", "install", "--user", "nobody"}, f.env());
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.err, "Created the service, but could not start it: Job for palvenor-helper.service failed.\n");
    EXPECT_TRUE(std::filesystem::exists(f.unit()));
}

// Both states are needed for the answer. Of the loaded rows, "active" alone counts as running;
// "activating" and "failed" read as installed, not running. A failing show call gives "unknown",
// whatever states were set.
TEST(Service, StatusTexts) {
    struct Case {
        char const* load;
        char const* active;
        char const* fails;   // a systemctl failure of `show`, or nullptr
        char const* out;
    };
    Case const cases[] = {
        {"loaded", "active", nullptr, "Service    running\n"},
        {"loaded", "inactive", nullptr, "Service    installed, not running\n"},
        {"loaded", "activating", nullptr, "Service    installed, not running\n"},
        {"loaded", "failed", nullptr, "Service    installed, not running\n"},
        {"not-found", "inactive", nullptr, "Service    not installed\n"},
        {"loaded", "inactive", "System has not been booted with systemd", "Service    unknown (systemd did not answer)\n"},
    };
    for (auto const& c : cases) {
        ServiceFixture f;
        f.systemctl.set_state(c.load, c.active);
        if (c.fails) f.systemctl.fail("show", c.fails);
        auto const result = test::run_helper({"service", "status"}, f.env());
        // Status is a question, so it ends with 0 even when the service is missing or systemd does
        // not answer.
        EXPECT_EQ(result.status.code, 0);
        EXPECT_EQ(result.out, c.out) << c.load << " " << c.active;
        // Both properties are read with a single call.
        EXPECT_EQ(f.systemctl.calls(), std::vector<std::string>{"show --property=LoadState,ActiveState palvenor-helper.service"});
    }
}

TEST(Service, UninstallStopsWithoutWaitingAndRemovesTheUnit) {
    ServiceFixture f;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // helper runs.
    std::ofstream(f.unit()) << "[Unit]\n";
    f.systemctl.set_state("loaded", "active");
    auto const result = test::run_helper({"service", "uninstall"}, f.env());
    ASSERT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out, "Removed the system service palvenor-helper.service.\n");
    // The state is asked first, since it decides whether there is something to remove. --no-block
    // returns without waiting for the service to end, and the reload comes last so that systemd
    // forgets the removed unit.
    EXPECT_EQ(f.systemctl.calls(), (std::vector<std::string>{"show --property=LoadState,ActiveState palvenor-helper.service",
                                                             "stop --no-block palvenor-helper.service",
                                                             "disable palvenor-helper.service", "daemon-reload"}));
    EXPECT_FALSE(std::filesystem::exists(f.unit()));

    ServiceFixture none;
    // Removing a service that is not there counts as success, with a message of its own.
    none.systemctl.set_state("not-found", "inactive");
    auto const nothing = test::run_helper({"service", "uninstall"}, none.env());
    EXPECT_EQ(nothing.status.code, 0);
    EXPECT_EQ(nothing.out, "No helper service is installed here.\n");
}
// systemd sets INVOCATION_ID for the services it starts, so its absence shows that the command was
// run by hand.
TEST(Service, RunFromATerminalIsRefused) {
    ServiceFixture f;
    auto const result = test::run_helper({"service", "run"}, f.env());
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.err, "Not started by systemd: INVOCATION_ID is not set\n");
}

TEST(Service, ReadsTheServiceVariable) {
    struct Case {
        char const* value;
        bool service;
    };
    // nullptr stands for an unset variable. The value has to be "system"; being set to something
    // else, such as "user", is not enough.
    Case const cases[] = {{nullptr, false}, {"system", true}, {"user", false}};
    for (auto const& c : cases) {
        // The function is called in this process, so the variable is changed here and removed
        // after the loop to keep it from later tests.
        if (c.value) ::setenv("PALVENOR_HELPER_SERVICE", c.value, 1);
        else ::unsetenv("PALVENOR_HELPER_SERVICE");
        EXPECT_EQ(helper::started_as_system_service(), c.service) << (c.value ? c.value : "unset");
    }
    ::unsetenv("PALVENOR_HELPER_SERVICE");
}
}  // namespace
