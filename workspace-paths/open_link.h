#pragma once
// Open links: "palvenor://open?tool=...&repo=...[&branch=...][&sha=...][&prompt_id=...]", which ask this
// computer to open a repository in a coding tool. Parsing touches nothing and keeps no state.
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "workspace-paths/url.h"

namespace palvenor::paths {

// The coding tool a link names; the first two are terminal agents that need a prompt, the others editors.
enum class OpenTool { codex_cli, claude_code, cursor, vscode, zed };

inline constexpr std::array<OpenTool, 5> kOpenTools = {OpenTool::codex_cli, OpenTool::claude_code, OpenTool::cursor,
                                                       OpenTool::vscode, OpenTool::zed};

// The id text of links and of the started tool's environment ("codex_cli", ...).
std::string_view tool_id(OpenTool tool);
bool is_terminal_agent(OpenTool tool);

struct OpenLink {
    OpenTool tool;
    std::string repo;                      // trimmed, otherwise as given
    std::optional<std::string> branch;
    std::optional<std::string> sha;        // lower case
    std::optional<std::string> prompt_id;
    bool operator==(OpenLink const&) const = default;
};

enum class OpenLinkErrorKind {
    TooLong,
    Invalid,
    WrongScheme,
    WrongTarget,
    MissingParameter,
    EmptyParameter,
    DuplicateParameter,
    UnknownParameter,
    UnknownTool,
    ToolNotAllowed,
    InvalidRepo,
    InvalidBranch,
    InvalidSha,
    InvalidPromptId,
};

struct OpenLinkError {
    OpenLinkErrorKind kind;
    std::string payload;  // the parameter name or value the text shows, empty when it shows none
    std::string text() const;
    bool operator==(OpenLinkError const&) const = default;
};

// Parses a link with every tool allowed.
std::expected<OpenLink, OpenLinkError> parse_open_link(std::string_view link);
// Parses a link, allowing only the given tools.
std::expected<OpenLink, OpenLinkError> parse_open_link_allowing(std::string_view link, std::span<OpenTool const> allowed);

// The length, URL syntax and scheme checks alone.
std::expected<Url, OpenLinkError> parse_open_url(std::string_view link);

// Each takes a decoded parameter value and answers the text to keep.
std::expected<std::string, OpenLinkError> validate_branch(std::string_view value);
std::expected<std::string, OpenLinkError> validate_sha(std::string_view value);
std::expected<std::string, OpenLinkError> validate_prompt_id(std::string_view value);

// Whether the trimmed repo value is an acceptable repository address.
bool is_valid_repo(std::string_view trimmed);

// user@host.name:relative/path
bool is_scp_remote(std::string_view text);

// Whether `text` holds any of  " $ & ' ; < > ` |
bool has_shell_metachar(std::string_view text);

// `text` without "/" at either end, as a repository path is compared and checked.
std::string_view trim_slashes(std::string_view text);

}  // namespace palvenor::paths
