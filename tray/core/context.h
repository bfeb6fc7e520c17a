#pragma once
// The application context the tray app hands the desktop shell once, at its start: the shell's
// configuration (names, the page's security policy, the facilities' settings), the embedded page files,
// the window icon, the package details and the command access checker's tables. Everything but the
// window icon is constant data of the program; nothing changes it after it is built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "tray/core/access.h"
#include "tray/core/page_files.h"

namespace palvenor::tray {

// The embedded picture the window icon is made from: the mark at the size the desktop's window
// switchers show.
inline constexpr char kWindowIconKey[] = "/icons/128x128.png";
// The sizes of the mark the page table carries as "/icons/<size>x<size>.png" (the tray picture is the
// mark at 512).
inline constexpr int kMarkSizes[] = {16, 24, 32, 48, 64, 128, 256};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;   // width * height * 4 bytes
};

struct ShellConfig {
    std::string product_name;
    std::string identifier;
    std::string version;                  // empty: the program's version is the package's
    std::vector<std::string> windows;     // none: the tray app makes its window "main" itself
    std::string content_security_policy;  // put on every page answer
    json::Value facilities;               // each facility's settings under its name
};

struct PackageDetails {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    ShellConfig config;
    PageFiles page_files;
    std::optional<Picture> window_icon;   // absent when the picture does not decode
    PackageDetails package;
    CommandAccess access;
};

// Builds the context around a page table (the program's own, or a test's).
AppContext app_context(PageTable const& table);
// RGBA pixels of a PNG picture; nothing when it does not decode.
std::optional<Picture> decode_window_icon(std::string_view png);

}  // namespace palvenor::tray
