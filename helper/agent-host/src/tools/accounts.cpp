/*
 * Works out which e-mail each tool is signed in with and how the Claude and Codex sign-ins bill.
 * The free functions read and parse afresh on each call and return none or "" for whatever they
 * cannot tell, so a missing file and a malformed one look alike to callers. AccountProbes puts
 * kept answers in front of them, and the functions at the end go through one shared instance of
 * it.
 */
#include "helper/agent-host/src/tools/accounts.h"

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/tools/signin.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using json::Value;

// Bad UTF-8 and bad JSON both come back as none. The trim takes off a final line break, as a
// command's output often has one, before the strict reader sees the text.
std::optional<Value> json_of(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto parsed = json::read_strict(text::trim_white_space(text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The member when it is a non-empty text, untrimmed.
std::optional<std::string> filled_text(Value const& object, std::string_view key) {
    // Emptiness counts as absence because the billing functions take a filled key member as proof
    // of API billing; a member holding "" must not tip them.
    auto const* v = json::member(object, key);
    if (!v || !v->is_string() || v->get_ref<std::string const&>().empty()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<Value> codex_auth_file() {
    auto home = codex_home();
    if (!home) return std::nullopt;
    auto text = platform::read_file(*home / "auth.json");
    if (!text) return std::nullopt;
    return json_of(*text);
}

}  // namespace

// The payload is the part between the first two dots: "aaa.bbb.ccc" leaves "bbb.ccc", then "bbb".
// Without a second dot, find gives npos and substr takes all that is left.
std::optional<std::string> id_token_email(std::string_view token) {
    auto const dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto payload = token.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    auto decoded = text::decode_base64url(payload);
    if (!decoded) return std::nullopt;
    auto parsed = json::read_strict(*decoded);
    if (!parsed) return std::nullopt;
    return filled_text(*parsed, "email");
}

std::optional<std::string> claude_account_email() {
    auto config = claude_config_path();
    if (!config) return std::nullopt;
    return filled_text(json::member_or_null(*config, "oauthAccount"), "emailAddress");
}

std::optional<std::string> codex_account_email() {
    auto auth = codex_auth_file();
    if (!auth) return std::nullopt;
    // The reference points into `auth`, which has to live until id_token_email has made its own
    // copy of the address.
    auto const& token = json::member_or_null(json::member_or_null(*auth, "tokens"), "id_token");
    if (!token.is_string()) return std::nullopt;
    return id_token_email(token.get_ref<std::string const&>());
}

std::optional<std::string> grok_account_email() {
    auto file = grok_auth_path();
    if (!file) return std::nullopt;
    auto text = platform::read_file(*file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    auto accounts = grok_account_emails(*text);
    if (!accounts) return std::nullopt;
    // Accounts without an e-mail are passed over, so {none, b, c} gives b.
    for (auto const& email : *accounts)
        if (email) return email;
    return std::nullopt;
}

// A recognised "auth_mode" settles it before the credentials are looked at. With "chatgpt" and a
// filled "OPENAI_API_KEY" the answer is "subscription"; without the mode, or with an unknown one,
// the same file gives "api".
std::string codex_billing_from(std::string_view auth_json) {
    auto auth = json_of(auth_json);
    if (!auth) return "";
    auto const& mode = json::member_or_null(*auth, "auth_mode");
    if (mode.is_string()) {
        auto const& m = mode.get_ref<std::string const&>();
        if (m == "apikey" || m == "api_key" || m == "api") return "api";
        if (m == "chatgpt") return "subscription";
    }
    if (filled_text(*auth, "OPENAI_API_KEY")) return "api";
    if (json::member_or_null(*auth, "tokens").is_object()) return "subscription";
    return "";
}

std::string claude_billing_from(std::string_view status_answer, std::string_view web_signin) {
    auto status = json_of(status_answer);
    if (!status) return "";
    // Key and provider come before "loggedIn", so an API key gives "api" even when the status
    // reports no login.
    if (filled_text(*status, "apiKeySource")) return "api";
    if (auto provider = filled_text(*status, "apiProvider"); provider && *provider != "firstParty") return "api";
    auto const& logged_in = json::member_or_null(*status, "loggedIn");
    if (!logged_in.is_boolean() || !logged_in.get<bool>()) return "";
    auto method = filled_text(*status, "authMethod");
    // Once logged in, a missing "authMethod" counts as a subscription. Another method than the web
    // sign-in needs a "subscriptionType" member, whose value is not looked at.
    if (!method || *method == web_signin) return "subscription";
    if (json::member(*status, "subscriptionType")) return "subscription";
    return "";
}

AccountProbes::AccountProbes(AccountOptions options) : m_options(std::move(options)) {
    // The kept answers are handed this clock on each call, so it must not stay empty; an injected
    // one is left alone.
    if (!m_options.now) m_options.now = [] { return Clock::now(); };
}

ToolAccounts AccountProbes::accounts(std::string_view cursor_program) {
    return m_accounts.get_or(m_options.now, [&] {
        ToolAccounts found;
        found.claude = claude_account_email();
        found.codex = codex_account_email();
        // An address the probe reports without a completed sign-in is dropped.
        if (auto probe = cursor_signin_probe(cursor_program); probe && probe->signed_in) found.cursor = probe->email;
        found.grok = grok_account_email();
        return found;
    }, [&](ToolAccounts const&) { return m_options.accounts_life; });
}

// A "" from a missing program or a failed command has the same life as a real answer, so it is not
// retried until that life ends or forget() is called.
std::string AccountProbes::claude_billing(std::string_view claude_program) {
    return m_claude.get_or(m_options.now, [&]() -> std::string {
        auto found = locate_program(claude_program, paths::OpenTool::claude_code);
        if (!found) return "";
        auto answer = run_tool_probe({found->string(), "auth", "status", "--json"}, {}, m_options.limits);
        if (!answer) return "";
        return claude_billing_from(*answer, m_options.claude_web_signin);
    }, [&](std::string const&) { return m_options.billing_life; });
}

std::string AccountProbes::codex_billing() {
    return m_codex.get_or(m_options.now, []() -> std::string {
        auto home = codex_home();
        if (!home) return "";
        auto text = platform::read_file(*home / "auth.json");
        if (!text) return "";
        return codex_billing_from(*text);
    }, [&](std::string const&) { return m_options.billing_life; });
}

void AccountProbes::forget() {
    m_accounts.forget();
    m_claude.forget();
    m_codex.forget();
}

AccountProbes& account_probes() {
    // Built on the first call with default options; the language makes that initialisation happen
    // once even when threads race to it.
    static AccountProbes probes;
    return probes;
}

ToolAccounts tool_accounts(std::string_view cursor_program) { return account_probes().accounts(cursor_program); }
std::string claude_billing_kind(std::string_view claude_program) { return account_probes().claude_billing(claude_program); }
std::string codex_billing_kind() { return account_probes().codex_billing(); }

std::string billing_kind(std::string_view brand, std::string_view claude_program) {
    if (brand.empty() || brand == "claude") return claude_billing_kind(claude_program);
    if (brand == "codex") return codex_billing_kind();
    return "";
}

}  // namespace palvenor::agent
