// ctest-label: cli
// The desktop libraries (GTK, WebKit, the tray's, and what only they need) belong to the tray app: the
// built program names none of them as a library it needs, its command line and its service load none,
// and where they cannot load these still run while the tray app says why it cannot start. The same
// holds for libarchive, which only unpacking a tool's runtime loads.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "fakes/workspace.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a library (a file name or path) is one of the desktop libraries or of those only they need.
bool is_desktop_library(std::string_view library) {
    constexpr std::array<std::string_view, 21> kDesktop{
        "libgtk-",    "libgdk-",         "libgdk_pixbuf", "libwebkit2gtk", "libjavascriptcoregtk",
        "libayatana", "libappindicator", "libdbusmenu",   "libsoup",       "libatk",
        "libatspi",   "libpango",        "libcairo",      "libharfbuzz",   "libepoxy",
        "libX11",     "libxkbcommon",    "libwayland",    "libwpe",        "libgstreamer",
        "libEGL",
    };
    auto const name = fs::path(library).filename().string();
    for (auto const prefix : kDesktop)
        if (name.starts_with(prefix)) return true;
    return false;
}

// Whether a library is one that only one rare job needs, loaded when that job runs: libarchive (and
// what it brings) when a tool's runtime is unpacked.
bool is_on_demand_library(std::string_view library) {
    return fs::path(library).filename().string().starts_with("libarchive");
}

// The desktop libraries among `libraries`, and those loaded on demand.
std::vector<std::string> desktop_ones(std::vector<std::string> const& libraries) {
    std::vector<std::string> found;
    for (auto const& l : libraries)
        if (is_desktop_library(l) || is_on_demand_library(l)) found.push_back(l);
    return found;
}

// Every text between `start` and `stop` on the lines of `text` that hold `start`.
std::vector<std::string> fields(std::string const& text, std::string_view start, std::string_view stop) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto const at = line.find(start);
        if (at == std::string::npos) continue;
        auto const from = at + start.size();
        out.push_back(line.substr(from, line.find(stop, from) - from));
    }
    return out;
}

// The mapped files of a running process.
std::vector<std::string> mapped_files(pid_t pid) {
    std::vector<std::string> files;
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    for (std::string line; std::getline(maps, line);)
        if (auto const slash = line.find('/'); slash != std::string::npos)
            files.push_back(line.substr(slash));
    return files;
}

// A folder that stands in for a computer without GTK: a "libgtk-3.so.0" that is no library, found
// first through LD_LIBRARY_PATH.
struct NoDesktop {
    test::TempDir libs;
    test::TempDir home;
    NoDesktop() { std::ofstream(libs.path() / "libgtk-3.so.0") << "not a library\n"; }
    test::HelperEnv env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        extra.emplace_back("LD_LIBRARY_PATH", libs.path().string());
        return {.home = home.path(), .extra = std::move(extra)};
    }
};

TEST(DesktopLibraries, TheProgramNeedsNone) {
    auto ran =
        platform::run({.argv = {"readelf", "--dynamic", "--wide", test::helper_program().string()}}, "", 60s);
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->status.code, 0) << ran->err;
    auto const needed = fields(ran->out, "Shared library: [", "]");
    ASSERT_FALSE(needed.empty()) << ran->out;
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end()) << ran->out;
    EXPECT_EQ(desktop_ones(needed), std::vector<std::string>{}) << ran->out;
}

TEST(DesktopLibraries, TheCommandLineLoadsNone) {
    test::TempDir home;
    std::vector<std::vector<std::string>> const forms{{"--version"}, {"status"}, {"help"}};
    for (auto const& words : forms) {
        SCOPED_TRACE(testing::PrintToString(words));
        // The loader names each object it starts, on standard error.
        auto const ran = test::run_helper(words, {.home = home.path(), .extra = {{"LD_DEBUG", "libs"}}});
        EXPECT_LT(ran.status.code, 100) << ran.err;
        auto const loaded = fields(ran.err, "calling init: ", "\n");
        ASSERT_FALSE(loaded.empty()) << ran.err;
        EXPECT_EQ(desktop_ones(loaded), std::vector<std::string>{});
    }
}

TEST(DesktopLibraries, WithoutThemTheServingFormsRunAndMapNone) {
    struct Case {
        std::vector<std::string> words;
        std::string mode;
        std::vector<std::pair<std::string, std::string>> env;
    };
    Case const cases[] = {
        {{"run"}, "personal", {}},
        {{"--managed", "service", "run"}, "shared", {{"INVOCATION_ID", "0123456789abcdef"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        NoDesktop computer;
        fakes::FakeWorkspace ws;
        ws.set_poll_hold(500ms);
        auto const folder =
            test::write_pairing(computer.home.path(), ws.address(), ws.add_helper("pvh_desk", "Desk", c.mode),
                                "pvh_desk", c.mode);
        platform::ProcessOptions options{.argv = {test::helper_program().string()},
                                         .env = computer.env(c.env).entries()};
        options.argv.insert(options.argv.end(), c.words.begin(), c.words.end());
        options.out = platform::Stdio::Null;
        options.err = platform::Stdio::Null;
        auto child = platform::spawn(options);
        ASSERT_TRUE(child) << child.error().text;
        EXPECT_TRUE(test::eventually([&] { return test::status_state(folder) == "online"; }, 60s));
        auto const maps = mapped_files(child->pid());
        EXPECT_NE(std::find(maps.begin(), maps.end(), fs::canonical(test::helper_program()).string()),
                  maps.end());
        EXPECT_EQ(desktop_ones(maps), std::vector<std::string>{});
        ::kill(child->pid(), SIGTERM);
        EXPECT_TRUE(child->wait_for(60s));
    }
}

TEST(DesktopLibraries, WithoutThemTheTrayAppSaysItsDesktopPartCannotLoad) {
    NoDesktop computer;
    auto const ran = test::run_helper({}, computer.env());
    EXPECT_EQ(ran.status.code, 101) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("could not start Palvenor Helper: its desktop part cannot load: "))
        << ran.err;
    EXPECT_NE(ran.err.find((computer.libs.path() / "libgtk-3.so.0").string()), std::string::npos) << ran.err;
    // Only the tray app needs them.
    auto const version = test::run_helper({"--version"}, computer.env());
    EXPECT_EQ(version.status.code, 0) << version.err;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
