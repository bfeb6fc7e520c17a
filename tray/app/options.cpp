/*
 * Hands out the default app options unchanged, except that a test build can shorten the tray pass
 * and quiet period through an environment variable.
 */
#include "tray/app/options.h"

#include <cstdlib>
#include <string_view>

namespace palvenor::tray {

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
