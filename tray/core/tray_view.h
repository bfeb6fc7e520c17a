#pragma once
// What the tray shows, computed whole and compared field by field: a view that equals the one last
// applied is never applied again.
#include <optional>
#include <string>
#include <vector>

namespace palvenor::tray {

// The menu's update item.
struct TrayAction {
    std::string id;      // "update_check" or "update_restart"; also the item's id
    std::string label;
    bool enabled = false;
    friend bool operator==(TrayAction const&, TrayAction const&) = default;
};

struct TrayView {
    bool paired = false;
    bool paused = false;
    bool has_service = false;
    bool autostart = false;
    std::vector<std::string> lines;   // the status lines, in display order
    std::string headline;             // the tooltip's status text
    std::string agents;               // empty when no agents run
    std::string update_line;          // empty when there is none
    std::optional<TrayAction> update_action;
    friend bool operator==(TrayView const&, TrayView const&) = default;
};

}  // namespace palvenor::tray
