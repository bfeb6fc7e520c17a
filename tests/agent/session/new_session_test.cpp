// ctest-label: sessions agent
// Opening a new session with the SDK test agent as each brand's adapter: the params each brand gets
// (where the session token goes, the project's own servers denied), the refusals, the sign-ins, the
// modes, the scratch folder, the idle cap and the Grok Build wait.
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/session/session_bench.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// A distinctive text, so a test can search an error message for it and be sure that a hit is the
// token.
constexpr char const* kToken = "pv_secret123";
// The project file in WhereTheTokenGoesAndWhichServersAreDenied spells this same address in other
// ways; a change here has to be made there too.
constexpr char const* kToolsUrl = "http://127.0.0.1:9/mcp/tools";

// Only claude gets a model. Without a folder the session is opened in a scratch folder, which
// AScratchFolderNamedAfterTheBrand relies on.
NewSessionOptions options_for(std::string const& brand, std::optional<std::filesystem::path> folder) {
    NewSessionOptions o;
    o.folder = std::move(folder);
    o.spec = AgentSpec{brand, brand == "claude" ? "fable" : "", ""};
    o.tools_url = kToolsUrl;
    o.session_token = kToken;
    o.tools_kind = "task";
    o.session_label = "card-7";
    return o;
}

// The params of the program's first request of `method`, as the agent read them (its SDK may put the
// members of an object in another order).
json::Value first_params(test::AdapterBench const& bench, std::string const& program, std::string const& method) {
    // Some records have no method, so its presence is checked before it is read.
    for (auto const& r : bench.records(program))
        if (r.contains("method") && r["method"] == method) return r["params"];
    // Becomes a JSON null, so a request that was never sent shows up as a mismatch in the caller's
    // comparison.
    return nullptr;
}

// The expected list of servers. The bearer is the one part that differs by brand: the token itself
// for codex, the name of an environment variable for claude.
std::string server_json(std::string const& bearer) {
    return std::string(R"([{"type":"http","name":"palvenor-session","url":")") + kToolsUrl +
           R"(","headers":[{"name":"Authorization","value":"Bearer )" + bearer +
           R"("},{"name":"X-Palvenor-Tools","value":"task"},{"name":"X-Palvenor-Session","value":"card-7"}]}])";
}

// nlohmann::json compares objects without regard to the order of their members. Arrays are still
// compared in order, so the order of the denied servers counts.
nlohmann::json unordered(json::Value const& v) { return nlohmann::json::parse(v.dump()); }
nlohmann::json unordered_text(std::string const& text) { return nlohmann::json::parse(text); }

// Antigravity counts as installed only where its path is configured.
void configure_agy(test::AdapterBench& bench) {
    auto const agy = bench.shim("agy", {}, bench.dir() / "agy-folder");
    set_tool_paths(*bench.state, {"", "", agy.string(), "", ""});
}

// The variable belongs to the whole process. Clearing it in the destructor also covers a failed
// ASSERT, which returns from the test early.
struct ClaudeConfig {
    explicit ClaudeConfig(std::filesystem::path dir) { ::setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1); }
    ~ClaudeConfig() { ::unsetenv("CLAUDE_CONFIG_DIR"); }
};


// Opens the same project once with claude and once with codex. For claude the header holds a
// placeholder, the token goes into the session's environment, and the project's copies of the
// tools server are denied. Codex gets the token in the header and no _meta at all.
TEST(NewSession, WhereTheTokenGoesAndWhichServersAreDenied) {
    test::AdapterBench bench;
    ClaudeConfig config(bench.dir() / "claude-config");  // no configuration there
    bench.shim("claude-agent-acp");
    bench.shim("codex-acp");
    auto const folder = bench.dir() / "project";
    // The project's own copies of the tools server: by name, and by address (case and slash aside).
    test::write_file(folder / ".mcp.json", R"({"mcpServers":{
        "palvenor":{"type":"http","url":"http://example.invalid/"},
        "Palvenor-Board":{"type":"http","url":"http://example.invalid/b"},
        "mine":{"type":"http","url":"HTTP://127.0.0.1:9/mcp/tools/"},
        "palvenor-session":{"type":"http","url":"http://127.0.0.1:9/mcp/tools"},
        "other":{"type":"stdio","command":"x"}}})");

    auto claude = bench.run(new_session(*bench.state, options_for("claude", folder)));
    ASSERT_TRUE(claude) << claude.error().text;
    auto const cwd = folder.string();
    // "palvenor" and "Palvenor-Board" are denied by name although their addresses differ, "mine"
    // by its address. "palvenor-session" has the same address but is the name of the host's own
    // server, so denying it would cut off the real one; "other" matches neither way. The names
    // come in byte order, capitals first.
    EXPECT_EQ(unordered(first_params(bench, "claude-agent-acp", "session/new")),
              unordered_text(R"({"cwd":")" + cwd + R"(","mcpServers":)" + server_json("${PALVENOR_SESSION_TOKEN}") +
                  R"(,"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__Palvenor-Board","mcp__mine","mcp__palvenor"],)"
                  R"("settings":{"deniedMcpServers":[{"serverName":"Palvenor-Board"},{"serverName":"mine"},{"serverName":"palvenor"}]},)"
                  R"("env":{"PALVENOR_SESSION_TOKEN":")" + kToken + R"("}}}}})"));
    {
        auto guard = bench.state->adapter_lock.try_lock();
        auto const& e = bench.state->adapter_table.sessions.at((*claude)["session_id"].get<std::string>());
        // The entry keeps the token and the denied names as well as sending them.
        EXPECT_EQ(e.claude_token, kToken);
        EXPECT_EQ(e.denied_servers, (Strings{"Palvenor-Board", "mine", "palvenor"}));
    }
    auto codex = bench.run(new_session(*bench.state, options_for("codex", folder)));
    ASSERT_TRUE(codex) << codex.error().text;
    EXPECT_EQ(unordered(first_params(bench, "codex-acp", "session/new")),
              unordered_text(R"({"cwd":")" + cwd + R"(","mcpServers":)" + server_json(kToken) + "}"));
    auto guard = bench.state->adapter_lock.try_lock();
    auto const& e = bench.state->adapter_table.sessions.at((*codex)["session_id"].get<std::string>());
    // Nothing is stored for codex, whose request carried neither an environment nor a list of
    // denied servers.
    EXPECT_EQ(e.claude_token, std::nullopt);
    EXPECT_TRUE(e.denied_servers.empty());
}

// Each case starts a fresh bench, opens a session and compares the requests that followed
// initialize, so it shows both the error and how far the host got before it stopped.
TEST(NewSession, RefusalsAndSignIns) {
    struct Case {
        char const* brand;
        char const* program;
        std::map<std::string, std::string> cues;
        char const* error;           // nullptr: opens
        Strings methods;             // what the adapter got, after initialize
    };
    // The HTTP capability must be a real true: null and the text "true" are refused before
    // session/new is sent. Grok without an offered sign-in is refused just as early, while a
    // sign-in that fails leaves "authenticate" as the last request.
    std::vector<Case> const cases = {
        {"codex", "codex-acp", {{"ACP_TEST_CAPS", R"({"mcpCapabilities":null})"}},
         "this agent does not support HTTP MCP servers", {}},
        {"codex", "codex-acp", {{"ACP_TEST_CAPS", R"({"mcpCapabilities":{"http":"true"}})"}},
         "this agent does not support HTTP MCP servers", {}},
        {"grok", "grok", {},
         "Authentication required: Grok Build is not signed in on this computer. Run `grok login` in a terminal, "
         "then try again.",
         {}},
        {"grok", "grok", {{"ACP_TEST_INIT_RESULT", R"({"authMethods":[{"id":"cached_token","name":"Cached"}]})"}},
         nullptr, {"authenticate", "session/new", "session/new"}},
        {"grok", "grok",
         {{"ACP_TEST_INIT_RESULT", R"({"authMethods":[{"id":"cached_token","name":"Cached"}]})"},
          {"ACP_TEST_FAIL", "authenticate"}},
         "Authentication required: Grok Build could not use its sign-in (run `grok login` in a terminal): agent error "
         "-32603: authenticate failed on cue",
         {"authenticate"}},
        {"cursor", "agent", {{"ACP_TEST_FAIL", "authenticate"}},
         "Cursor CLI could not use its sign-in: agent error -32603: authenticate failed on cue", {"authenticate"}},
        {"antigravity", "agy-folder/agy", {}, nullptr, {"session/new", "session/new"}},
    };
    for (auto const& c : cases) {
        test::AdapterBench bench;
        // Antigravity needs its path configured as well, so it takes its own setup and not the
        // cues of the case.
        if (std::string(c.brand) == "antigravity") configure_agy(bench);
        else bench.shim(c.program, c.cues);
        auto first = bench.run(new_session(*bench.state, options_for(c.brand, bench.dir())));
        if (c.error) {
            ASSERT_FALSE(first) << c.brand;
            EXPECT_EQ(first.error().text, c.error);
        } else {
            ASSERT_TRUE(first) << c.brand << ": " << first.error().text;
            // A second session on the same adapter signs in no more.
            auto second = bench.run(new_session(*bench.state, options_for(c.brand, bench.dir())));
            ASSERT_TRUE(second) << second.error().text;
        }
        // The antigravity program lies in a subfolder, but its records are kept under the bare
        // file name "agy".
        auto methods = bench.methods(std::filesystem::path(c.program).filename().string());
        // Guards the erase below, which must not be given the end of an empty list.
        ASSERT_FALSE(methods.empty());
        methods.erase(methods.begin());  // initialize
        EXPECT_EQ(methods, c.methods) << c.brand << " " << (c.error ? c.error : "");
        // The sign-in comes before the first session/new, so a case that signs in has it at the
        // front.
        if (!methods.empty() && methods[0] == "authenticate") {
            EXPECT_EQ(compact_json(first_params(bench, c.program, "authenticate")),
                      std::string(c.brand) == "grok" ? R"({"methodId":"cached_token","_meta":{"headless":true}})"
                                                     : R"({"methodId":"cursor_login"})");
        }
    }
}

// A sign-in lasts as long as the adapter process: the second session reuses it, and the process
// started after the kill needs a new one. The expected list therefore holds authenticate twice for
// three sessions.
TEST(NewSession, GrokBuildSignsInOncePerAdapterStart) {
    test::AdapterBench bench;
    // The offered sign-in lets the sessions open at all; the ids file keeps the restarted adapter
    // from giving out an id that the host already has in its table.
    bench.shim("grok", {{"ACP_TEST_INIT_RESULT", R"({"authMethods":[{"id":"cached_token","name":"Cached"}]})"},
                        {"ACP_TEST_IDS_FILE", (bench.dir() / "ids").string()}});
    AgentSpec const grok{"grok", "", ""};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(bench.run(new_session(*bench.state, options_for("grok", bench.dir()))));
    test::kill_adapter(bench, "grok", grok);
    ASSERT_TRUE(bench.run(new_session(*bench.state, options_for("grok", bench.dir()))));
    EXPECT_EQ(bench.methods("grok"), (Strings{"initialize", "authenticate", "session/new", "session/new", "initialize",
                                              "authenticate", "session/new"}));
}

// With a saved key the host sends authenticate and names the key method. Without one it sends no
// sign-in, as the antigravity case of RefusalsAndSignIns shows.
TEST(NewSession, AntigravitySignsInWithTheApiKeyOnlyWhenThereIsOne) {
    test::AdapterBench bench;
    configure_agy(bench);
    // Set before the open, since that is when the adapter is started and given its environment.
    bench.services->gemini_key = "AIza-saved";
    auto opened = bench.run(new_session(*bench.state, options_for("antigravity", bench.dir())));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(compact_json(first_params(bench, "agy", "authenticate")), R"({"methodId":"gemini-api-key"})");
    // The key itself goes in no request (the adapter's environment carries it).
    for (auto const& r : bench.records("agy"))
        if (r.contains("method")) {
            // The whole request is searched, not just the params of authenticate.
            EXPECT_EQ(compact_json(r).find("AIza-saved"), std::string::npos);
        }
}

// Modes in the adapter's answer are stored as they are and marked as the adapter's. Without them
// cursor falls back to the host's own modes, while claude and codex get null. Models pass through
// unchanged, even an empty array, and are null when missing.
TEST(NewSession, ModesModelsAndTheAnswer) {
    struct Case {
        char const* brand;
        char const* program;
        char const* new_answer;
        // nullptr and "null" differ here: nullptr expects the host's own modes for the brand,
        // "null" expects a JSON null.
        char const* modes;  // the stored and answered modes
        bool adapter_modes;
        char const* models;
    } const cases[] = {
        {"codex", "codex-acp", R"({"modes":{"currentModeId":"a","availableModes":[{"id":"a","name":"A"}]},"models":{"m":1}})",
         R"({"currentModeId":"a","availableModes":[{"id":"a","name":"A"}]})", true, R"({"m":1})"},
        {"cursor", "agent", R"({"modes":null})", nullptr, false, "null"},
        {"claude", "claude-agent-acp", "{}", "null", false, "null"},
        {"codex", "codex-acp", R"({"models":[]})", "null", false, "[]"},
    };
    for (auto const& c : cases) {
        test::AdapterBench bench;
        ClaudeConfig config(bench.dir() / "claude-config");
        bench.shim(c.program, {{"ACP_TEST_NEW", c.new_answer}});
        auto opened = bench.run(new_session(*bench.state, options_for(c.brand, bench.dir())));
        ASSERT_TRUE(opened) << opened.error().text;
        auto const modes = c.modes ? json::Value::parse(c.modes) : client_mode_surface(c.brand);
        EXPECT_EQ((*opened)["modes"], modes) << c.brand;
        EXPECT_EQ((*opened)["models"], json::Value::parse(c.models)) << c.brand;
        Strings keys;
        for (auto const& [k, v] : opened->items()) keys.push_back(k);
        // The answer keeps the order of its members, so this list fixes the order as well as the
        // names.
        EXPECT_EQ(keys, (Strings{"session_id", "modes", "models", "cwd"}));
        auto guard = bench.state->adapter_lock.try_lock();
        auto const& e = bench.state->adapter_table.sessions.at((*opened)["session_id"].get<std::string>());
        EXPECT_EQ(e.adapter_modes, c.adapter_modes) << c.brand;
        EXPECT_EQ(e.modes, modes);
        // 0 marks a session that no adapter holds, so a fresh one must have another value.
        EXPECT_NE(e.adapter_generation, 0u);
    }
    // A session id that is not a text.
    test::AdapterBench bench;
    bench.shim("codex-acp", {{"ACP_TEST_NEW", R"({"sessionId":7})"}});
    auto opened = bench.run(new_session(*bench.state, options_for("codex", bench.dir())));
    ASSERT_FALSE(opened);
    // A number is refused and not turned into text, since the id is the key of the session table.
    EXPECT_EQ(opened.error().text, "agent returned no sessionId");
}

// Without a project folder the host makes one under its home, with the brand at the start of its
// name. The answer and the adapter must name the same folder, and it must exist.
TEST(NewSession, AScratchFolderNamedAfterTheBrand) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    auto opened = bench.run(new_session(*bench.state, options_for("codex", std::nullopt)));
    ASSERT_TRUE(opened) << opened.error().text;
    std::filesystem::path const cwd = (*opened)["cwd"].get<std::string>();
    EXPECT_EQ(cwd.parent_path(), bench.home() / "agent-sessions");
    EXPECT_TRUE(cwd.filename().string().starts_with("codex-")) << cwd;
    EXPECT_TRUE(std::filesystem::is_directory(cwd));
    EXPECT_EQ(first_params(bench, "codex-acp", "session/new")["cwd"], cwd.string());
}

// Fills the table by hand and opens one more session. One is dropped only when 64 idle ones are
// there already and at least one of them is not held; busy ones neither count nor go.
TEST(NewSession, KeepsAtMostSixtyFourIdleSessions) {
    struct Case {
        int idle;       // sessions not busy already in the table
        bool all_held;  // every one of them held
        bool drops;
    } const cases[] = {{63, false, false}, {64, true, false}, {64, false, true}};
    for (auto const& c : cases) {
        test::AdapterBench bench;
        bench.shim("codex-acp");
        auto const now = Clock::now();
        {
            auto guard = bench.state->adapter_lock.try_lock();
            for (int i = 0; i < c.idle + 2; ++i) {
                AdapterSession s;
                s.session_id = s.acp_session_id = "old-" + std::to_string(i);
                s.spec = AgentSpec{"codex", "", ""};
                s.busy = i >= c.idle;  // two busy ones do not count
                // Unless all are held, old-5 is the single one that may go.
                s.held = c.all_held || i != 5;
                // A lower number means longer idle: old-0 was used 1000 seconds ago, old-5 995.
                // old-0 to old-4 are therefore idler than old-5, yet they stay because they are
                // held.
                s.last_used = now - std::chrono::seconds(1000 - i);
                bench.state->adapter_table.sessions[s.session_id] = s;
            }
        }
        test::HostLogs::get().take();
        auto opened = bench.run(new_session(*bench.state, options_for("codex", bench.dir())));
        ASSERT_TRUE(opened) << opened.error().text;
        auto guard = bench.state->adapter_lock.try_lock();
        EXPECT_EQ(bench.state->adapter_table.sessions.contains("old-5"), !c.drops) << c.idle;
        // The idle ones, two busy ones and the new session make idle + 3: 66 for the first case,
        // 67 for the second, and 67 - 1 = 66 for the third.
        EXPECT_EQ(bench.state->adapter_table.sessions.size(), static_cast<std::size_t>(c.idle + 3 - (c.drops ? 1 : 0)));
        auto const lines = test::HostLogs::get().take();
        bool const logged = std::find(lines.begin(), lines.end(),
                                      "[palvenor agent] 64 idle sessions open, dropping the longest-idle one (old-5)") !=
                            lines.end();
        // The drop must be logged when it happens and not otherwise, so the line is checked in all
        // three cases.
        EXPECT_EQ(logged, c.drops) << c.idle;
    }
}

// An open waits until the adapter reports its MCP servers, up to a limit. A missing report costs
// time and a log line, but the session opens all the same.
TEST(NewSession, GrokBuildWaitsForItsMcpServers) {
    struct Case {
        std::map<std::string, std::string> cues;
        bool logs;
    };
    std::vector<Case> const cases = {
        {{{"ACP_TEST_GROK_MCP", "1"}}, false},        // reported before the answer
        {{{"ACP_TEST_GROK_MCP_LATE", "1500"}}, false},  // reported later, within the wait
        {{}, true},                                    // never reported
    };
    for (auto const& c : cases) {
        auto limits = test::fast_limits();
        // The case that never reports has to sit out the whole limit, so it gets a short one. The
        // others get far more than the 1500 ms of the late report, so a slow machine does not make
        // them give up.
        limits.grok_mcp = c.logs ? 500ms : 20s;
        test::AdapterBench bench(limits);
        auto cues = c.cues;
        // Added to each case, because without an offered sign-in Grok Build is refused before any
        // waiting starts.
        cues["ACP_TEST_INIT_RESULT"] = R"({"authMethods":[{"id":"cached_token","name":"Cached"}]})";
        bench.shim("grok", cues);
        test::HostLogs::get().take();
        auto const began = Clock::now();
        auto opened = bench.run(new_session(*bench.state, options_for("grok", bench.dir())));
        ASSERT_TRUE(opened) << opened.error().text;
        auto const lines = test::HostLogs::get().take();
        auto const line = "[palvenor agent] Grok Build had not connected its MCP servers for " +
                          (*opened)["session_id"].get<std::string>() + "; going on without waiting";
        EXPECT_EQ(std::find(lines.begin(), lines.end(), line) != lines.end(), c.logs);
        if (c.cues.contains("ACP_TEST_GROK_MCP_LATE")) {
            // Returning sooner would mean that the open did not wait for the report.
            EXPECT_GE(Clock::now() - began, 1500ms);
        }
    }
}

// The adapter repeats the request's params in its error, and that error goes back to the caller.
// Both brands are tried because the token sits in different places: in a header for codex, in the
// environment under _meta for claude.
TEST(NewSession, AnAdapterErrorThatEchoesTheParamsHasTheTokenMasked) {
    for (auto const* brand : {"codex", "claude"}) {
        test::AdapterBench bench;
        ClaudeConfig config(bench.dir() / "claude-config");
        auto const program = std::string(brand) == "codex" ? "codex-acp" : "claude-agent-acp";
        bench.shim(program, {{"ACP_TEST_FAIL", "session/new"}, {"ACP_TEST_FAIL_ECHO", "1"}});
        auto opened = bench.run(new_session(*bench.state, options_for(brand, bench.dir())));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().text.starts_with("agent error -32603: session/new failed on cue: ")) << opened.error().text;
        EXPECT_EQ(opened.error().text.find(kToken), std::string::npos) << opened.error().text;
        // The missing token alone would also fit an error that echoed nothing. The mark shows that
        // the token was there and was replaced.
        EXPECT_NE(opened.error().text.find("[redacted]"), std::string::npos) << opened.error().text;
    }
}
}  // namespace
