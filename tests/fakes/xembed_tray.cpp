/*
 * Plays the tray's side of the docking handshake on one X connection. The constructor opens the
 * display, takes the default screen's tray selection with a 1x1 window it never maps, and sends a
 * MANAGER message to the root window. Icons then send their requests to that window, where
 * wait_for_dock reads them from the same connection. If the display does not open, both the wait
 * and the destructor skip it.
 */
#include "fakes/xembed_tray.h"

#include <X11/Xlib.h>
#include <poll.h>

namespace palvenor::fakes {

namespace {

constexpr long kRequestDock = 0;   // the tray opcode of a dock request

}  // namespace

XembedTray::XembedTray(std::string const& display) {
    m_x = XOpenDisplay(display.c_str());
    if (m_x == nullptr) return;
    int const screen = DefaultScreen(m_x);
    Window const root = RootWindow(m_x, screen);
    m_window = XCreateSimpleWindow(m_x, root, 0, 0, 1, 1, 0, 0, 0);
    Atom const selection = XInternAtom(m_x, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    m_opcode = XInternAtom(m_x, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(m_x, selection, m_window, CurrentTime);
    // XSetSelectionOwner does not report whether it won, so only asking for the owner shows it. On
    // a mismatch nothing is announced and m_ready stays false.
    if (XGetSelectionOwner(m_x, selection) != m_window) return;
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom(m_x, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(m_window);
    XSendEvent(m_x, root, False, StructureNotifyMask, &announce);
    XFlush(m_x);
    m_ready = true;
}

XembedTray::~XembedTray() {
    if (m_x != nullptr) XCloseDisplay(m_x);
}

std::optional<unsigned long> XembedTray::wait_for_dock(std::chrono::milliseconds limit) {
    if (m_x == nullptr) return std::nullopt;
    auto const until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Queued events are drained before polling: what Xlib has already read no longer makes the
        // socket readable, so a poll first could sleep past a request.
        while (XPending(m_x) > 0) {
            XEvent event{};
            XNextEvent(m_x, &event);
            if (event.type == ClientMessage && event.xclient.message_type == m_opcode &&
                event.xclient.data.l[1] == kRequestDock)
                return static_cast<unsigned long>(event.xclient.data.l[2]);
        }
        // Less than 1 ms left rounds to 0 and ends the wait, so poll never gets a negative
        // timeout, which would block without end.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(m_x), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace palvenor::fakes
