#pragma once
// Words that name this system on the wire, and its known folders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace palvenor::platform {

// "linux" on this build ("windows" on Windows): the `os` sent to the workspace and the key of the
// workspace's root items.
std::string_view system_key();
// The build's architecture ("x86_64", "aarch64", ...).
std::string_view arch_key();

// The account's settings folder: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config;
// none when neither is known.
std::optional<std::filesystem::path> config_folder();
// The account's home folder: $HOME, else the account database's entry; none when neither is known.
std::optional<std::filesystem::path> home_folder();

}  // namespace palvenor::platform
