#pragma once
// The desktop shell of the tray app lives in a module of its own (tray/gtk/, with GTK, WebKit and the
// tray's libraries) that the program carries as bytes and loads only when it starts as the tray app:
// the program's other forms map none of those libraries, and a computer without them still runs them.
// The module exports one function, which makes the shell; what it uses of the program's own code the
// program exports to it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

// What the shell is made from: the process's words (the program first), this program's file (for the
// desktop entries), and where the tray picture goes when there is no runtime folder.
struct DesktopShellArgs {
    std::vector<std::string> argv;
    std::filesystem::path program;
    std::filesystem::path icon_fallback;
};

// The module's one export: a new shell, which the caller owns.
inline constexpr char kDesktopShellSymbol[] = "palvenor_desktop_shell";
using DesktopShellFactory = DesktopShell*(DesktopShellArgs const& args);

// Loads the module made of `module` and makes its shell. Fails with "its desktop part cannot load:
// {why}", `why` being the loader's text (a missing library names it).
std::expected<std::unique_ptr<DesktopShell>, Error> load_desktop_shell(std::span<std::byte const> module,
                                                                       DesktopShellArgs const& args);

}  // namespace palvenor::tray

extern "C" palvenor::tray::DesktopShell* palvenor_desktop_shell(palvenor::tray::DesktopShellArgs const& args);
