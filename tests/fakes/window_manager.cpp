/*
 * Asks the X server, over a connection opened for each call, who the window's parent is and what
 * its WM_STATE says, and takes the two together as the sign of release.
 */
#include "fakes/window_manager.h"

#include <X11/Xlib.h>

namespace palvenor::fakes {

bool let_go_by_the_window_manager(unsigned long xid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    bool let_go = false;
    if (XQueryTree(display, xid, &root, &parent, &children, &count) != 0) {
        if (children != nullptr) XFree(children);
        Atom const wm_state = XInternAtom(display, "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, xid, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data);
        // Xlib hands back format 32 items as longs, whatever the width of long, hence the cast; a
        // first item of 0 is WithdrawnState.
        bool const withdrawn = type == None || (items > 0 && format == 32 && reinterpret_cast<long*>(data)[0] == 0);
        if (data != nullptr) XFree(data);
        let_go = parent == root && withdrawn;
    }
    XCloseDisplay(display);
    return let_go;
}

}  // namespace palvenor::fakes
