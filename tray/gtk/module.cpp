// The one export of the desktop module (see tray/app/desktop.h).
#include "tray/app/desktop.h"
#include "tray/gtk/application.h"

extern "C" palvenor::tray::DesktopShell* palvenor_desktop_shell(
    palvenor::tray::DesktopShellArgs const& args) {
    return new palvenor::tray::GtkShell(args.argv, args.program, args.icon_fallback);
}
