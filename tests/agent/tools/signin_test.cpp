// ctest-label: sessions agent tools
// The coding tools' sign-in checks: each tool's own files, environment and status command (stand-in
// programs), the answers kept a while by an injected clock, and a status command that hangs.
#include "helper/agent-host/src/tools/signin.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/programs.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GeminiAuth, AnApiKeyFromTheEnvironmentOrTheWorkspace) {
    struct Case { char const* gemini; char const* google; bool saved; bool api_key; };
    Case const cases[] = {
        {nullptr, nullptr, false, false}, {nullptr, nullptr, true, true},   {"k", nullptr, false, true},
        {nullptr, "k", false, true},      {" \t", nullptr, false, false},   {" \t", "k", false, true},
        {"", "", false, false},           {"\xff\xfe", nullptr, false, false},
    };
    // Blank text and bytes that are not valid UTF-8 count as no key, and a blank Gemini key does
    // not hide a usable Google one. A saved key is enough with neither variable set.
    for (auto const& c : cases) {
        // Set directly, not scoped, so values last beyond the row. Each row therefore sets or
        // clears both variables.
        if (c.gemini) setenv("GEMINI_API_KEY", c.gemini, 1); else unsetenv("GEMINI_API_KEY");
        if (c.google) setenv("GOOGLE_API_KEY", c.google, 1); else unsetenv("GOOGLE_API_KEY");
        auto const id = gemini_auth_method_id(c.saved);
        EXPECT_EQ(id.has_value(), c.api_key) << (c.gemini ? c.gemini : "-") << "/" << (c.google ? c.google : "-");
        // Passes by itself when there is no id; when there is one, it must be exactly this.
        EXPECT_EQ(id.value_or("gemini-api-key"), "gemini-api-key");
    }
}

// A home of its own (the tools' files under it) and stand-in programs that print $ANSWER, exit with
// $EXIT (0 when unset) and leave their arguments and environment in "<name>.args".
struct SigninBench {
    // home is built from dir, which works because dir is declared first and members are built in
    // that order. Swapping the two would read a folder not yet made.
    SigninBench() : home("HOME", dir.path().c_str()) {
        // Values from the surrounding session could send the checks to other files or supply a
        // key, so they are cleared before each test.
        for (auto const* v : {"CODEX_HOME", "GROK_AUTH_PATH", "CLAUDE_CONFIG_DIR", "GEMINI_HOME", "GEMINI_API_KEY",
                              "GOOGLE_API_KEY", "ANSWER", "EXIT"})
            unsetenv(v);
    }
    // Each run appends one line of arguments before anything else, so counting lines counts runs,
    // even for a program that later hangs. The extra script text runs after that line and before
    // the answer is printed.
    std::string tool(std::string const& name, std::string const& extra = "") {
        auto const path = dir.path() / "bin" / name;
        test::write_file(path,
                         "#!/bin/sh\necho \"$@ NO_OPEN_BROWSER=$NO_OPEN_BROWSER\" >> '" + path.string() + ".args'\n" +
                             extra + "printf '%s' \"$ANSWER\"\nexit ${EXIT:-0}\n",
                         true);
        return path.string();
    }
    std::string args(std::string const& program) { return test::read_text(program + ".args"); }
    // Must stay above home: it is built first and removed last.
    test::TempDir dir;
    test::ScopedEnv home;
};

TEST(SigninChecks, ClaudeJudgesItsStatusAnswer) {
    SigninBench b;
    auto const claude = b.tool("claude");
    struct Case { char const* answer; char const* exit; SigninState state; };
    // "loggedIn": false is not the last word: another provider such as "bedrock" or a named API
    // key source counts as signed in, while "firstParty" does not. A value that is not a boolean
    // tells nothing, so the state is Unknown, not SignedOut.
    Case const cases[] = {
        {R"({"loggedIn": false, "apiProvider": "bedrock"})", "0", SigninState::SignedIn},
        {R"({"loggedIn": false, "apiProvider": "firstParty"})", "0", SigninState::SignedOut},
        {R"({"loggedIn": false, "apiKeySource": "ANTHROPIC_API_KEY"})", "0", SigninState::SignedIn},
        {R"({"loggedIn": "yes"})", "0", SigninState::Unknown},
        {R"(  {"loggedIn": true}  )", "3", SigninState::SignedIn},  // judged by its output, whatever its exit
        {"not json", "0", SigninState::Unknown},
    };
    for (auto const& c : cases) {
        test::ScopedEnv answer("ANSWER", c.answer), exit("EXIT", c.exit);
        // A new SigninProbes for each row, since one that is kept would repeat its earlier answer
        // for the same program.
        EXPECT_EQ(SigninProbes().claude(claude), c.state) << c.answer;
    }
    EXPECT_TRUE(b.args(claude).starts_with("auth status --json "));
    // A program that cannot be run gives Unknown; SignedOut is kept for an answer that says so.
    EXPECT_EQ(SigninProbes().claude((b.dir.path() / "missing").string()), SigninState::Unknown);
}

TEST(SigninChecks, CodexByItsAuthFileElseItsExitCode) {
    SigninBench b;
    auto const codex = b.tool("codex");
    auto const codex_dir = b.dir.path() / ".codex";
    // With a folder in the file's place the command is asked, and its exit code alone decides: 0
    // is signed in, 1 is signed out.
    fs::create_directories(codex_dir / "auth.json");  // a folder does not count
    EXPECT_EQ(SigninProbes().codex(codex), SigninState::SignedIn);
    {
        test::ScopedEnv exit("EXIT", "1");
        EXPECT_EQ(SigninProbes().codex(codex), SigninState::SignedOut);
    }
    EXPECT_TRUE(b.args(codex).starts_with("login status "));
    EXPECT_EQ(SigninProbes().codex((b.dir.path() / "missing").string()), SigninState::Unknown);
    // The folder has to go before a file can be written under the same name. remove takes an empty
    // folder as well.
    fs::remove(codex_dir / "auth.json");
    test::write_file(codex_dir / "auth.json", "{}");
    EXPECT_EQ(SigninProbes().codex((b.dir.path() / "missing").string()), SigninState::SignedIn);  // not run at all
    // CODEX_HOME replaces the default folder instead of adding to it: the file under ".codex" is
    // still there but no longer counts.
    test::ScopedEnv elsewhere("CODEX_HOME", (b.dir.path() / "other").c_str());
    EXPECT_EQ(SigninProbes().codex((b.dir.path() / "missing").string()), SigninState::Unknown);
}

TEST(SigninChecks, CursorAnswersItsEmail) {
    SigninBench b;
    auto const agent = b.tool("agent");
    struct Case { char const* answer; std::optional<CursorProbe> probe; };
    Case const cases[] = {
        {R"({"isAuthenticated": true})", CursorProbe{true, std::nullopt}},
        {R"({"isAuthenticated": true, "email": " ", "user": {"email": " a@b.c "}, "account": {"email": "x@y"}})",
         CursorProbe{true, "a@b.c"}},
        {R"({"isAuthenticated": true, "userEmail": "u@v", "account": {"email": "x@y"}})", CursorProbe{true, "u@v"}},
        {R"({"isAuthenticated": false, "email": "a@b.c"})", CursorProbe{false, std::nullopt}},
        {R"({"isAuthenticated": "true"})", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        test::ScopedEnv answer("ANSWER", c.answer);
        EXPECT_EQ(SigninProbes().cursor(agent), c.probe) << c.answer;
    }
    // The script echoes the variable after its arguments, which shows that the status command is
    // run with NO_OPEN_BROWSER set to 1.
    EXPECT_TRUE(b.args(agent).starts_with("status --format json NO_OPEN_BROWSER=1"));
}

TEST(SigninChecks, GrokReadsItsSignInFileElseLooksForItsProgram) {
    SigninBench b;
    auto const grok = b.tool("grok");
    auto const missing = (b.dir.path() / "missing").string();
    auto const file = b.dir.path() / ".grok" / "auth.json";
    struct Case { char const* file; std::string program; SigninState state; };
    // A JSON object decides by itself, with or without the program: empty is signed out, an
    // account in it is signed in. Anything else, such as "[1]" or no file, falls back to the
    // program: SignedOut if it is there, Unknown if not.
    Case const cases[] = {
        {"{}", missing, SigninState::SignedOut},
        {R"({"a": {"email": "x@y"}, "b": 3})", missing, SigninState::SignedIn},
        {R"({"a": {}})", missing, SigninState::SignedIn},  // an account without an e-mail still counts
        {"[1]", grok, SigninState::SignedOut},
        {"[1]", missing, SigninState::Unknown},
        {nullptr, grok, SigninState::SignedOut},
    };
    test::ScopedEnv empty("GROK_AUTH_PATH", "");  // ignored: ~/.grok/auth.json is read
    for (auto const& c : cases) {
        // Clears the previous row's file, so the row without one really has none. Removing a
        // missing file is not an error.
        fs::remove(file);
        if (c.file) test::write_file(file, c.file);
        EXPECT_EQ(SigninProbes().grok(c.program), c.state) << (c.file ? c.file : "no file");
    }
    // One entry for each account that is an object, so three keys give two entries: "b" is text
    // and is skipped, while "c" stays with no e-mail because its own is blank.
    auto const emails = grok_account_emails(R"( {"a": {"email": " x@y "}, "b": "text", "c": {"email": ""}} )");
    ASSERT_TRUE(emails);
    EXPECT_EQ(*emails, (std::vector<std::optional<std::string>>{"x@y", std::nullopt}));
    // No list at all, as opposed to an empty one, when the text is not an object.
    EXPECT_FALSE(grok_account_emails("[]"));
}

TEST(SigninChecks, AntigravityFollowsItsKeyWhereABuildIsOffered) {
    SigninBench b;
    // No build for this computer in the built-in table: nothing can be told, whatever the key.
    test::ScopedEnv key("GEMINI_API_KEY", "k");
    EXPECT_EQ(SigninProbes().antigravity(true, builtin_tool_sources()), SigninState::Unknown);
    EXPECT_EQ(antigravity_signin_state(true), SigninState::Unknown);

    // A copy of the built-in table with a build added for this computer, so that from here on the
    // key decides the state.
    ToolSources offered = builtin_tool_sources();
    offered.antigravity.push_back(AgyRelease{agy_platform_key(), "https://example.com/agy.zip", std::string(64, 'a')});
    unsetenv("GEMINI_API_KEY");
    struct Case { char const* gemini; char const* google; bool saved; char const* settings; char const* source; };
    // A blank Gemini key gives way to the Google one. The settings file counts only if its auth
    // type is not blank, and is then named as the source "settings" instead of "api-key".
    Case const cases[] = {
        {" ", nullptr, false, nullptr, nullptr},
        {" ", "k", false, nullptr, "api-key"},
        {nullptr, nullptr, true, nullptr, "api-key"},
        {nullptr, nullptr, false, R"({"auth": {"type": "oauth"}})", "settings"},
        {nullptr, nullptr, false, R"({"auth": {"type": " "}})", nullptr},
    };
    auto const settings = b.dir.path() / ".gemini" / "antigravity-acp" / "settings.json";
    for (auto const& c : cases) {
        test::ScopedEnv gemini("GEMINI_API_KEY", c.gemini), google("GOOGLE_API_KEY", c.google);
        fs::remove(settings);
        if (c.settings) test::write_file(settings, c.settings);
        // "-" stands for no source on both sides, which avoids comparing with a null pointer.
        EXPECT_EQ(gemini_key_source(c.saved).value_or("-"), c.source ? c.source : "-");
        EXPECT_EQ(SigninProbes().antigravity(c.saved, offered), c.source ? SigninState::SignedIn : SigninState::SignedOut);
    }
}

TEST(SigninChecks, AnswersAreKeptBySecondsOfAge) {
    SigninBench b;
    auto const claude = b.tool("claude");
    // The probes read this variable through the lambda below, so moving it forward ages the
    // answers without any real waiting.
    auto now = Clock::now();
    SigninProbes probes({}, [&] { return now; });
    auto runs = [&] {
        auto const text = b.args(claude);
        return std::count(text.begin(), text.end(), '\n');
    };
    test::ScopedEnv in("ANSWER", R"({"loggedIn": true})");
    EXPECT_EQ(probes.claude(claude), SigninState::SignedIn);
    // 59.999 s old, one millisecond under the limit, so the kept answer is given and the count
    // stays at 1.
    now += 59s + 999ms;
    EXPECT_EQ(probes.claude(claude), SigninState::SignedIn);
    EXPECT_EQ(runs(), 1);
    now += 1ms;  // 60 s old: asked again
    {
        test::ScopedEnv out("ANSWER", R"({"loggedIn": false})");
        EXPECT_EQ(probes.claude(claude), SigninState::SignedOut);
        // 2.999 s after the signed-out answer, still one millisecond short of its shorter limit.
        now += 2s + 999ms;
        EXPECT_EQ(probes.claude(claude), SigninState::SignedOut);
        EXPECT_EQ(runs(), 2);
    }
    now += 1ms;  // a signed-out answer lives 3 s
    EXPECT_EQ(probes.claude(claude), SigninState::SignedIn);
    // The answer was just taken and would be kept for a minute, so only forgetting it explains
    // another run.
    probes.forget();
    EXPECT_EQ(probes.claude(claude), SigninState::SignedIn);
    // The four runs: the first question, the one at 60 s, the one at 3 s after signing out, and
    // the one after forget.
    EXPECT_EQ(runs(), 4);
}

TEST(SigninChecks, ForgettingTheProbesLooksAfreshAtProgramsAndAnswers) {
    SigninBench b;
    auto const bin = b.dir.path() / "bin";
    test::ScopedEnv path("PATH", bin.c_str());
    b.tool("claude");
    test::ScopedEnv in("ANSWER", R"({"loggedIn": true})");
    // The free functions used here share their answers across the process, so whatever an earlier
    // test left has to be dropped first.
    forget_tool_probes();
    EXPECT_EQ(claude_signin_state("claude"), SigninState::SignedIn);
    fs::remove(bin / "claude");
    EXPECT_EQ(claude_signin_state("claude"), SigninState::SignedIn);  // kept
    EXPECT_TRUE(locate_program("claude", paths::OpenTool::claude_code));      // kept as well
    // Drops both kinds of memory at once: where the program was found and what it answered.
    forget_tool_probes();
    EXPECT_FALSE(locate_program("claude", paths::OpenTool::claude_code));
    EXPECT_EQ(claude_signin_state("claude"), SigninState::Unknown);
}

TEST(SigninChecks, AStatusCommandThatHangsIsKilled) {
    SigninBench b;
    auto const pids = b.dir.path() / "pids";
    // The shell starts a sleeper in the background, notes both process ids and waits, so it does
    // not get as far as printing an answer. Killing the shell alone would leave the sleeper
    // running.
    auto const claude = b.tool("claude", "sleep 600 &\necho $! $$ > '" + pids.string() + "'\nwait\n");
    ToolSetupLimits limits;
    limits.status = 300ms;
    auto const start = Clock::now();
    EXPECT_EQ(SigninProbes(limits).claude(claude), SigninState::Unknown);
    // Far above the 300 ms limit to allow for a slow computer, yet far below the 600 s that
    // waiting for the sleeper would take.
    EXPECT_LT(Clock::now() - start, 30s);
    std::ifstream in(pids);
    // The order follows the script's echo: first the background sleeper, then the shell itself.
    pid_t sleeper = 0, shell = 0;
    in >> sleeper >> shell;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(sleeper); }, 30s));  // the group went with it
    // Asked without waiting, unlike the sleeper: the shell must already be gone at this point.
    EXPECT_TRUE(test::process_gone(shell));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
