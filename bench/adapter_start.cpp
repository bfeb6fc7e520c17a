// Six adapter keys started at once, one of them holding its initialize answer: how soon the other five
// are resident. Prints one line per adapter ("<key> resident after <s> s" or its error) and a summary.
//
//   palvenor-bench-adapter-start <node> <test agent script> [hold seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/agent/adapters/table.h"

using namespace palvenor;
using namespace palvenor::agent;
using Seconds = std::chrono::duration<double>;

// Measures whether one slow adapter start delays others that begin on the same event loop. It puts
// a shim program first in PATH, starts a coroutine per effort level, and turns the loop until each
// has recorded a finish time or the limit passes. The coroutines share the agent state and write
// into result slots owned by this function, so those slots have to outlive the loop. The adapters
// are stopped before the temporary folder is removed.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <node> <test agent script> [hold seconds]\n", argv[0]);
        return 2;
    }
    int const hold = argc > 3 ? std::atoi(argv[3]) : 20;
    char templ[] = "/tmp/palvenor-bench-XXXXXX";
    std::filesystem::path const dir = ::mkdtemp(templ);
    auto const bin = dir / "bin";
    std::filesystem::create_directories(bin);
    {
        // The "xhigh" adapter holds its initialize answer; the others answer at once.
        std::ofstream shim(bin / "codex-acp");
        // Only a start whose CODEX_CONFIG contains xhigh gets the hold, written in milliseconds: a
        // hold of 20 becomes hold:20000. The exec replaces the shell, so the agent takes over the
        // shim's process and its standard streams.
        shim << "#!/bin/sh\ncase \"$CODEX_CONFIG\" in *xhigh*) export ACP_TEST_INIT_MODE=hold:" << hold * 1000
             << ";; esac\nexec '" << argv[1] << "' '" << argv[2] << "' \"$@\"\n";
    }
    std::filesystem::permissions(bin / "codex-acp", std::filesystem::perms::owner_all);
    // The shim's folder goes in front so that a search for codex-acp meets it before an installed
    // one; the old PATH stays behind it for everything else.
    std::string const path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);

    asio::io_context io;
    auto [tx, rx] = AgentEvents::make();
    auto state = new_agent_state(dir / "home", std::move(tx));
    std::vector<std::string> const efforts = {"", "minimal", "low", "medium", "high", "xhigh"};
    // Sized once and not resized afterwards, because each coroutine keeps a pointer to its own
    // element.
    std::vector<std::optional<double>> done(efforts.size());
    std::vector<std::string> errors(efforts.size());
    auto const began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < efforts.size(); ++i) {
        // Everything is passed as a parameter, which the coroutine frame keeps. Captures would
        // live in the temporary lambda, which is gone by the time the coroutine resumes.
        asio::co_spawn(io, [](AgentStateHandle s, std::string effort, std::optional<double>* when, std::string* error,
                              std::chrono::steady_clock::time_point t0) -> Task<void> {
            AgentSpec key{"codex", "", effort};  // named: g++ 12 mishandles braced temporaries in co_await
            auto started = co_await start_adapter(*s, key);
            // The error is stored before the time, so a slot with a time already has its final
            // error text. A failed start gets a time too, which lets the wait below end.
            if (!started) *error = started.error().text;
            *when = Seconds(std::chrono::steady_clock::now() - t0).count();
        }(state, efforts[i], &done[i], &errors[i], began), asio::detached);
    }
    // With the default hold of 20 seconds the wait ends after 80 seconds at the latest.
    auto const limit = began + std::chrono::seconds(hold + 60);
    auto all = [&] {
        for (auto const& d : done)
            if (!d) return false;
        return true;
    };
    while (!all() && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(20));
    double five = 0;
    for (std::size_t i = 0; i < efforts.size(); ++i) {
        auto const name = "codex/" + (efforts[i].empty() ? std::string("-") : efforts[i]);
        if (!done[i]) std::printf("%-14s not resident within the limit\n", name.c_str());
        else if (!errors[i].empty()) std::printf("%-14s failed after %.2f s: %s\n", name.c_str(), *done[i], errors[i].c_str());
        else std::printf("%-14s resident after %.2f s\n", name.c_str(), *done[i]);
        // The held adapter is left out, since its deliberate wait would otherwise be the maximum.
        if (efforts[i] != "xhigh" && done[i]) five = std::max(five, *done[i]);
    }
    std::printf("the five answering adapters were resident after %.2f s (goal: 4 s; the held one holds %d s)\n", five, hold);
    bool ok = true;
    // Stopping is itself a coroutine, so the loop has to run again for it; the run is limited to
    // 30 seconds.
    asio::co_spawn(io, [](AgentStateHandle s) -> Task<void> { co_await stop_all_adapters(*s); }(state), asio::detached);
    io.run_for(std::chrono::seconds(30));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    for (auto const& e : errors) ok = ok && e.empty();
    return ok ? 0 : 1;
}
