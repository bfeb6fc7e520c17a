/*
 * Checks an open link step by step and yields either an OpenLink or the first error met.
 * parse_open_url tests length, syntax and scheme; parse_open_link_allowing then tests the target,
 * collects the query parameters and settles the tool before it looks at repo, branch, sha and
 * prompt_id. The validators accept listed characters rather than trying to repair a value, and
 * apart from trimming and lower-casing the sha they return the text as given. Nothing is looked up
 * on disk or in git.
 */
#include "workspace-paths/open_link.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "workspace-paths/unicode.h"

namespace palvenor::paths {

namespace {

// These limits count bytes, not characters, since they are compared with size().
constexpr std::size_t kMaxLinkBytes = 8192;
constexpr std::size_t kMaxRepoBytes = 2048;
constexpr std::size_t kMaxBranchBytes = 200;

// A parameter must be listed here before parse_open_link_allowing can read it; other names end the
// parse as UnknownParameter.
constexpr std::array<std::string_view, 5> kParameters = {"tool", "repo", "branch", "sha", "prompt_id"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for empty text, so callers that need at least one character test for that themselves. Bytes
// outside ASCII never pass as letters or digits.
bool all_of(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

std::unexpected<OpenLinkError> link_error(OpenLinkErrorKind kind, std::string payload = {}) {
    return std::unexpected(OpenLinkError{kind, std::move(payload)});
}

// An http(s) or ssh repository address with a host, a path, and neither query nor fragment.
bool is_valid_url_repo(std::string_view text, bool ssh) {
    auto url = parse_url(text);
    if (!url) return false;
    if (ssh) {
        if (url->scheme() != "ssh") return false;
    } else {
        if (url->scheme() != "http" && url->scheme() != "https") return false;
        // A user name is refused for http and https but allowed for ssh, where it is a usual part
        // of the address. A password is refused for both.
        if (!url->username().empty()) return false;
    }
    if (!url->has_host() || url->hostname().empty()) return false;
    if (!url->password().empty()) return false;
    // A path of slashes alone names no repository, so it is trimmed before the test.
    if (trim_slashes(url->pathname()).empty()) return false;
    return !url->query() && !url->fragment();
}

}  // namespace

// "/team/app/" becomes "team/app" and "//" becomes empty. The result is a view into the caller's
// text and must not outlive it.
std::string_view trim_slashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// These ids are matched exactly against the link's tool parameter and passed on as PALVENOR_TOOL
// by launch_open_link, so changing one changes which links are accepted.
std::string_view tool_id(OpenTool tool) {
    switch (tool) {
        case OpenTool::codex_cli: return "codex_cli";
        case OpenTool::claude_code: return "claude_code";
        case OpenTool::cursor: return "cursor";
        case OpenTool::vscode: return "vscode";
        case OpenTool::zed: return "zed";
    }
    return "";
}

bool is_terminal_agent(OpenTool tool) { return tool == OpenTool::codex_cli || tool == OpenTool::claude_code; }

std::string OpenLinkError::text() const {
    // Only the parameter and tool kinds show the payload; the messages for a bad repo, branch, sha
    // or prompt_id leave the value out.
    switch (kind) {
        case OpenLinkErrorKind::TooLong: return "open URL is too long";
        case OpenLinkErrorKind::Invalid: return "open URL is invalid";
        case OpenLinkErrorKind::WrongScheme: return "open URL must use the palvenor scheme";
        case OpenLinkErrorKind::WrongTarget: return "URL must target palvenor://open or palvenor://capture";
        case OpenLinkErrorKind::MissingParameter: return fmt::format("missing required parameter: {}", payload);
        case OpenLinkErrorKind::EmptyParameter: return fmt::format("empty parameter: {}", payload);
        case OpenLinkErrorKind::DuplicateParameter: return fmt::format("duplicate parameter: {}", payload);
        case OpenLinkErrorKind::UnknownParameter: return fmt::format("unknown parameter: {}", payload);
        case OpenLinkErrorKind::UnknownTool: return fmt::format("tool is not recognized: {}", payload);
        case OpenLinkErrorKind::ToolNotAllowed: return fmt::format("tool is not allowlisted: {}", payload);
        case OpenLinkErrorKind::InvalidRepo: return "repo parameter is invalid";
        case OpenLinkErrorKind::InvalidBranch: return "branch parameter is invalid";
        case OpenLinkErrorKind::InvalidSha: return "sha parameter is invalid";
        case OpenLinkErrorKind::InvalidPromptId: return "prompt_id parameter is invalid";
    }
    return "";
}

bool has_shell_metachar(std::string_view text) { return text.find_first_of("\"$&';<>`|") != std::string_view::npos; }

bool is_scp_remote(std::string_view text) {
    std::size_t const at = text.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view const user = text.substr(0, at);
    std::string_view const rest = text.substr(at + 1);
    std::size_t const colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view const host = rest.substr(0, colon);
    std::string_view const path = rest.substr(colon + 1);
    if (!all_of(user, "._-")) return false;
    // The host needs a dot, so a bare machine name or an ssh alias is refused.
    if (host.empty() || !all_of(host, ".-") || host.find('.') == std::string_view::npos) return false;
    if (path.starts_with('/')) return false;
    std::size_t i = 0;
    // The loop runs once more when i equals the size, so that a trailing slash yields an empty
    // segment: "team/" gives "team", then "" at i = 5, and is refused. An empty path fails the
    // same way.
    while (i <= path.size()) {
        std::size_t const end = std::min(path.find('/', i), path.size());
        std::string_view const segment = path.substr(i, end - i);
        if (segment.empty() || segment == "." || segment == ".." || !all_of(segment, "._~-")) return false;
        i = end + 1;
    }
    return true;
}

bool is_valid_repo(std::string_view trimmed) {
    if (trimmed.empty() || trimmed.size() > kMaxRepoBytes) return false;
    if (has_control_char(trimmed) || has_shell_metachar(trimmed) || has_white_space(trimmed)) return false;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return is_valid_url_repo(trimmed, false);
    if (trimmed.starts_with("ssh://")) return is_valid_url_repo(trimmed, true);
    return is_scp_remote(trimmed);
}

std::expected<std::string, OpenLinkError> validate_branch(std::string_view value) {
    // Trimming comes first, so white space at the ends is dropped while white space inside the
    // name is an error.
    std::string_view const b = trim_white_space(value);
    auto const bad = [] { return link_error(OpenLinkErrorKind::InvalidBranch); };
    if (b.empty() || b.size() > kMaxBranchBytes) return bad();
    if (has_control_char(b)) return bad();
    // A leading "-" could be read by git as an option.
    if (b.starts_with('-') || b.starts_with('/') || b.ends_with('/')) return bad();
    if (b.find("..") != std::string_view::npos || b.find("//") != std::string_view::npos ||
        b.find("@{") != std::string_view::npos)
        return bad();
    if (b.find('\\') != std::string_view::npos || has_white_space(b)) return bad();
    // Stricter than git itself: a name with characters outside ASCII letters, digits and "._/-" is
    // refused.
    if (!all_of(b, "._/-")) return bad();
    std::size_t i = 0;
    while (i <= b.size()) {
        std::size_t const end = std::min(b.find('/', i), b.size());
        std::string_view const component = b.substr(i, end - i);
        // Checked for each component, not just the whole name: "fix/.tmp" and "a.lock/b" both fail
        // here although their first and last characters are acceptable.
        if (component.empty() || component.starts_with('.') || component.ends_with(".lock")) return bad();
        i = end + 1;
    }
    return std::string(b);
}

std::expected<std::string, OpenLinkError> validate_sha(std::string_view value) {
    std::string_view const s = trim_white_space(value);
    // From 7 to 64 hex digits, so abbreviated hashes pass and so does a full SHA-256 one.
    // "ABCDEF1" is returned as "abcdef1".
    if (s.size() < 7 || s.size() > 64) return link_error(OpenLinkErrorKind::InvalidSha);
    std::string out;
    for (char const c : s) {
        // The cast matters: isxdigit and tolower are undefined for negative values other than EOF,
        // which a plain char may hold.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return link_error(OpenLinkErrorKind::InvalidSha);
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::expected<std::string, OpenLinkError> validate_prompt_id(std::string_view value) {
    std::string_view const p = trim_white_space(value);
    if (p.empty() || p.size() > 80 || !all_of(p, "_-")) return link_error(OpenLinkErrorKind::InvalidPromptId);
    return std::string(p);
}

std::expected<Url, OpenLinkError> parse_open_url(std::string_view link) {
    // Measured before parsing, so an overlong link costs no parsing work. The host is left to the
    // caller to check.
    if (link.size() > kMaxLinkBytes) return link_error(OpenLinkErrorKind::TooLong);
    auto url = parse_url(link);
    if (!url) return link_error(OpenLinkErrorKind::Invalid);
    if (url->scheme() != "palvenor") return link_error(OpenLinkErrorKind::WrongScheme);
    return std::move(*url);
}

std::expected<OpenLink, OpenLinkError> parse_open_link(std::string_view link) {
    return parse_open_link_allowing(link, kOpenTools);
}

std::expected<OpenLink, OpenLinkError> parse_open_link_allowing(std::string_view link, std::span<OpenTool const> allowed) {
    auto const url = TRY(parse_open_url(link));
    std::string const path = url.pathname();
    if (!url.has_host() || url.hostname() != "open" || (!path.empty() && path != "/"))
        return link_error(OpenLinkErrorKind::WrongTarget);

    std::map<std::string, std::string, std::less<>> params;
    for (auto& [name, value] : parse_form_urlencoded(url.query().value_or(""))) {
        if (std::find(kParameters.begin(), kParameters.end(), name) == kParameters.end())
            return link_error(OpenLinkErrorKind::UnknownParameter, name);
        // The order of the tests decides the error: "tool=zed&tool=" is reported as empty,
        // "tool=zed&tool=cursor" as a duplicate. No value silently wins over another.
        if (value.empty()) return link_error(OpenLinkErrorKind::EmptyParameter, name);
        if (params.contains(name)) return link_error(OpenLinkErrorKind::DuplicateParameter, name);
        params.emplace(name, std::move(value));
    }
    // Returns a pointer into params, or null when the link lacks the parameter; params must stay
    // unchanged while it is used.
    auto const param = [&](std::string_view name) -> std::string const* {
        auto const found = params.find(name);
        return found == params.end() ? nullptr : &found->second;
    };

    auto const* tool_text = param("tool");
    if (!tool_text) return link_error(OpenLinkErrorKind::MissingParameter, "tool");
    // Looked up among all known tools before the allowed ones, so that a known but disallowed tool
    // gives ToolNotAllowed rather than UnknownTool.
    auto const tool = std::find_if(kOpenTools.begin(), kOpenTools.end(),
                                   [&](OpenTool t) { return tool_id(t) == *tool_text; });
    if (tool == kOpenTools.end()) return link_error(OpenLinkErrorKind::UnknownTool, *tool_text);
    if (std::find(allowed.begin(), allowed.end(), *tool) == allowed.end())
        return link_error(OpenLinkErrorKind::ToolNotAllowed, *tool_text);

    OpenLink out{.tool = *tool};
    auto const* repo = param("repo");
    if (!repo) return link_error(OpenLinkErrorKind::MissingParameter, "repo");
    std::string_view const trimmed_repo = trim_white_space(*repo);
    if (!is_valid_repo(trimmed_repo)) return link_error(OpenLinkErrorKind::InvalidRepo);
    out.repo = std::string(trimmed_repo);
    // Optional parameters may be absent, but one that is present must be valid: a branch of only
    // spaces is an error, not a missing branch.
    if (auto const* branch = param("branch")) out.branch = TRY(validate_branch(*branch));
    if (auto const* sha = param("sha")) out.sha = TRY(validate_sha(*sha));
    if (auto const* prompt_id = param("prompt_id")) out.prompt_id = TRY(validate_prompt_id(*prompt_id));
    return out;
}

}  // namespace palvenor::paths
