#include "helper/agent-host/src/tools/signin.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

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

std::optional<std::string> gemini_auth_method_id(bool key_saved) {
    auto set = [](char const* name) {
        char const* value = std::getenv(name);
        return value && *value;
    };
    if (key_saved || set("GEMINI_API_KEY") || set("GOOGLE_API_KEY")) return std::string("gemini-api-key");
    return std::nullopt;
}

}  // namespace palvenor::agent
