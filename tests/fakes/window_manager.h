#pragma once
// What the window manager of a test's display has made of a window, read over a connection of its own
// to the display named by DISPLAY. Its programs link X11.

namespace palvenor::fakes {

// Whether the window manager has let the window `xid` go after it was hidden: the window is a child
// of the root again, with no WM_STATE (or a withdrawn one). False when the display cannot be opened
// or the window is not there.
bool let_go_by_the_window_manager(unsigned long xid);

}  // namespace palvenor::fakes
