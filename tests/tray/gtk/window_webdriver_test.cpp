// ctest-label: tray page
// The built program's window as a new user meets it, driven from outside through WebKitWebDriver on a
// desktop of its own: the form, the workspace's address typed with keys, Pair; the approve page goes
// to the browser and the computer shows up online, as the tray says too; Pause from the tray turns
// "Taking jobs" off on the page; Quit from the tray ends the program with 0.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/desktop_bus.h"
#include "helper/src/home/home.h"
#include "platform/files.h"
#include "test_support/desktop_session.h"
#include "test_support/files.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/recording_opener.h"
#include "test_support/running_program.h"
#include "test_support/webdriver.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The width and height of a PNG picture, from its header.
std::pair<unsigned, unsigned> png_size(std::string const& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto at = [&](std::size_t i) {
        auto const* b = reinterpret_cast<unsigned char const*>(png.data() + i);
        return (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
    };
    return {at(16), at(20)};
}

// Milliseconds since `start`.
long long since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(WindowThroughWebDriver, ANewUserPairsFromTheWindowPausesFromTheTrayAndQuits) {
    test::DesktopSession session;
    ASSERT_TRUE(session.start()) << session.failure();
    fakes::StatusWatcher watcher(session.bus_address());
    ASSERT_TRUE(watcher.ready());
    test::RecordingOpener opener;
    test::RecordingSystemctl systemctl;

    test::RunningProgram sim(platform::ProcessOptions{
        .argv = {(fs::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim").string(), "--approve",
                 "personal"}});
    ASSERT_TRUE(sim.wait_for_output("\n", 60s)) << sim.output();
    auto const address = sim.output().substr(0, sim.output().find('\n'));
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

    // The driver launches the program with its own environment: the session's, the recording
    // xdg-open and systemctl first on PATH, short tray periods, and automation allowed.
    auto env = session.env();
    auto const path = platform::env_lookup(env, "PATH").value_or("/usr/bin:/bin");
    platform::env_set(env, "PATH",
                      opener.record().parent_path().string() + ":" + systemctl.dir().string() + ":" + path);
    platform::env_set(env, "PALVENOR_HELPER_TEST_PERIODS", "short");
    platform::env_set(env, "PALVENOR_HELPER_SECRET_STORE", "file");
    platform::env_set(env, "PALVENOR_AGENT_HOST_HOME", (session.dir() / "agent-host").string());
    platform::env_set(env, "PALVENOR_HELPER_WEBDRIVER", "1");

    // The driver reaps the program it launched: the program is started through a script that keeps
    // its exit code.
    auto const code_file = session.dir() / "exit-code";
    auto const launcher = session.dir() / "palvenor-helper-launch";
    test::write_file(launcher,
                     fmt::format(R"(#!/bin/sh
'{program}' "$@"
code=$?
printf '%s\n' "$code" > '{code}.part'
mv '{code}.part' '{code}'
exit $code
)",
                                 fmt::arg("program", test::helper_program().string()),
                                 fmt::arg("code", code_file.string())),
                     true);

    test::WebDriver driver(env);
    ASSERT_TRUE(driver.ready()) << driver.failure();
    auto const began = std::chrono::steady_clock::now();
    auto made = driver.new_session(launcher.string(), {});
    ASSERT_TRUE(made) << made.error() << "\n" << driver.output();
    std::cout << "The session and the program's window came up after " << since(began) << " ms\n";
    ASSERT_TRUE(watcher.wait_for_item(60s)) << driver.output();
    EXPECT_EQ(watcher.item_property("Title"), "Palvenor Helper: Not paired");

    // Each wait in the page may take a minute, within the driver's limit for one script.
    ASSERT_TRUE(driver.set_script_timeout(120s));
    auto text = [&](std::string const& script) {
        auto value = driver.execute(script);
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    auto shown = [&] { return text("return document.getElementById('app')?.innerText ?? '';"); };

    // The form, the address typed, Pair.
    ASSERT_TRUE(
        driver.wait_in_page("document.getElementById('app').innerText.includes('Pair this computer')", 60s))
        << shown();
    auto field = driver.find("#pair-address");
    ASSERT_TRUE(field) << field.error();
    ASSERT_TRUE(driver.send_keys(*field, address));
    EXPECT_EQ(text("return document.getElementById('pair-address').value;"), address);
    auto pair = driver.find(".form .actions button");
    ASSERT_TRUE(pair) << pair.error();
    auto const label = driver.execute("return arguments[0].innerText;",
                                      json::Value::array({{{test::kWebElementKey, *pair}}}));
    EXPECT_EQ(label.value_or(json::Value()), "Pair");
    ASSERT_TRUE(driver.click(*pair));

    // The approve page reaches the browser; the workspace approves at once and the computer shows up
    // online under the name the workspace keeps, which the tray's title gives too.
    EXPECT_EQ(opener.calls(1, 60s), std::vector<std::string>{address + "/?integrations=helpers&code=CODE-1"});
    ASSERT_TRUE(driver.wait_in_page("document.getElementById('status-word').innerText === 'Online'", 60s))
        << shown() << driver.output();
    auto const name = text("return document.getElementById('computer-name').value;");
    ASSERT_FALSE(name.empty()) << shown();
    auto const folder = helper::workspace_dir(session.helper_home(), address).dir;
    EXPECT_EQ(json::parse_or_discarded(test::read_text(folder / "config.json"))["name"], name);
    EXPECT_TRUE(test::eventually([&] {
        return watcher.item_property("Title") == "Palvenor Helper: Online as " + name;
    })) << watcher.item_property("Title").dump();
    EXPECT_EQ(driver.execute("return document.getElementById('taking-jobs').checked;").value_or(nullptr),
              true);

    auto const shot = driver.screenshot();
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(png_size(*shot), std::make_pair(420u, 660u));
    auto const picture =
        fs::path(PALVENOR_BINARY_DIR) / "test-output" / "page" / "window-webdriver-online.png";
    fs::create_directories(picture.parent_path());
    test::write_file(picture, *shot);

    // Pause from the tray: the page's switch follows within 2 s, and app.json says paused.
    ASSERT_TRUE(test::eventually([&] { return watcher.click("Pause"); })) << [&] {
        std::string labels;
        for (auto const& e : watcher.menu()) labels += e.label + "|";
        return labels;
    }();
    auto const paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver.wait_in_page("!document.getElementById('taking-jobs').checked", 60s)) << shown();
    auto const took = since(paused_at);
    std::cout << "The page showed the pause after " << took << " ms\n";
    EXPECT_LE(took, 2000);
    EXPECT_EQ(test::read_text(session.helper_home() / "app.json"), R"({"paused":true})");

    // Quit from the tray: the program ends 0.
    ASSERT_TRUE(watcher.click("Quit Palvenor Helper"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(code_file); })) << driver.output();
    EXPECT_EQ(test::read_text(code_file), "0\n") << driver.output();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
