#pragma once
// Which account each coding tool is signed in with here, and whether the Claude Code and Codex
// sign-ins bill an API key or a subscription. Read from the tools' own files and, for Claude Code,
// its status command (bounded in time). The answers are kept: the accounts 15 s, each billing kind
// 600 s; `forget_tool_probes` drops them.
//
// Everything here blocks: callers on the asynchronous runtime run it on its blocking pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent-host/src/tools/events.h"
#include "helper/agent-host/src/tools/kept.h"

namespace palvenor::agent {

// The e-mail of each tool's account, in brand order; antigravity is always absent (a Gemini key names
// no account).
struct ToolAccounts {
    std::optional<std::string> claude;
    std::optional<std::string> codex;
    std::optional<std::string> antigravity;
    std::optional<std::string> cursor;
    std::optional<std::string> grok;
    bool operator==(ToolAccounts const&) const = default;
};

// "emailAddress" under "oauthAccount" of the Claude configuration, when it is a non-empty text.
std::optional<std::string> claude_account_email();
// The "email" in the payload of the ID token ("tokens"."id_token") of Codex's "auth.json".
std::optional<std::string> codex_account_email();
// The first account of the Grok sign-in file that names an e-mail.
std::optional<std::string> grok_account_email();
// The "email" of a JSON Web Token's payload, when it is a non-empty text.
std::optional<std::string> id_token_email(std::string_view token);

// "api", "subscription", or "" when it cannot be told.
std::string codex_billing_from(std::string_view auth_json);
// The same from the answer of `claude auth status --json`; `web_signin` is the "authMethod" text of
// an account signed in on the vendor's web app.
std::string claude_billing_from(std::string_view status_answer, std::string_view web_signin);

// Tunables of the account probes; tests shorten them and inject a clock.
struct AccountOptions {
    Clock::duration accounts_life = std::chrono::seconds(15);
    Clock::duration billing_life = std::chrono::seconds(600);
    std::string claude_web_signin = "claude.ai";  // the "authMethod" of a web sign-in
    ToolSetupLimits limits;                       // the status command's limit
    std::function<Clock::time_point()> now;
};

// The three kept answers (see kept.h). Not keyed by program.
class AccountProbes {
public:
    explicit AccountProbes(AccountOptions options = {});

    ToolAccounts accounts(std::string_view cursor_program);
    std::string claude_billing(std::string_view claude_program);
    std::string codex_billing();
    void forget();

private:
    AccountOptions m_options;
    KeptAnswer<ToolAccounts> m_accounts;
    KeptAnswer<std::string> m_claude, m_codex;
};

// The process-wide probes every caller shares.
AccountProbes& account_probes();

ToolAccounts tool_accounts(std::string_view cursor_program);
std::string claude_billing_kind(std::string_view claude_program);
std::string codex_billing_kind();
// "claude" or "": Claude Code's kind with the program; "codex": Codex's; any other brand: "" at once.
std::string billing_kind(std::string_view brand, std::string_view claude_program);

}  // namespace palvenor::agent
