/*
 * Maps four brand ids to their tools' sign-in commands; other text, such as "antigravity" or
 * "Claude", gives no command.
 */
#include "helper/agent-host/src/setup/login.h"

namespace palvenor::agent {

std::optional<std::string> brand_login_command(std::string_view brand) {
    if (brand == "claude") return "claude auth login";
    if (brand == "codex") return "codex login";
    if (brand == "cursor") return "agent login";
    if (brand == "grok") return "grok login";
    return std::nullopt;
}

}  // namespace palvenor::agent
