/*
 * Resolves where the coding tools keep their files by reading the environment first and a folder
 * under HOME second, then parses what lies there. The path functions only build a path and do not
 * check that it exists. The readers turn a failure such as no home, a missing file or bad JSON
 * into an empty optional, so a caller cannot tell these apart. The Gemini functions stack up: the
 * auth method asks for the key source, which may ask for the settings folder and read its file. No
 * result is cached.
 */
#include "helper/agent-host/src/agent/tool_places.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> profile_folder() {
    char const* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home);
}

// Set to valid Unicode text that is not blank; the value itself is never kept.
bool holds_key(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return false;
    std::string_view const text(value);
    // The UTF-8 test comes first, so the trim only sees valid text.
    return text::is_valid_utf8(text) && !text::trim_white_space(text).empty();
}

}  // namespace

std::optional<std::string> utf8_file(fs::path const& file) {
    auto text = platform::read_file(file);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<json::Value> json_answer(std::string_view text) {
    auto parsed = json::read_strict(text::trim_white_space(text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> nonblank_text(json::Value const& object, std::string_view key) {
    // Any JSON value may be passed in: one that is not an object takes the null pointer path and
    // gives nothing.
    auto const* v = object.is_object() ? json::member(object, key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    auto t = text::trimmed(v->get_ref<std::string const&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<fs::path> grok_auth_path() {
    // An empty GROK_AUTH_PATH falls through to the home folder, unlike the other variables here,
    // where being set is enough.
    if (char const* p = std::getenv("GROK_AUTH_PATH"); p && *p) return fs::path(p);
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return *home / ".grok" / "auth.json";
}

std::optional<json::Value> claude_config_path() {
    fs::path file;
    if (char const* dir = std::getenv("CLAUDE_CONFIG_DIR")) file = fs::path(dir) / ".claude.json";
    else if (auto home = profile_folder()) file = *home / ".claude.json";
    else return std::nullopt;
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    auto parsed = json::read_strict(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<fs::path> codex_home() {
    if (char const* dir = std::getenv("CODEX_HOME")) return fs::path(dir);
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return *home / ".codex";
}

std::optional<fs::path> antigravity_settings_dir() {
    if (char const* dir = std::getenv("GEMINI_HOME")) return fs::path(dir) / "antigravity-acp";
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return *home / ".gemini" / "antigravity-acp";
}

std::optional<std::string> gemini_key_source(bool key_saved) {
    // A key wins over the settings file, which is then not read at all.
    if (holds_key("GEMINI_API_KEY") || holds_key("GOOGLE_API_KEY") || key_saved) return "api-key";
    if (auto dir = antigravity_settings_dir())
        if (auto text = utf8_file(*dir / "settings.json"))
            if (auto parsed = json_answer(*text); parsed && nonblank_text(json::member_or_null(*parsed, "auth"), "type"))
                return "settings";
    return std::nullopt;
}

std::optional<std::string> gemini_auth_method_id(bool key_saved) {
    // An empty optional never equals the text, so both "settings" and no source at all give no
    // method.
    if (gemini_key_source(key_saved) == "api-key") return "gemini-api-key";
    return std::nullopt;
}

std::optional<std::vector<std::optional<std::string>>> grok_account_emails(std::string_view text) {
    auto parsed = json_answer(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<std::optional<std::string>> accounts;
    for (auto const& [name, value] : parsed->items()) {
        (void)name;
        // {"a": {"email": " x "}, "b": {}, "c": 1} gives two entries, "x" and none; "c" adds
        // nothing.
        if (value.is_object()) accounts.push_back(nonblank_text(value, "email"));
    }
    return accounts;
}

}  // namespace palvenor::agent
