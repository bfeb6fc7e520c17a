#pragma once
// The tray app's options as the entry starts it (tray/core/options.h holds them).
#include "tray/core/options.h"

namespace palvenor::tray {

// The house options; test builds, with PALVENOR_HELPER_TEST_PERIODS=short: a 100 ms tray pass and a
// 300 ms quiet period.
AppOptions default_app_options();

}  // namespace palvenor::tray
