#include "helper/agent-host/src/tools/signin.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace palvenor::agent {

std::optional<std::filesystem::path> grok_auth_path() {
    if (char const* p = std::getenv("GROK_AUTH_PATH"); p && *p) return std::filesystem::path(p);
    char const* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".grok" / "auth.json";
}

std::optional<json::Value> claude_config_path() {
    std::filesystem::path file;
    if (char const* dir = std::getenv("CLAUDE_CONFIG_DIR")) file = std::filesystem::path(dir) / ".claude.json";
    else if (char const* home = std::getenv("HOME")) file = std::filesystem::path(home) / ".claude.json";
    else return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::read_strict(text.str());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

namespace {

// Set to valid Unicode text that is not blank; the value itself is never kept.
bool holds_key(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return false;
    std::string_view const text(value);
    return text::is_valid_utf8(text) && !text::trim_white_space(text).empty();
}

}  // namespace

std::optional<std::string> gemini_auth_method_id(bool key_saved) {
    if (holds_key("GEMINI_API_KEY") || holds_key("GOOGLE_API_KEY") || key_saved) return "gemini-api-key";
    return std::nullopt;
}

}  // namespace palvenor::agent
