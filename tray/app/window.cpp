/*
 * Asks the shell to show the main window, whatever comes of it.
 */
#include "tray/app/window.h"

namespace palvenor::tray {

void show_main_window(App& app) { (void)app.shell.show_main(); }

}  // namespace palvenor::tray
