#pragma once
// The tray app's options: its periods, where it asks whether the service is installed and what the
// update state is, and the options of its runner set. The entry hands them to the app, whose state
// keeps them (AppState::options); tests hand in their own.
#include <chrono>
#include <functional>

#include "helper/src/link/runner_set.h"
#include "tray/core/tray_view.h"

namespace palvenor::tray {

struct AppOptions {
    std::chrono::milliseconds tray_pass{3000};   // between passes of the tray thread
    std::chrono::milliseconds quiet{15000};      // nothing may run this long before an automatic restart
    std::function<bool()> service_installed;     // empty: ask the service manager
    UpdateSource updates = real_update_source();
    helper::RunnerSetOptions runners{};          // the runner set's; its services are the helper's own
};

}  // namespace palvenor::tray
