#pragma once
// Whether the person is signed in to each coding tool on this computer, read from the tool's own
// files and environment and, where the tool offers one, its own status command (bounded in time);
// nothing here signs in or changes anything. Answers are kept a short while, so that an overview
// rebuilt every few seconds does not run a status command each time; `forget_tool_probes` drops them.
// Where the tools keep their sign-in and configuration is agent/tool_places.h.
//
// Everything here blocks (file reads, child processes): callers on the asynchronous runtime run the
// checks on its blocking pool.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/tool_places.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/events.h"
#include "helper/agent-host/src/tools/kept.h"
#include "platform/json.h"

namespace palvenor::agent {

enum class SigninState { SignedOut, SignedIn, Unknown };
// "signed_out", "signed_in", "unknown".
std::string_view signin_state_text(SigninState state);
// false, true, or none when it cannot be told.
std::optional<bool> signin_flag(SigninState state);

// What Cursor's status command answered; the e-mail only when signed in.
struct CursorProbe {
    bool signed_in = false;
    std::optional<std::string> email;
    bool operator==(CursorProbe const&) const = default;
};

// Runs a tool's status command (PATH set to `child_path`, input and standard error closed) and answers
// its standard output once it ended; nothing when it cannot start, outlives the limit (it is killed)
// or its output is not UTF-8. The exit code is not looked at.
std::optional<std::string> run_tool_probe(std::vector<std::string> argv, EnvList const& extra_env,
                                          ToolSetupLimits const& limits);

// One kept answer per check, each behind its own mutex that is never held while a check runs: a
// signed-in answer is kept for 60 s, any other for 3 s (in whole seconds of age). Slots are not keyed
// by program or flag.
class SigninProbes {
public:
    using Now = std::function<Clock::time_point()>;
    explicit SigninProbes(ToolSetupLimits limits = {}, Now now = {});

    SigninState claude(std::string_view program);
    SigninState codex(std::string_view program);
    std::optional<CursorProbe> cursor(std::string_view program);
    SigninState grok(std::string_view program);
    SigninState antigravity(bool key_saved, ToolSources const& sources);
    // Empties every slot, one mutex at a time.
    void forget();

private:
    Clock::duration life_of(bool signed_in) const { return signed_in ? m_limits.signed_in_life : m_limits.other_life; }

    ToolSetupLimits m_limits;
    Now m_now;
    KeptAnswer<SigninState> m_codex, m_claude, m_antigravity, m_grok;
    KeptAnswer<std::optional<CursorProbe>> m_cursor;
};

// The process-wide checks every caller shares.
SigninProbes& signin_probes();

SigninState claude_signin_state(std::string_view program);
SigninState codex_signin_state(std::string_view program);
std::optional<CursorProbe> cursor_signin_probe(std::string_view program);
SigninState cursor_signin_state(std::string_view program);
SigninState grok_signin_state(std::string_view program);
SigninState antigravity_signin_state(bool key_saved, ToolSources const& sources = builtin_tool_sources());

// Empties the program lookup cache, then every kept sign-in answer, then the kept accounts and
// billing kinds.
void forget_tool_probes();

struct ToolProbe {
    bool found = false;  // the program was located; Antigravity: a build is offered for this computer
    SigninState state = SigninState::Unknown;
    bool operator==(ToolProbe const&) const = default;
};
// The fresh check of one brand (compared exactly; any other text is checked as Claude Code): the
// kept answers are forgotten first, the four tool programs get their default names.
ToolProbe probe_tool_signin(Programs programs, std::string_view brand, bool key_saved,
                            ToolSources const& sources = builtin_tool_sources());

}  // namespace palvenor::agent
