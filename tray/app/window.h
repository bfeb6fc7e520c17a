#pragma once
// The tray app's one window, "main": its fixed settings and the request that brings it to the front.
#include "tray/shell/shell.h"

namespace palvenor::tray {

struct WindowSettings {
    char const* label;
    char const* page;
    char const* title;
    int width;    // inner size, in logical pixels
    int height;
};

inline constexpr WindowSettings kMainWindow{"main", "index.html", "Palvenor Helper", 420, 660};

// Shows the window "main" unminimised and focused; every failure is dropped.
void show_main_window(App& app);

}  // namespace palvenor::tray
