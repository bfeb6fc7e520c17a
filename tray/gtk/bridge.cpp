/*
 * Checks and unpacks the JSON text of a page's call, and packs the answer to it as JSON text; no
 * state is kept between the two.
 */
#include "tray/gtk/bridge.h"

namespace palvenor::tray {

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view json_text) {
    auto value = json::read_strict(json_text);
    if (!value || !value->is_object()) return std::unexpected("A call of the page must be an object.");
    auto const* cmd = json::member(*value, "cmd");
    if (!cmd || !cmd->is_string()) return std::unexpected("A call of the page must name its command.");
    BridgeCall call{cmd->get<std::string>()};
    // Absent or null arguments leave the default empty object in place.
    if (auto const* args = json::member(*value, "args"); args && !args->is_null()) {
        if (!args->is_object()) return std::unexpected("The arguments of a call must be an object.");
        call.args = *args;
    }
    return call;
}

std::string bridge_reply_text(PageAnswer const& answer) {
    json::Value reply = json::Value::object();
    if (answer)
        reply["ok"] = *answer;
    else
        reply["err"] = answer.error();
    // Bytes that are not UTF-8 become replacement characters; by default dump would throw on them.
    return reply.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace palvenor::tray
