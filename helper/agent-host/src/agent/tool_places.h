#pragma once
// Where the coding tools keep their sign-in and configuration on this computer, as the adapter start
// and the sign-in checks read them, and the readings of the tools' files and answers they share.
// Lookups only: nothing here signs in or changes anything.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// GROK_AUTH_PATH when set and not empty, else ~/.grok/auth.json; none without a home folder.
std::optional<std::filesystem::path> grok_auth_path();
// The parsed ".claude.json" of CLAUDE_CONFIG_DIR when that is set (even empty), else of the home
// folder; none when it is missing, unreadable or not JSON.
std::optional<json::Value> claude_config_path();
// CODEX_HOME when set (even empty), else ~/.codex.
std::optional<std::filesystem::path> codex_home();
// "antigravity-acp" in GEMINI_HOME when set, else in ~/.gemini.
std::optional<std::filesystem::path> antigravity_settings_dir();

// Where the Gemini key comes from: "api-key" (GEMINI_API_KEY or GOOGLE_API_KEY set to a text that is
// not blank, or a key saved for the workspace), else "settings" (the Antigravity settings name an
// "auth"."type"), else nothing. The keys themselves are never kept.
std::optional<std::string> gemini_key_source(bool key_saved);
// The Antigravity adapter's authenticate method: "gemini-api-key" when the key is an API key.
std::optional<std::string> gemini_auth_method_id(bool key_saved);

// The Grok sign-in file's accounts, one entry per member whose value is an object (its trimmed
// "email", or none); nothing when the text is not a JSON object.
std::optional<std::vector<std::optional<std::string>>> grok_account_emails(std::string_view text);

// A file's whole text when it reads as UTF-8.
std::optional<std::string> utf8_file(std::filesystem::path const& file);
// The trimmed answer as a JSON object member table; none when it is not JSON.
std::optional<json::Value> json_answer(std::string_view text);
// The member when it is a text that is not blank, trimmed.
std::optional<std::string> nonblank_text(json::Value const& object, std::string_view key);

}  // namespace palvenor::agent
