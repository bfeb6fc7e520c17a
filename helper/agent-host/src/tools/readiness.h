#pragma once
// What each coding tool still needs before agents can run with it here, as short checklists the
// workspace shows: rows of {"key", "ok", "code"[, "size_mb"]}. The rows only report; the one look at
// the disk is whether the tool's skill file exists.
#include <cstdint>
#include <string_view>

#include "helper/agent-host/src/tools/signin.h"
#include "platform/json.h"

namespace palvenor::agent {

// Rows "cli", "auth".
json::Value cli_checklist(bool cli_found, SigninState auth);
// Rows "cli", "auth", "runtime", "skill". The runtime row: "installed" when the adapter is ready,
// else "will_download" with the download in whole MiB when it can be fetched, else "node_missing".
json::Value readiness_checklist(bool cli_found, SigninState auth, bool adapter_ready, bool can_download,
                                std::uint64_t download_bytes, bool skill_present);
// Rows "server", "key". A server that is not installed but can be fetched shows 300 MiB.
json::Value server_checklist(bool can_download, bool installed, SigninState key);

// Whether the brand's skill file (or anything at its place) exists under the home folder:
// claude: ".claude/skills/palvenor/SKILL.md", then ".agents/skills/palvenor/SKILL.md"; codex: the
// shared ".agents" one, then ".codex/skills/palvenor/SKILL.md"; any other brand: false.
bool skill_installed(std::string_view brand);

}  // namespace palvenor::agent
