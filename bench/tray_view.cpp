// palvenor-bench-tray-view: one tray view of a home with 5 paired workspaces, each with a live status
// file that reports running agents, the service value kept by the tray thread, the update state of
// this program and the headless shell's start-at-login answer. It computes the view 2,000 times and
// prints on one line: the best and the median time of one view in milliseconds. Used by
// bench/tray_view; a measurement, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/status.h"
#include "tray/core/state.h"
#include "tray/core/tray_view.h"
#include "tray/serve/headless.h"

using namespace palvenor;
namespace fs = std::filesystem;

int main() {
    std::string templ = (fs::temp_directory_path() / "palvenor-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    fs::path const home = templ;
    for (int i = 0; i < 5; ++i) {
        auto const address = "https://ws" + std::to_string(i) + ".example";
        auto const folder = helper::workspace_dir(home, address).dir;
        fs::create_directories(folder);
        std::ofstream(folder / "config.json") << R"({"workspace":")" << address
                                              << R"(","helper_id":"h","name":"Bench","mode":"personal","secret_store":"file"})";
        helper::Status status;
        status.state = "online";
        status.name = "Bench computer";
        status.updated = helper::unix_now();
        status.agents = helper::AgentsStatus{.state = "running", .tasks = 2};
        helper::write_status(folder, status);
    }
    std::ofstream(home / "app.json") << R"({"paused":false})";

    tray::AppState state{.home = home};
    state.has_service = false;
    tray::HeadlessShell shell;
    std::vector<double> times;
    std::size_t lines = 0;
    for (int i = 0; i < 2000; ++i) {
        auto const began = std::chrono::steady_clock::now();
        auto const view = tray::tray_view(state, shell);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        lines += view.lines.size();
    }
    std::sort(times.begin(), times.end());
    std::printf("%.3f %.3f %zu\n", times.front(), times[times.size() / 2], lines / times.size());
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
