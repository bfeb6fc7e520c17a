// ctest-label: tray page
// The built program's window as a new user meets it, driven from outside through WebKitWebDriver on a
// desktop of its own: the form, the workspace's address typed with keys, Pair; the approve page goes
// to the browser and the computer shows up online, as the tray says too; Pause from the tray turns
// "Taking jobs" off on the page; Quit from the tray ends the program with 0. A paired computer paused
// and resumed from the tray: its runner ends at once, and the window goes from "Paused" to "Online"
// again without ever saying the helper is not running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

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

// The environment the driver launches the program with: the session's, the recording xdg-open and
// systemctl first on PATH, the secrets in files, and automation allowed.
std::vector<std::string> program_env(test::DesktopSession const& session, test::RecordingOpener const& opener,
                                     test::RecordingSystemctl const& systemctl) {
    auto env = session.env();
    auto const path = platform::env_lookup(env, "PATH").value_or("/usr/bin:/bin");
    platform::env_set(env, "PATH",
                      opener.record().parent_path().string() + ":" + systemctl.dir().string() + ":" + path);
    platform::env_set(env, "PALVENOR_HELPER_SECRET_STORE", "file");
    platform::env_set(env, "PALVENOR_AGENT_HOST_HOME", (session.dir() / "agent-host").string());
    platform::env_set(env, "PALVENOR_HELPER_WEBDRIVER", "1");
    return env;
}

// The driver reaps the program it launched: the program is started through a script that keeps its
// exit code in `code_file`. Answers the script.
fs::path write_launcher(test::DesktopSession const& session, fs::path const& code_file) {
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
    return launcher;
}

// A desktop of its own with a tray host on its bus, the recording opener and systemctl, and the
// simulator.
class WindowThroughWebDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.start()) << session.failure();
        watcher.emplace(session.bus_address());
        ASSERT_TRUE(watcher->ready());
    }
    // The simulator started with `args`; its address, or empty when it did not come up.
    std::string start_sim(std::vector<std::string> args) {
        args.insert(args.begin(), (fs::path(PALVENOR_BINARY_DIR) / "tests" / "palvenor-workspace-sim").string());
        sim.emplace(platform::ProcessOptions{.argv = std::move(args)});
        if (!sim->wait_for_output("\n", 60s)) return "";
        auto const address = sim->output().substr(0, sim->output().find('\n'));
        return address.starts_with("http://127.0.0.1:") ? address : "";
    }

    test::DesktopSession session;
    std::optional<fakes::StatusWatcher> watcher;
    test::RecordingOpener opener;
    test::RecordingSystemctl systemctl;
    std::optional<test::RunningProgram> sim;
};

TEST_F(WindowThroughWebDriver, ANewUserPairsFromTheWindowPausesFromTheTrayAndQuits) {
    auto const address = start_sim({"--approve", "personal"});
    ASSERT_FALSE(address.empty()) << sim->output();

    // Short tray periods.
    auto env = program_env(session, opener, systemctl);
    platform::env_set(env, "PALVENOR_HELPER_TEST_PERIODS", "short");
    auto const code_file = session.dir() / "exit-code";
    auto const launcher = write_launcher(session, code_file);

    test::WebDriver driver(env);
    ASSERT_TRUE(driver.ready()) << driver.failure();
    auto const began = std::chrono::steady_clock::now();
    auto made = driver.new_session(launcher.string(), {});
    ASSERT_TRUE(made) << made.error() << "\n" << driver.output();
    std::cout << "The session and the program's window came up after " << since(began) << " ms\n";
    ASSERT_TRUE(watcher->wait_for_item(60s)) << driver.output();
    EXPECT_EQ(watcher->item_property("Title"), "Palvenor Helper: Not paired");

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
        return watcher->item_property("Title") == "Palvenor Helper: Online as " + name;
    })) << watcher->item_property("Title").dump();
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
    ASSERT_TRUE(test::eventually([&] { return watcher->click("Pause"); })) << [&] {
        std::string labels;
        for (auto const& e : watcher->menu()) labels += e.label + "|";
        return labels;
    }();
    auto const paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver.wait_in_page("!document.getElementById('taking-jobs').checked", 60s)) << shown();
    auto const took = since(paused_at);
    std::cout << "The page showed the pause after " << took << " ms\n";
    EXPECT_LE(took, 2000);
    EXPECT_EQ(test::read_text(session.helper_home() / "app.json"), R"({"paused":true})");

    // Quit from the tray: the program ends 0.
    ASSERT_TRUE(watcher->click("Quit Palvenor Helper"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(code_file); })) << driver.output();
    EXPECT_EQ(test::read_text(code_file), "0\n") << driver.output();
}


// How many lines of the helper's log hold `text`.
std::size_t log_lines_with(fs::path const& home, std::string_view text) {
    std::size_t n = 0;
    auto const log = test::read_text(home / "helper.log");
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

TEST_F(WindowThroughWebDriver, APauseEndsTheRunnerAtOnceAndAResumeServesAgainWithoutSayingItIsNotRunning) {
    // A computer paired earlier, served by the tray with the house periods (a tray pass every 3 s),
    // against a workspace that holds each long poll the whole 25 s the helper asks for.
    auto const address = start_sim({"--helper", "pause-secret"});
    ASSERT_FALSE(address.empty()) << sim->output();
    auto const home = session.helper_home();
    test::write_pairing(home, address, "helper-1", "pause-secret");
    auto const code_file = session.dir() / "exit-code";
    auto const launcher = write_launcher(session, code_file);
    test::WebDriver driver(program_env(session, opener, systemctl));
    ASSERT_TRUE(driver.ready()) << driver.failure();
    auto made = driver.new_session(launcher.string(), {});
    ASSERT_TRUE(made) << made.error() << "\n" << driver.output();
    ASSERT_TRUE(watcher->wait_for_item(60s)) << driver.output();
    ASSERT_TRUE(driver.set_script_timeout(120s));
    auto shown = [&] {
        auto value = driver.execute("return document.getElementById('app')?.innerText ?? '';");
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    ASSERT_TRUE(driver.wait_in_page("document.getElementById('status-word')?.innerText === 'Online'", 60s))
        << shown() << driver.output();
    // Once online the runner is in its long poll. From here on the page keeps each word its row
    // shows, with when it came (every 20 ms).
    ASSERT_TRUE(driver.execute(R"(window.__words = [];
const look = () => {
  const word = document.getElementById('status-word')?.innerText ?? '';
  const last = window.__words[window.__words.length - 1];
  if (!last || last[0] !== word) window.__words.push([word, performance.now()]);
};
look();
setInterval(look, 20);
return true;)"));

    // Pause, and Resume as soon as the window says paused. A thread of the test looks for the
    // runner's last line as it comes.
    auto const stopped_before = log_lines_with(home, "Stopped: no new jobs.");
    std::atomic<long long> runner_ended_after{-1};
    ASSERT_TRUE(test::eventually([&] { return watcher->click("Pause"); }));
    auto const paused_at = std::chrono::steady_clock::now();
    std::jthread looking([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (log_lines_with(home, "Stopped: no new jobs.") > stopped_before) {
                runner_ended_after = since(paused_at);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(driver.wait_in_page("window.__words.some(([word]) => word === 'Paused')", 60s)) << shown();
    ASSERT_TRUE(driver.execute("window.__resumedAt = performance.now(); return true;"));
    ASSERT_TRUE(test::eventually([&] { return watcher->click("Resume"); }));
    ASSERT_TRUE(driver.wait_in_page(
        "window.__words.some(([word, at]) => word === 'Online' && at > window.__resumedAt)", 60s))
        << shown();
    ASSERT_TRUE(test::eventually([&] { return runner_ended_after.load() >= 0; }, 60s));
    auto const seen = driver.execute("return {words: window.__words, resumed: window.__resumedAt};");
    ASSERT_TRUE(seen && seen->is_object()) << (seen ? seen->dump() : seen.error());

    std::vector<std::string> words;
    std::string timeline;   // each word with when it came, in ms from the Resume
    double online_after_resume = -1;
    for (auto const& entry : (*seen)["words"]) {
        auto const at = entry[1].get<double>() - (*seen)["resumed"].get<double>();
        words.push_back(entry[0].get<std::string>());
        timeline += fmt::format("{}{} at {:.0f}", timeline.empty() ? "" : ", ", words.back(), at);
        if (online_after_resume < 0 && words.back() == "Online" && at > 0) online_after_resume = at;
    }
    std::cout << "The runner ended " << runner_ended_after.load() << " ms after the Pause; the window said Online "
              << static_cast<long long>(online_after_resume) << " ms after the Resume; its words (ms from the Resume): "
              << timeline << "\n";
    EXPECT_EQ(std::ranges::count(words, "Not running"), 0) << testing::PrintToString(words);
    EXPECT_TRUE(std::ranges::find(words, "Paused") != words.end()) << testing::PrintToString(words);
    EXPECT_LE(runner_ended_after.load(), 3000);
    EXPECT_GE(online_after_resume, 0);
    EXPECT_LE(online_after_resume, 3000);

    ASSERT_TRUE(watcher->click("Quit Palvenor Helper"));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(code_file); })) << driver.output();
    EXPECT_EQ(test::read_text(code_file), "0\n") << driver.output();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
