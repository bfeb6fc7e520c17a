#pragma once
// The tray app's process-wide options: its periods and where it asks whether the service is installed
// and what the update state is. The entry sets them once before the shell runs; tests set their own.
#include <chrono>
#include <functional>

#include "tray/core/tray_view.h"

namespace palvenor::tray {

struct AppOptions {
    std::chrono::milliseconds tray_pass{3000};   // between passes of the tray thread
    std::chrono::milliseconds quiet{15000};      // nothing may run this long before an automatic restart
    std::function<bool()> service_installed;     // empty: ask the service manager
    UpdateSource updates = real_update_source();
};

void set_app_options(AppOptions options);
AppOptions app_options();
// Test builds, with PALVENOR_HELPER_TEST_PERIODS=short: a 100 ms tray pass and a 300 ms quiet period.
AppOptions default_app_options();

}  // namespace palvenor::tray
