#pragma once
// The tray app without a display: a helper home in a temporary folder, the app state with its runner
// set, the headless shell, the context around a page table (the fixture page unless told) and the
// runtime, put together as the App that commands and threads reach; the runtime can be taken down
// first, to see what its threads left once they have all ended.
#include <filesystem>
#include <optional>

#include "helper/src/link/runner_set.h"
#include "test_support/runner_options.h"
#include "test_support/temp_dir.h"
#include "tray/core/context.h"
#include "tray/core/runtime.h"
#include "tray/core/state.h"
#include "tray/serve/headless.h"

namespace palvenor::tray {
// tests/tray/page and tests/tray/sample.woff2, embedded by the program's generator.
PageTable const& fixture_page_table();
}  // namespace palvenor::tray

namespace palvenor::test {

// Runner options of a tray app in a test: fast runners that never meet a service.
inline helper::RunnerSetOptions tray_runner_options() {
    helper::RunnerSetOptions o;
    o.runner = fast_runner_options();
    o.service_installed = [] { return false; };
    return o;
}

struct TrayApp {
    explicit TrayApp(helper::RunnerSetOptions options = {}, tray::PageTable const& table = tray::fixture_page_table())
        : state{.home = home,
                .hostname = "Test computer",
                .run = helper::new_run_context(home, helper::ServeMode::all, std::nullopt, std::move(options))},
          context(tray::app_context(table)) {
        std::filesystem::create_directories(home);
    }

    TempDir tmp;
    std::filesystem::path home = tmp.path() / "home";
    tray::AppState state;
    tray::HeadlessShell shell;
    tray::AppContext context;
    std::optional<tray::Runtime> pool{std::in_place};   // after what its tasks use: its threads end first
    tray::Runtime& runtime = *pool;
    tray::App app{shell, state, runtime, context};

    // Takes the runtime down now, as the app's end does: its queued and running blocking jobs (a
    // pairing thread among them) finish and its threads are joined. Nothing may use the runtime after;
    // the state, the shell and the home stay to be looked at.
    void end_runtime() { pool.reset(); }
};

}  // namespace palvenor::test
