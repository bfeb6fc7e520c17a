// ctest-label: sessions agent
// The status items of the agent layer: one per session-table entry and one per resident adapter,
// counted by exact spec whatever the session's adapter generation.
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/status.h"

using namespace palvenor;
using namespace palvenor::agent;

TEST(StatusItems, SessionsAndRuntimes) {
    std::map<std::string, AdapterSession> sessions;
    auto add = [&](std::string id, AgentSpec spec, bool busy, bool held, std::uint64_t generation) {
        AdapterSession s;
        s.session_id = s.acp_session_id = id;
        s.cwd = "/work/a\xff";  // not valid UTF-8
        s.spec = std::move(spec);
        s.busy = busy;
        s.held = held;
        s.adapter_generation = generation;
        s.modes = json::Value::parse(R"({"currentModeId":"a","availableModes":[]})");
        sessions[id] = s;
    };
    add("s1", {"codex", "m", "high"}, true, false, 3);
    add("s2", {"codex", "m", "high"}, false, true, 0);  // parked, held by a lane
    add("s3", {"codex", "m", ""}, true, false, 3);      // another effort: another runtime
    EXPECT_EQ(compact_json(session_status_item("s2", sessions.at("s2"))),
              "{\"id\":\"s2\",\"cwd\":\"/work/a\xef\xbf\xbd\",\"modes\":{\"currentModeId\":\"a\",\"availableModes\":[]},"
              "\"models\":null,\"brand\":\"codex\",\"model\":\"m\",\"effort\":\"high\",\"busy\":false,\"lane\":true}");
    ResidentAdapter adapter;
    adapter.init_result = json::Value::parse(R"({"agentInfo":{"name":"x","version":"1"}})");
    EXPECT_EQ(compact_json(runtime_status_item({"codex", "m", "high"}, adapter, sessions)),
              R"({"brand":"codex","model":"m","effort":"high","sessions":2,"running":1,"agent_info":{"name":"x","version":"1"}})");
    ResidentAdapter bare;
    bare.init_result = json::Value::parse(R"({"protocolVersion":1})");
    EXPECT_EQ(compact_json(runtime_status_item({"claude", "fable", ""}, bare, sessions)),
              R"({"brand":"claude","model":"fable","effort":"","sessions":0,"running":0,"agent_info":null})");
}
