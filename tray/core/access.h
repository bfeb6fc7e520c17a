#pragma once
// The command access table the page's calls are checked against: the capability resolved against the
// manifests, and the check of one call (denies first, then a grant whose origin and window or webview
// label match). Built once with the application context; read-only afterwards.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tray/core/permissions.h"

namespace palvenor::tray {

// A glob matched against a whole text, byte for byte: "*" stands for any run of bytes, "?" for one.
// Compiled when the table is built, never per call.
class LabelPattern {
public:
    explicit LabelPattern(std::string pattern);
    bool matches(std::string_view text) const;
    std::string const& text() const { return m_pattern; }

private:
    std::string m_pattern;
    bool m_literal;
};

struct CommandGrant {
    std::optional<LabelPattern> remote;   // none: the app's own local pages; else the addresses admitted
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct CommandAccessTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;   // a matching deny refuses whatever is allowed
    bool app_commands_checked = true;
};

// The checker's two inputs, kept for the life of the process.
struct CommandAccess {
    ManifestTable manifests;
    CommandAccessTable table;
};

// One call as the shell sees it.
struct AccessCall {
    std::string_view command;
    std::string_view window;
    std::string_view webview;
    std::optional<std::string_view> remote;   // none: the app's own local page; else the page's address
};

// Every command the capability's permissions reach, with one grant each (its windows, local origin,
// no scope); group names stand for their members.
CommandAccessTable resolve_capability(PageCapability const& capability, ManifestTable const& manifests);
// The manifests and the page capability resolved against them.
CommandAccess command_access();

// The grants that let the call through, or "Command {name} not allowed by ACL".
std::expected<std::vector<CommandGrant const*>, Error> check_command(CommandAccessTable const& table,
                                                                     AccessCall const& call);

}  // namespace palvenor::tray
