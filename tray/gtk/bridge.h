#pragma once
// The bridge between the window's page and the program: a call arrives as the JSON text of
// {cmd, args} and is answered with one JSON text, {"ok": value} or {"err": value}; events go to the
// page as a call of window.__palvenorDeliver with the event's name and its payload's JSON text as
// arguments, never as script made from their text.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// The script message handler's name: window.webkit.messageHandlers.palvenor.
inline constexpr char kBridgeHandler[] = "palvenor";
// The script an event runs in the page, given `name` and `payload` as its arguments.
inline constexpr char kDeliverScript[] =
    "if (typeof window.__palvenorDeliver === \"function\") window.__palvenorDeliver(name, payload);";

struct BridgeCall {
    std::string cmd;
    json::Value args = json::Value::object();
};

// Reads one message of the page: an object with a text `cmd` and an object (or absent, or null)
// `args`; anything else is refused with a text for people.
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view json_text);
// The reply text of an answer.
std::string bridge_reply_text(PageAnswer const& answer);

}  // namespace palvenor::tray
