#pragma once
// A desktop of its own for one test: an Xvfb display (found by -displayfd), a session bus
// (dbus-daemon, as dbus-run-session starts it), the openbox window manager (so minimising and focus
// are real), a temporary HOME with its XDG folders, and a helper home. `env()` gives a child these;
// `enter()` puts them into this process's environment for in-process tests.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_support/temp_dir.h"

namespace palvenor::test {

class DesktopSession {
public:
    DesktopSession() {
        for (auto const* sub : {"home", "home/.config", "home/.local/share", "home/.cache", "runtime", "helper"})
            std::filesystem::create_directories(m_tmp.path() / sub);
        std::filesystem::permissions(m_tmp.path() / "runtime", std::filesystem::perms::owner_all);
        m_env = platform::current_environment();
        std::vector<std::string> kept;
        for (auto const& e : m_env)
            if (!e.starts_with("PALVENOR_HELPER_") && !e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY=") &&
                !e.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !e.starts_with("XDG_"))
                kept.push_back(e);
        m_env = std::move(kept);
        set("HOME", home().string());
        set("XDG_CONFIG_HOME", (home() / ".config").string());
        set("XDG_DATA_HOME", (home() / ".local/share").string());
        set("XDG_CACHE_HOME", (home() / ".cache").string());
        set("XDG_RUNTIME_DIR", (m_tmp.path() / "runtime").string());
        set("PALVENOR_HELPER_HOME", helper_home().string());
        set("NO_AT_BRIDGE", "1");
        set("GDK_BACKEND", "x11");
        // The program confines the page's web process in WebKit's sandbox; where this machine cannot
        // start one (no user namespaces for bubblewrap), the tests turn it off (the program never does).
        if (!sandbox_can_start()) set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    }

    // Starts the display, the bus and (unless told) the window manager; false, with `failure` set,
    // when one of them did not come up in time.
    bool start(bool window_manager = true) {
        auto number = start_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                       "-noreset"},
                                      m_x);
        if (!number) return false;
        m_display = ":" + *number;
        set("DISPLAY", m_display);
        auto address = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, m_bus);
        if (!address) return false;
        m_bus_address = *address;
        set("DBUS_SESSION_BUS_ADDRESS", m_bus_address);

        if (window_manager) {
            auto const ready = m_tmp.path() / "openbox-ready";
            auto wm = platform::spawn({.argv = {"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                                       .env = m_env, .out = platform::Stdio::Null, .err = platform::Stdio::Null});
            if (!wm) return failed(wm.error().text);
            m_wm = std::move(*wm);
            auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::filesystem::exists(ready)) {
                if (std::chrono::steady_clock::now() > until) return failed("openbox did not start");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    }

    // Puts the session's variables into this process's environment.
    void enter() const {
        for (auto const& e : m_env) {
            auto const eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        for (auto const* gone : {"WAYLAND_DISPLAY"}) ::unsetenv(gone);
    }

    void set(std::string const& name, std::string const& value) { platform::env_set(m_env, name, value); }
    std::vector<std::string> const& env() const { return m_env; }
    std::filesystem::path home() const { return m_tmp.path() / "home"; }
    std::filesystem::path helper_home() const { return m_tmp.path() / "helper"; }
    std::filesystem::path dir() const { return m_tmp.path(); }
    std::string const& display() const { return m_display; }
    std::string const& bus_address() const { return m_bus_address; }
    std::string const& failure() const { return m_failure; }

private:
    // Whether bubblewrap, which WebKit's sandbox is built on, can make its namespaces here (asked once).
    static bool sandbox_can_start() {
        static bool const can = [] {
            auto const ran = platform::run({.argv = {"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"}}, "",
                                           std::chrono::seconds(20));
            return ran && !ran->timed_out && ran->status.success();
        }();
        return can;
    }

    // Starts `argv`, "{fd}" in its words standing for a pipe it writes one line to, and answers that line
    // (none, with `failure` set, when it gave none in time).
    std::optional<std::string> start_reporting(std::vector<std::string> argv, platform::Child& child) {
        int fds[2];
        if (::pipe(fds) != 0) return fail_with("no pipe");
        for (auto& word : argv)
            if (auto at = word.find("{fd}"); at != std::string::npos) word.replace(at, 4, std::to_string(fds[1]));
        auto started = platform::spawn({.argv = argv, .env = m_env, .out = platform::Stdio::Null, .err = platform::Stdio::Null});
        ::close(fds[1]);
        if (!started) {
            ::close(fds[0]);
            return fail_with(started.error().text);
        }
        child = std::move(*started);
        auto line = read_line(fds[0], std::chrono::seconds(60));
        ::close(fds[0]);
        if (!line || line->empty()) return fail_with(argv.front() + " reported nothing");
        return line;
    }
    std::optional<std::string> fail_with(std::string text) {
        m_failure = std::move(text);
        return std::nullopt;
    }
    bool failed(std::string text) {
        m_failure = std::move(text);
        return false;
    }
    static std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
        std::string line;
        auto const until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c = 0;
            auto const n = ::read(fd, &c, 1);
            if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
            if (c == '\n') return line;
            line += c;
        }
    }

    TempDir m_tmp;
    std::vector<std::string> m_env;
    std::string m_display;
    std::string m_bus_address;
    std::string m_failure;
    // Ended in reverse order: the window manager, the bus, the display.
    platform::Child m_x;
    platform::Child m_bus;
    platform::Child m_wm;
};

}  // namespace palvenor::test
