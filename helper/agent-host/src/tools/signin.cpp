/*
 * Finds out whether each coding tool is signed in, by running its status command or by looking at
 * its credentials on disk. The compute functions do the work and block while a child runs;
 * `SigninProbes` keeps one answer per brand for a time that depends on whether it was signed in.
 * The free functions share one process-wide instance. `probe_tool_signin` drops the remembered
 * answers first, so a setup sees the present state. Unknown means the check gave no usable answer,
 * which is kept distinct from signed out.
 */
#include "helper/agent-host/src/tools/signin.h"

#include <cstdlib>
#include <system_error>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/tools/accounts.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

// A missing member, another type or a value that is not an object gives false, so callers can read
// the boolean after this check.
bool is_boolean_member(json::Value const& object, std::string_view key) {
    auto const* v = object.is_object() ? json::member(object, key) : nullptr;
    return v && v->is_boolean();
}

// The child inherits this process's environment with PATH replaced; `extra_env` is applied last
// and so wins. With null input a command that asks a question reads end of file instead of waiting
// for a person, and its error text stays out of the answer.
platform::ProcessOptions status_command(std::vector<std::string> argv, EnvList const& extra_env) {
    platform::ProcessOptions o;
    o.argv = std::move(argv);
    auto env = platform::current_environment();
    platform::env_set(env, "PATH", child_path());
    for (auto const& [name, value] : extra_env) platform::env_set(env, name, value);
    o.env = std::move(env);
    o.in = platform::Stdio::Null;
    o.out = platform::Stdio::Pipe;
    o.err = platform::Stdio::Null;
    return o;
}

platform::WatchOptions status_watch(ToolSetupLimits const& limits) {
    platform::WatchOptions w;
    // Rounded up, so a limit below one millisecond does not become zero; 1.5 ms becomes 2 ms.
    w.limit = std::chrono::ceil<std::chrono::milliseconds>(limits.status);
    w.check = std::chrono::ceil<std::chrono::milliseconds>(limits.status_poll);
    return w;
}

SigninState compute_claude(std::string_view program, ToolSetupLimits const& limits) {
    auto found = locate_program(program, paths::OpenTool::claude_code);
    if (!found) return SigninState::Unknown;
    auto answer = run_tool_probe({found->string(), "auth", "status", "--json"}, {}, limits);
    if (!answer) return SigninState::Unknown;
    auto parsed = json_answer(*answer);
    if (!parsed || !is_boolean_member(*parsed, "loggedIn")) return SigninState::Unknown;
    auto const key_source = json::text_or_empty(*parsed, "apiKeySource");
    auto const provider = json::text_or_empty(*parsed, "apiProvider");
    // An API key or a provider other than "firstParty" counts as signed in whatever `loggedIn`
    // says: {"loggedIn": false, "apiKeySource": "x"} gives SignedIn. `loggedIn` decides when
    // neither is present.
    if (!key_source.empty() || (!provider.empty() && provider != "firstParty")) return SigninState::SignedIn;
    return (*parsed)["loggedIn"].get<bool>() ? SigninState::SignedIn : SigninState::SignedOut;
}

SigninState compute_codex(std::string_view program, ToolSetupLimits const& limits) {
    if (auto home = codex_home()) {
        std::error_code ec;
        // The file's presence is enough: its content is not read, and the program need not be
        // installed.
        if (fs::is_regular_file(*home / "auth.json", ec)) return SigninState::SignedIn;
    }
    auto found = locate_program(program, paths::OpenTool::codex_cli);
    if (!found) return SigninState::Unknown;
    auto options = status_command({found->string(), "login", "status"}, {});
    // The exit status alone is the answer here, so the output is dropped and no pipe has to be
    // read.
    options.out = platform::Stdio::Null;
    auto child = platform::spawn(options);
    if (!child) return SigninState::Unknown;
    auto const watched = platform::watch(*child, status_watch(limits));
    // A child that did not exit by itself, for example one stopped at the time limit, says nothing
    // about the sign-in.
    if (watched.end != platform::WatchEnd::Exited) return SigninState::Unknown;
    return watched.status.success() ? SigninState::SignedIn : SigninState::SignedOut;
}

// No value means the state could not be read; an empty `CursorProbe` means the tool answered that
// nobody is signed in.
std::optional<CursorProbe> compute_cursor(std::string_view program, ToolSetupLimits const& limits) {
    auto found = locate_program(program, paths::OpenTool::claude_code);
    if (!found) return std::nullopt;
    auto answer = run_tool_probe({found->string(), "status", "--format", "json"}, {{"NO_OPEN_BROWSER", "1"}}, limits);
    if (!answer) return std::nullopt;
    auto parsed = json_answer(*answer);
    if (!parsed || !is_boolean_member(*parsed, "isAuthenticated")) return std::nullopt;
    if (!(*parsed)["isAuthenticated"].get<bool>()) return CursorProbe{};
    CursorProbe probe{.signed_in = true};
    // The address is looked for in four places, and the first one that is not blank wins: a blank
    // "email" with a filled "user.email" yields the latter. With none the probe is still signed
    // in, just without an address.
    probe.email = nonblank_text(*parsed, "email");
    if (!probe.email) probe.email = nonblank_text(*parsed, "userEmail");
    if (!probe.email) probe.email = nonblank_text(json::member_or_null(*parsed, "user"), "email");
    if (!probe.email) probe.email = nonblank_text(json::member_or_null(*parsed, "account"), "email");
    return probe;
}

SigninState compute_grok(std::string_view program) {
    // A readable account file decides by itself, even when the program is missing. If it has no
    // path, cannot be read or cannot be parsed, the program's presence decides: installed means
    // signed out, absent means unknown. No process is started.
    if (auto file = grok_auth_path())
        if (auto text = utf8_file(*file))
            if (auto accounts = grok_account_emails(*text))
                return accounts->empty() ? SigninState::SignedOut : SigninState::SignedIn;
    return locate_program(program, paths::OpenTool::claude_code) ? SigninState::SignedOut : SigninState::Unknown;
}

}  // namespace

std::string_view signin_state_text(SigninState state) {
    switch (state) {
        case SigninState::SignedOut: return "signed_out";
        case SigninState::SignedIn: return "signed_in";
        case SigninState::Unknown: break;
    }
    return "unknown";
}

// No value for Unknown; the checklists turn that into a JSON null.
std::optional<bool> signin_flag(SigninState state) {
    if (state == SigninState::Unknown) return std::nullopt;
    return state == SigninState::SignedIn;
}

std::optional<std::string> run_tool_probe(std::vector<std::string> argv, EnvList const& extra_env,
                                          ToolSetupLimits const& limits) {
    auto child = platform::spawn(status_command(std::move(argv), extra_env));
    if (!child) return std::nullopt;
    auto watched = platform::watch(*child, status_watch(limits));
    // The exit code is not looked at, so output from a command that exits with an error is still
    // returned and the caller judges its content. Output that is not valid UTF-8 is refused before
    // it reaches the JSON parser.
    if (watched.end != platform::WatchEnd::Exited || !text::is_valid_utf8(watched.out)) return std::nullopt;
    return std::move(watched.out);
}

SigninProbes::SigninProbes(ToolSetupLimits limits, Now now) : m_limits(limits), m_now(std::move(now)) {
    // An empty clock function falls back to the real clock; passing one lets the caller control
    // when answers expire.
    if (!m_now) m_now = [] { return Clock::now(); };
}

// The remembered answer is not tied to `program`: within its lifetime a call with another path
// gets the earlier answer. Call `forget` after changing a path. The same holds for codex, cursor
// and grok below.
SigninState SigninProbes::claude(std::string_view program) {
    return m_claude.get_or(m_now, [&] { return compute_claude(program, m_limits); },
                           [&](SigninState s) { return life_of(s == SigninState::SignedIn); });
}

SigninState SigninProbes::codex(std::string_view program) {
    return m_codex.get_or(m_now, [&] { return compute_codex(program, m_limits); },
                          [&](SigninState s) { return life_of(s == SigninState::SignedIn); });
}

std::optional<CursorProbe> SigninProbes::cursor(std::string_view program) {
    // An unreadable state and a signed-out one get the same lifetime, since both pass false to
    // `life_of`.
    return m_cursor.get_or(m_now, [&] { return compute_cursor(program, m_limits); },
                           [&](std::optional<CursorProbe> const& p) { return life_of(p && p->signed_in); });
}

SigninState SigninProbes::grok(std::string_view program) {
    return m_grok.get_or(m_now, [&] { return compute_grok(program); },
                         [&](SigninState s) { return life_of(s == SigninState::SignedIn); });
}

SigninState SigninProbes::antigravity(bool key_saved, ToolSources const& sources) {
    return m_antigravity.get_or(
        m_now,
        [&] {
            // Without a server download for this computer a key would be of no use, so the key is
            // not looked at and the state is Unknown.
            if (!agy_download_url(sources)) return SigninState::Unknown;
            return gemini_key_source(key_saved) ? SigninState::SignedIn : SigninState::SignedOut;
        },
        [&](SigninState s) { return life_of(s == SigninState::SignedIn); });
}

void SigninProbes::forget() {
    m_codex.forget();
    m_claude.forget();
    m_antigravity.forget();
    m_cursor.forget();
    m_grok.forget();
}

SigninProbes& signin_probes() {
    // Built on the first call and shared from then on, so a `forget` through one caller affects
    // the others too.
    static SigninProbes probes;
    return probes;
}

SigninState claude_signin_state(std::string_view program) { return signin_probes().claude(program); }
SigninState codex_signin_state(std::string_view program) { return signin_probes().codex(program); }
std::optional<CursorProbe> cursor_signin_probe(std::string_view program) { return signin_probes().cursor(program); }

SigninState cursor_signin_state(std::string_view program) {
    auto probe = cursor_signin_probe(program);
    if (!probe) return SigninState::Unknown;
    return probe->signed_in ? SigninState::SignedIn : SigninState::SignedOut;
}

SigninState grok_signin_state(std::string_view program) { return signin_probes().grok(program); }

SigninState antigravity_signin_state(bool key_saved, ToolSources const& sources) {
    return signin_probes().antigravity(key_saved, sources);
}

void forget_tool_probes() {
    // Program locations are dropped along with the sign-in answers, so a tool installed since the
    // last check can be found.
    forget_program_cache();
    signin_probes().forget();
    account_probes().forget();
}

ToolProbe probe_tool_signin(Programs programs, std::string_view brand, bool key_saved, ToolSources const& sources) {
    // This must come before the lookups below, or they could return answers from before the person
    // signed in or installed the tool.
    forget_tool_probes();
    programs = fill_program_defaults(std::move(programs));
    // Trimmed in place, so the lookup for `found` and the sign-in probe get the same program text.
    for (auto* p : {&programs.claude_code, &programs.codex_cli, &programs.cursor_cli, &programs.grok_cli})
        *p = text::trimmed(*p);
    if (brand == "grok")
        return {locate_program(programs.grok_cli, paths::OpenTool::claude_code).has_value(), grok_signin_state(programs.grok_cli)};
    // The two fields are found independently and may disagree: with an "auth.json" but no command
    // this returns {false, SignedIn}.
    if (brand == "codex")
        return {locate_program(programs.codex_cli, paths::OpenTool::codex_cli).has_value(), codex_signin_state(programs.codex_cli)};
    if (brand == "cursor")
        return {locate_program(programs.cursor_cli, paths::OpenTool::claude_code).has_value(),
                cursor_signin_state(programs.cursor_cli)};
    if (brand == "antigravity")
        return {agy_download_url(sources).has_value(), antigravity_signin_state(key_saved, sources)};
    // A brand not matched above is checked as claude, so callers must reject unknown brands
    // beforehand, as `prepare_tool` does.
    return {locate_program(programs.claude_code, paths::OpenTool::claude_code).has_value(),
            claude_signin_state(programs.claude_code)};
}

}  // namespace palvenor::agent
