#pragma once
// Finding coding tools' programs and the search path given to the agent host's child processes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palvenor::agent {

// The kind of tool a lookup is for; it only labels the cache entry.
enum class ToolKind { CodexCli, ClaudeCode, Cursor, Vscode, Zed };

// The full path of an executable called `name` (a name holding a "/" is tested as it stands), or
// nothing when none is found. Answers are kept for 5 s. Never fails.
std::optional<std::filesystem::path> locate_program(std::string_view name, ToolKind kind);

// The PATH value every child process of the agent host gets.
std::string child_path();

}  // namespace palvenor::agent
