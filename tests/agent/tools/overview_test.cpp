// ctest-label: agent tools
// The tool overview over an agent state with no adapter resident, stand-ins of the tools' programs,
// their sign-in files under a home of the bench's own, and real npm where a case wants it.
#include "helper/agent-host/src/setup/overview.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/presence.h"
#include "helper/agent-host/src/tools/accounts.h"
#include "tests/agent/tools/tool_bench.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Sets values that differ between tools and can be recognised in the result: the limit of 3
// returns as capacity.limit, the two linked tools under linked, and keep_awake under away. Probe
// results outlast a bench, so they are forgotten at the start and after each change to a program
// or account file.
struct OverviewBench {
    OverviewBench() {
        forget_tool_probes();
        auto& s = services().settings;
        s.task_limit = 3;
        s.linked.claude = true;
        s.linked.codex = true;
        s.keep_awake = true;
    }
    test::FakeServices& services() { return *t.bench.services; }
    std::filesystem::path bin() const { return t.bench.bin(); }
    // A `claude` whose "auth status --json" prints `answer`.
    void claude(std::string const& answer) {
        // The answer is placed between single quotes in the script, so it must not contain one
        // itself; JSON with double quotes passes through unchanged.
        test::write_file(bin() / "claude", "#!/bin/sh\necho '" + answer + "'\n", true);
        forget_tool_probes();
    }
    void claude_account(std::string const& email) {
        // The raw string ends with the quote that opens the address, and the last piece closes it,
        // giving {"oauthAccount":{"emailAddress":"..."}}.
        test::write_file(t.bench.dir() / ".claude.json", R"({"oauthAccount":{"emailAddress":")" + email + "\"}}");
        forget_tool_probes();
    }
    // Asks for fresh results each time. A test passes a job only to replace the sign-in step.
    Value overview(SigninJob job = {}) {
        return t.bench.run(tool_overview(t.bench.services, *t.bench.state, Fresh::Yes, std::move(job)));
    }
    test::ToolBench t;
};

// Compares the dumped text, so the order of keys is fixed along with their values.
TEST(ToolOverview, TheWholeObject) {
    OverviewBench b;
    b.t.real_node_tools();
    b.t.codex(false);
    b.claude(R"({"loggedIn":true,"authMethod":"claude.ai"})");
    b.claude_account("ada@example.com");
    auto const overview = b.overview();
    // False and null differ: codex is there and says it is signed out, so its auth is false, while
    // cursor and grok have no program to ask, so theirs is null with the code unknown. A runtime
    // still to be downloaded counts as ok, but a missing skill does not. The two sizes are those
    // for a computer with npm.
    EXPECT_EQ(overview.dump(),
              R"({"brand":"claude","running":false,"sessions":[],"runtimes":[],"mcp_server":"palvenor-session",)"
              R"("config":{"model":"","effort":""},"capacity":{"running":0,"limit":3},)"
              R"("pending_permissions":[],"pending_elicitations":[],)"
              R"("brands":{"claude":true,"codex":true,"cursor":false,"grok":false,"antigravity":false},)"
              R"("installers":{"antigravity":false},)"
              R"("clis":{"claude":true,"codex":true,"cursor":false,"grok":false,"antigravity":false},)"
              R"("vendor_auth":{"claude":true,"codex":false,"antigravity":null,"cursor":null,"grok":null},)"
              R"("linked":{"claude":true,"codex":true,"antigravity":false,"cursor":false,"grok":false},)"
              R"("accounts":{"claude":"ada@example.com","codex":null,"antigravity":null,"cursor":null,"grok":null},)"
              R"("requirements":{"claude":[{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":true,"code":"signed_in"},)"
              R"({"key":"runtime","ok":true,"code":"will_download","size_mb":244},{"key":"skill","ok":false,"code":"missing"}],)"
              R"("codex":[{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":false,"code":"signed_out"},)"
              R"({"key":"runtime","ok":true,"code":"will_download","size_mb":118},{"key":"skill","ok":false,"code":"missing"}],)"
              R"("antigravity":[{"key":"server","ok":false,"code":"unsupported"},{"key":"key","ok":null,"code":"unknown"}],)"
              R"("cursor":[{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":null,"code":"unknown"}],)"
              R"("grok":[{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":null,"code":"unknown"}]},)"
              R"("away":{"autostart":false,"keeps_running":true,"keep_awake":true,"holding":false}})");

    // The presence record carries what the overview found.
    auto const entry = build_desktop_presence("box", "dev-1", "helper", "", 1'700'000'000'000, overview,
                                              Value::object(), Value::object());
    // The three words follow from the overview: claude is available and signed in, codex is
    // available but signed out, and antigravity is not available at all.
    EXPECT_EQ(entry["brands"]["claude"], "connected");
    EXPECT_EQ(entry["brands"]["codex"], "needs_auth");
    EXPECT_EQ(entry["brands"]["antigravity"], "missing");
    EXPECT_EQ(entry["accounts"]["claude"], "ada@example.com");
    EXPECT_EQ(entry["away"], (Value{{"autostart", false}, {"keeps_running", true}, {"keep_awake", true}, {"holding", false}}));
}

TEST(ToolOverview, DownloadSizesFollowTheRuntimesRoute) {
    struct Case {
        bool npm;
        char const* codex_acp;  // an adapter the owner configured
        std::uint64_t claude_mb, codex_mb;
    };
    // Without npm both sizes are 36 higher: 244 becomes 280 and 118 becomes 154. A configured
    // adapter path that doesn't exist changes nothing; the runtime is still listed as a download
    // of the same size.
    Case const cases[] = {
        {true, "", 244, 118},
        {false, "", 280, 154},
        {true, "/no/such/codex-acp", 244, 118},
    };
    for (auto const& c : cases) {
        OverviewBench b;
        if (c.npm) b.t.real_node_tools();
        b.services().settings.programs.codex_acp = c.codex_acp;
        auto const overview = b.overview();
        EXPECT_EQ(overview["brands"]["claude"], true) << c.npm;
        EXPECT_EQ(overview["brands"]["codex"], true) << c.codex_acp;
        // Requirements are a list, not a map: for these two brands 0 is the program, 1 the sign-in
        // and 2 the runtime. Other brands have only two entries, so the index doesn't carry over
        // to them.
        auto const runtime = [&](char const* brand) { return overview["requirements"][brand][2]; };
        EXPECT_EQ(runtime("claude"), (Value{{"key", "runtime"}, {"ok", true}, {"code", "will_download"}, {"size_mb", c.claude_mb}}));
        EXPECT_EQ(runtime("codex"), (Value{{"key", "runtime"}, {"ok", true}, {"code", "will_download"}, {"size_mb", c.codex_mb}}));
    }
}

TEST(ToolOverview, AnAccountShowsUnlessSignedOut) {
    struct Case {
        char const* status;  // nullptr: no claude program, its state unknown
        Value auth, account;
    };
    // Only a clear "signed out" hides the account. With no program to ask, auth is null, yet the
    // address from the account file is still shown.
    Case const cases[] = {
        {R"({"loggedIn":true})", true, "ada@example.com"},
        {R"({"loggedIn":false})", false, nullptr},
        {nullptr, nullptr, "ada@example.com"},
    };
    for (auto const& c : cases) {
        OverviewBench b;
        if (c.status) b.claude(c.status);
        b.claude_account("ada@example.com");
        auto const overview = b.overview();
        EXPECT_EQ(overview["vendor_auth"]["claude"], c.auth) << (c.status ? c.status : "no claude");
        EXPECT_EQ(overview["accounts"]["claude"], c.account) << (c.status ? c.status : "no claude");
    }
}

// Two troubles at once: the adapter lock is taken, and the sign-in job throws. The overview must
// still come back, with what can be known without either.
TEST(ToolOverview, BusyBeforeAnyStatusAndAFailedSigninJob) {
    OverviewBench b;
    b.claude(R"({"loggedIn":true})");
    b.claude_account("ada@example.com");
    Value overview;
    {
        // The lock is held just for this block, so the overview runs while it is taken and it is
        // free again before the checks.
        auto held = b.t.bench.state->adapter_lock.try_lock();
        ASSERT_TRUE(held);
        overview = b.overview([](SigninInputs const&) -> SigninAnswers { throw std::runtime_error("probe crashed"); });
    }
    std::vector<std::string> keys;
    for (auto const& [key, value] : overview.items()) keys.push_back(key);
    // Compared with the full object, busy appears after capacity, while runtimes, mcp_server and
    // the two pending lists are left out, not sent empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"brand", "running", "sessions", "config", "capacity", "busy", "brands",
                                              "installers", "clis", "vendor_auth", "linked", "accounts", "requirements",
                                              "away"}));
    EXPECT_EQ(overview["capacity"], (Value{{"running", 0}, {"limit", 3}}));
    EXPECT_EQ(overview["config"], (Value{{"model", ""}, {"effort", ""}}));
    EXPECT_EQ(overview["busy"], true);
    // Finding the program doesn't depend on the sign-in job, so this stays true although the job
    // crashed.
    EXPECT_EQ(overview["clis"]["claude"], true);
    for (auto const* brand : {"claude", "codex", "antigravity", "cursor", "grok"}) {
        EXPECT_EQ(overview["vendor_auth"][brand], nullptr) << brand;
        EXPECT_EQ(overview["accounts"][brand], nullptr) << brand;
        // Entry 1 is the sign-in or key requirement in each brand's list, including the lists that
        // have no runtime.
        EXPECT_EQ(overview["requirements"][brand][1]["ok"], nullptr) << brand;
        EXPECT_EQ(overview["requirements"][brand][1]["code"], "unknown") << brand;
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
