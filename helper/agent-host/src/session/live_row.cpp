/*
 * Turns one live session row into a JSON object, field by field under the same names.
 */
#include "helper/agent-host/src/session/live_row.h"

namespace palvenor::agent {

json::Value live_session_row_json(LiveSessionRow const& row) {
    // Every key is written whatever its value: an unset text goes out as "", `tokens` as 0 and the
    // flags as false, so no key is ever missing.
    json::Value out = json::Value::object();
    out["id"] = row.id;
    out["kind"] = row.kind;
    out["thread_id"] = row.thread_id;
    out["card_id"] = row.card_id;
    out["board_id"] = row.board_id;
    out["card_key"] = row.card_key;
    out["title"] = row.title;
    out["agent_id"] = row.agent_id;
    out["agent_name"] = row.agent_name;
    out["brand"] = row.brand;
    out["tool"] = row.tool;
    out["model"] = row.model;
    out["effort"] = row.effort;
    out["since"] = row.since;
    out["doing"] = row.doing;
    out["tokens"] = row.tokens;
    out["busy"] = row.busy;
    out["lane"] = row.lane;
    return out;
}

}  // namespace palvenor::agent
