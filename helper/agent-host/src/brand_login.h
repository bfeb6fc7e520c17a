#pragma once
// The commands that sign a brand's coding tool in on this computer, or show whether it is signed in,
// and the brands' display names.
#include <optional>
#include <string>
#include <string_view>

namespace palvenor::agent {

// "claude auth login", "codex login", "agent login" (cursor), "grok login"; nothing for other brands.
std::optional<std::string> brand_login_command(std::string_view brand);

// "claude auth status", "codex login status", "agent status" (cursor), "grok models"; nothing for
// other brands.
std::optional<std::string> brand_status_command(std::string_view brand);

// "Claude Code", "Codex", "Cursor", "Grok Build", "Antigravity" by exact brand id; nothing for others.
std::optional<std::string> brand_display_name(std::string_view brand);

}  // namespace palvenor::agent
