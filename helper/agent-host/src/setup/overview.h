#pragma once
// The overview of this computer's coding tools that presence publishing reads every tick: the agent
// status (the live sessions with their brand, models and modes) with the task limit inside
// "capacity", then per tool whether it can run here ("brands"), the Antigravity server ("installers"),
// its own program ("clis"), its sign-in ("vendor_auth"), the linked tools, the signed-in accounts,
// what it still needs ("requirements") and the "away" flags.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/tools/signin.h"
#include "platform/json.h"

namespace palvenor::agent {

enum class Fresh { No, Yes };

// What the sign-in job is given: the four tool programs (with their default names) and whether a
// Gemini key is saved for the workspace.
struct SigninInputs {
    std::string claude_code, codex_cli, cursor_cli, grok_cli;
    bool key_saved = false;
    ToolSources sources;
};
// Its answer, in the brand order claude, codex, antigravity, cursor, grok.
struct SigninAnswers {
    std::array<SigninState, 5> states{SigninState::Unknown, SigninState::Unknown, SigninState::Unknown,
                                      SigninState::Unknown, SigninState::Unknown};
    std::array<std::optional<std::string>, 5> accounts;
};
using SigninJob = std::function<SigninAnswers(SigninInputs const&)>;

// The tools' sign-in checks and their accounts (blocking).
SigninAnswers probe_signins(SigninInputs const& inputs);

// Never waits for the adapter table's lock (the last status is used while it is taken); cannot fail.
// Fresh::Yes forgets the kept program lookups and sign-in answers first. The sign-in checks run as one
// job on a blocking pool (`job`, else `probe_signins`); a job that fails leaves every sign-in unknown
// and every account unknown.
Task<json::Value> tool_overview(std::shared_ptr<HelperServices> context, AgentState& agent, Fresh fresh = Fresh::No,
                                SigninJob job = {});

}  // namespace palvenor::agent
