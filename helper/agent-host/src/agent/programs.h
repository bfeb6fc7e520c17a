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

// Forgets every kept lookup answer, so that the next lookups look afresh.
void forget_program_cache();

// The PATH value every child process of the agent host gets: ours, then the registered runtime folder
// when it is not in it yet.
std::string child_path();

// Registers, process-wide, the folder of the private Node.js runtime's programs; nothing clears it.
void set_runtime_bin_dir(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> runtime_bin_dir();

}  // namespace palvenor::agent
