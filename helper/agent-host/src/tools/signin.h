#pragma once
// Where the coding tools keep their sign-in and configuration, as the adapter start reads them.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace palvenor::agent {

// GROK_AUTH_PATH when set and not empty, else ~/.grok/auth.json; none without a home folder.
std::optional<std::filesystem::path> grok_auth_path();
// The parsed ".claude.json" of CLAUDE_CONFIG_DIR when that is set (even empty), else of the home
// folder; none when it is missing, unreadable or not JSON.
std::optional<json::Value> claude_config_path();

// "gemini-api-key" when the Gemini key source is the API key (GEMINI_API_KEY or GOOGLE_API_KEY set
// and not empty, or a key saved), else none.
std::optional<std::string> gemini_auth_method_id(bool key_saved);

}  // namespace palvenor::agent
