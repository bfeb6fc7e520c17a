#pragma once
// A stand-in of a panel's system tray of the older kind (the XEmbed system tray, which desktops without
// a StatusNotifier host offer) on an X display: it owns the display's tray selection, announces
// itself, and takes the icons' requests to be docked, docking none. Its programs link X11.
#include <chrono>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace palvenor::fakes {

class XembedTray {
public:
    explicit XembedTray(std::string const& display);
    ~XembedTray();
    XembedTray(XembedTray const&) = delete;
    XembedTray& operator=(XembedTray const&) = delete;

    // Whether the tray selection is this stand-in's.
    bool ready() const { return m_ready; }
    // Waits for an icon's request to be docked; the icon's window, or none after `limit`.
    std::optional<unsigned long> wait_for_dock(std::chrono::milliseconds limit);

private:
    Display* m_x = nullptr;
    unsigned long m_window = 0;
    unsigned long m_opcode = 0;
    bool m_ready = false;
};

}  // namespace palvenor::fakes
