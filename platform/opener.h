#pragma once
// Opening an address or a file with the desktop's default program (`xdg-open` on Linux). The opener
// runs detached: it may outlive the call (a browser it starts is not ours to stop).
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace palvenor::platform {

// Hands `url` to the system's opener. Error: "could not open {url}: {reason}".
std::expected<void, Error> open_url(std::string_view url);
// The same for a local file or folder.
std::expected<void, Error> open_path(std::filesystem::path const& path);

}  // namespace palvenor::platform
