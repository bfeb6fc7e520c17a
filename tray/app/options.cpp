#include "tray/app/options.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace palvenor::tray {

namespace {
std::mutex g_options_lock;
AppOptions g_options;
}  // namespace

void set_app_options(AppOptions options) {
    std::lock_guard lock(g_options_lock);
    g_options = std::move(options);
}

AppOptions app_options() {
    std::lock_guard lock(g_options_lock);
    return g_options;
}

AppOptions default_app_options() {
    AppOptions options;
#ifdef PALVENOR_TEST_BUILD
    char const* periods = std::getenv("PALVENOR_HELPER_TEST_PERIODS");
    if (periods != nullptr && std::string_view(periods) == "short") {
        options.tray_pass = std::chrono::milliseconds(100);
        options.quiet = std::chrono::milliseconds(300);
    }
#endif
    return options;
}

}  // namespace palvenor::tray
