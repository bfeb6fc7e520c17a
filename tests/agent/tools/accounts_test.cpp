// ctest-label: agent tools
// The tools' accounts and billing kinds: Codex's auth.json and its ID token, Claude Code's status
// answer (a stand-in program), the Grok and Cursor accounts, and the kept answers on an injected clock.
#include "helper/agent-host/src/tools/accounts.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/tools/signin.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string base64url(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    // Unsigned, so that bytes from 0x80 up do not set the higher bits when they are merged in.
    for (unsigned char const c : bytes) {
        // Old bits may fall off the top without harm: at most 5 are left over from the byte
        // before, so no more than the low 13 are ever read.
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) out.push_back(kDigits[(bits >> (held -= 6)) & 63]);
    }
    // The last 2 or 4 bits are filled up with zeros on the right, and no "=" follows. "a" is
    // 01100001: 011000 gives "Y", the remaining 01 becomes 010000 and gives "Q".
    if (held > 0) out.push_back(kDigits[(bits << (6 - held)) & 63]);
    return out;
}

// Three pieces joined by dots, with the payload in the middle.
std::string token_with(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + base64url(payload) + ".sig"; }

// A home of its own for the tools' files, an empty search path but for our stand-ins, and a clock the
// test moves.
struct AccountsBench {
    AccountsBench() {
        fs::create_directories(bin());
        // Process-wide answers outlive a test, so they are dropped before this bench's files are
        // read.
        forget_tool_probes();
    }
    fs::path bin() const { return dir.path() / "bin"; }
    fs::path codex_auth() const { return dir.path() / ".codex" / "auth.json"; }
    // A program that prints `answer`.
    std::string tool(std::string const& name, std::string const& answer) {
        // The answer goes into a file of its own, so its quotes and line breaks never need
        // escaping for the shell.
        test::write_file(dir.path() / (name + ".answer"), answer);
        // cat is named by its full path because PATH holds nothing but bin().
        test::write_file(bin() / name, "#!/bin/sh\nexec /bin/cat '" + (dir.path() / (name + ".answer")).string() + "'\n", true);
        // Programs already looked up are forgotten, so the one just written is found.
        forget_program_cache();
        return name;
    }
    // Each call returns probes with no kept answers. Their clock reads this bench through a
    // pointer, so the bench must outlive them.
    AccountProbes probes() {
        return AccountProbes(AccountOptions{.now = [this] { return start + offset; }});
    }
    // Must stay ahead of the variables below: members are initialized in declaration order, and
    // HOME and PATH are built from this path.
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.path().c_str()};
    test::ScopedEnv path{"PATH", bin().c_str()};
    // These four get no value, so settings on the machine running the tests cannot lead the
    // lookups away from the temporary home.
    test::ScopedEnv codex_home{"CODEX_HOME", nullptr};
    test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", nullptr};
    test::ScopedEnv grok{"GROK_AUTH_PATH", nullptr};
    Clock::time_point const start = Clock::now();
    Clock::duration offset{};
};

TEST(Billing, CodexAuthFile) {
    struct Case {
        char const* file;
        char const* kind;
    };
    // A known auth_mode decides first, in its exact case: "chatgpt" wins over an API key, while
    // "ChatGPT" is passed over and the key gives "api". Without a mode, a non-empty key goes
    // before tokens, and null tokens count as none.
    Case const cases[] = {
        {R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"sk-1"})", "subscription"},
        {R"({"auth_mode":"ChatGPT","OPENAI_API_KEY":"sk-1"})", "api"},
        {R"({"auth_mode":"apikey"})", "api"},
        {R"({"auth_mode":"api_key","tokens":{}})", "api"},
        {R"({"auth_mode":"api"})", "api"},
        {R"({"tokens":{"id_token":"x"}})", "subscription"},
        {R"({"tokens":null})", ""},
        {R"({"OPENAI_API_KEY":""})", ""},
        {R"({"OPENAI_API_KEY":"sk-1","tokens":{}})", "api"},
        {"  {\"auth_mode\":\"chatgpt\"}\n", "subscription"},
        {"not json", ""},
        {"\xff\xfe", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(codex_billing_from(c.file), c.kind) << c.file;

    AccountsBench b;
    EXPECT_EQ(b.probes().codex_billing(), "");  // no auth.json
    test::write_file(b.codex_auth(), R"({"auth_mode":"chatgpt"})");
    EXPECT_EQ(b.probes().codex_billing(), "subscription");
    // CODEX_HOME replaces the .codex folder in the home: the file written above still exists but
    // is no longer looked at.
    test::ScopedEnv other("CODEX_HOME", (b.dir.path() / "elsewhere").c_str());
    EXPECT_EQ(b.probes().codex_billing(), "");
}

TEST(Billing, ClaudeStatusAnswer) {
    struct Case {
        char const* answer;
        char const* kind;
    };
    // For "oauth_token" the mere presence of subscriptionType decides, even when it is null. An
    // API key source gives "api" even when signed out, and loggedIn must be a real boolean, so
    // "yes" gives no kind.
    Case const cases[] = {
        {R"({"loggedIn":true,"authMethod":"claude.ai"})", "subscription"},
        {R"({"loggedIn":true,"authMethod":"oauth_token"})", ""},
        {R"({"loggedIn":true,"authMethod":"oauth_token","subscriptionType":null})", "subscription"},
        {R"({"loggedIn":false,"apiKeySource":"ANTHROPIC_API_KEY"})", "api"},
        {R"({"loggedIn":true,"apiProvider":"bedrock"})", "api"},
        {R"({"loggedIn":true,"apiProvider":"firstParty"})", "subscription"},
        {R"({"loggedIn":true,"authMethod":""})", "subscription"},
        {R"({"loggedIn":"yes"})", ""},
        {R"({"loggedIn":false})", ""},
        {"garbage", ""},
    };
    AccountsBench b;
    for (auto const& c : cases) {
        auto const claude = b.tool("claude", c.answer);
        // New probes for each case; a shared object would go on giving the first answer.
        EXPECT_EQ(b.probes().claude_billing(claude), c.kind) << c.answer;
    }
    // A program that cannot be found gives an empty kind, not an error.
    EXPECT_EQ(b.probes().claude_billing("claude-missing"), "");
    // Any other brand answers at once, without running anything.
    EXPECT_EQ(billing_kind("cursor", "claude"), "");
    EXPECT_EQ(billing_kind("antigravity", "claude"), "");
}

TEST(Accounts, EachToolsEmail) {
    struct Case {
        std::string token;
        std::optional<std::string> email;
    };
    // Only the middle piece is read, so "x" will do as a header. An email that is empty or not a
    // string counts as none, and any "=" spoils the token: {"email":"ab@c"} is 16 bytes, which
    // makes 22 digits without padding.
    Case const cases[] = {
        {token_with(R"({"email":"ada@example.com"})"), "ada@example.com"},
        {token_with(R"({"email":" ada@example.com "})"), " ada@example.com "},  // as it stands
        {token_with(R"({"email":""})"), std::nullopt},
        {token_with(R"({"email":7})"), std::nullopt},
        {"x." + base64url(R"({"email":"a@b"})"), "a@b"},                   // no third piece
        {"x." + base64url(R"({"email":"ab@c"})") + "=", std::nullopt},    // padding
        {"x." + base64url(R"({"email":"a@b"})") + "+", std::nullopt},     // not the URL alphabet
        {"no-dot-at-all", std::nullopt},
        {"x.bm90IGpzb24", std::nullopt},  // "not json"
    };
    for (auto const& c : cases) EXPECT_EQ(id_token_email(c.token), c.email) << c.token;

    AccountsBench b;
    test::write_file(b.codex_auth(), R"({"tokens":{"id_token":")" + token_with(R"({"email":"cx@example.com"})") + "\"}}");
    test::write_file(b.dir.path() / ".claude.json", R"({"oauthAccount":{"emailAddress":"cl@example.com"}})");
    // The first entry that has an email wins: "first" has none, so "second" is taken and "third"
    // is not reached.
    test::write_file(b.dir.path() / ".grok" / "auth.json",
                     R"({"first":{"token":"t"},"second":{"email":"gk@example.com"},"third":{"email":"no@example.com"}})");
    // An email that comes with isAuthenticated false is not reported, which is why cursor is empty
    // below.
    auto const cursor = b.tool("agent", R"({"isAuthenticated":false,"email":"cu@example.com"})");
    auto const accounts = b.probes().accounts(cursor);
    EXPECT_EQ(accounts, (ToolAccounts{.claude = "cl@example.com", .codex = "cx@example.com", .antigravity = std::nullopt,
                                      .cursor = std::nullopt, .grok = "gk@example.com"}));
    // Clears the process-wide answers, so the signed-out one cannot be used again for the same
    // program.
    forget_tool_probes();
    b.tool("agent", R"({"isAuthenticated":true,"email":"cu@example.com"})");
    EXPECT_EQ(b.probes().accounts(cursor).cursor, "cu@example.com");
}

TEST(Accounts, AnswersAreKeptOnTheirClock) {
    AccountsBench b;
    // One object for the whole test, since it holds the kept answers whose age is being checked.
    auto probes = b.probes();
    auto write_claude = [&](char const* email) {
        test::write_file(b.dir.path() / ".claude.json", fmt::format(R"({{"oauthAccount":{{"emailAddress":"{}"}}}})", email));
    };
    write_claude("one@example.com");
    EXPECT_EQ(probes.accounts("agent").claude, "one@example.com");
    write_claude("two@example.com");
    // One millisecond short of 15 s the old answer still stands; at exactly 15 s the file is read
    // again.
    b.offset = 14s + 999ms;
    EXPECT_EQ(probes.accounts("agent").claude, "one@example.com");
    b.offset = 15s;
    EXPECT_EQ(probes.accounts("agent").claude, "two@example.com");

    // An empty kind is kept like any other, until its 600 s are over or the probes are forgotten.
    auto const start = b.offset;
    EXPECT_EQ(probes.codex_billing(), "");
    // The file appears only after the empty answer was kept, so it stays unseen for the full 600
    // s.
    test::write_file(b.codex_auth(), R"({"auth_mode":"apikey"})");
    b.offset = start + 599s;
    EXPECT_EQ(probes.codex_billing(), "");
    b.offset = start + 600s;
    EXPECT_EQ(probes.codex_billing(), "api");
    test::write_file(b.codex_auth(), R"({"auth_mode":"chatgpt"})");
    // The reading at 600 s began a new period, so this change is hidden as well until forget() is
    // called.
    EXPECT_EQ(probes.codex_billing(), "api");
    probes.forget();
    EXPECT_EQ(probes.codex_billing(), "subscription");

    auto const claude = b.tool("claude", R"({"loggedIn":false})");
    EXPECT_EQ(probes.claude_billing(claude), "");
    b.tool("claude", R"({"loggedIn":true})");
    // Added to the present offset, because this answer was first asked for at that moment and not
    // at the start of the test.
    b.offset += 599s;
    EXPECT_EQ(probes.claude_billing(claude), "");
    b.offset += 1s;
    EXPECT_EQ(probes.claude_billing(claude), "subscription");

    // The process-wide slots are emptied with the sign-in answers.
    test::write_file(b.codex_auth(), R"({"auth_mode":"apikey"})");
    // This function takes no clock, so moving offset would not age its answer; only
    // forget_tool_probes brings a fresh reading here.
    EXPECT_EQ(codex_billing_kind(), "api");
    test::write_file(b.codex_auth(), R"({"auth_mode":"chatgpt"})");
    EXPECT_EQ(codex_billing_kind(), "api");
    forget_tool_probes();
    EXPECT_EQ(codex_billing_kind(), "subscription");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
