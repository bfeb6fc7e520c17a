/*
 * Maps a brand id to fixed text by exact, case-sensitive comparison, so " Claude" or "CLAUDE"
 * finds nothing and callers must handle an empty result.
 */
#include "helper/agent-host/src/brand_login.h"

namespace palvenor::agent {

std::optional<std::string> brand_login_command(std::string_view brand) {
    if (brand == "claude") return "claude auth login";
    if (brand == "codex") return "codex login";
    if (brand == "cursor") return "agent login";
    if (brand == "grok") return "grok login";
    return std::nullopt;
}

std::optional<std::string> brand_status_command(std::string_view brand) {
    if (brand == "claude") return "claude auth status";
    if (brand == "codex") return "codex login status";
    if (brand == "cursor") return "agent status";
    if (brand == "grok") return "grok models";
    return std::nullopt;
}

std::optional<std::string> brand_display_name(std::string_view brand) {
    if (brand == "claude") return "Claude Code";
    if (brand == "codex") return "Codex";
    if (brand == "cursor") return "Cursor";
    if (brand == "grok") return "Grok Build";
    // This brand has a display name but no entry in the two command lookups, so a name found here
    // does not promise a login command.
    if (brand == "antigravity") return "Antigravity";
    return std::nullopt;
}

}  // namespace palvenor::agent
