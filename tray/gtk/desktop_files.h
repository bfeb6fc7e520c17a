#pragma once
// The desktop entries of the tray app: the one that makes this program the handler of
// "palvenor-helper" links (claimed with `xdg-mime default`), and the one that starts it at login with
// "--hidden". No GTK here: plain files and one program.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace palvenor::tray {

inline constexpr char kDesktopFileName[] = "com.palvenor.helper-app.desktop";
inline constexpr char kLinkMimeType[] = "x-scheme-handler/palvenor-helper";
// The name of the entries' icon in the icon theme.
inline constexpr char kIconName[] = "com.palvenor.helper-app";

// One size of the mark as a PNG picture, `size` pixels square.
struct IconPicture {
    int size = 0;
    std::string_view png;
};

// $XDG_DATA_HOME/applications, and $XDG_CONFIG_HOME/autostart (each else under $HOME).
std::filesystem::path applications_folder();
// $XDG_DATA_HOME/icons/hicolor (else under $HOME), the icon theme every desktop falls back to.
std::filesystem::path hicolor_folder();
std::filesystem::path autostart_folder();

// One argument of an Exec line, quoted by the desktop-entry rules when it needs it, with the string
// escapes of the file format applied ("%" doubled).
std::string exec_argument(std::string_view word);
// The Exec value of a program and its arguments (field codes such as "%u" are passed as they stand).
// A program whose path holds "%" is started through "/bin/sh -c 'exec \"$0\" \"$@\"'", as launchers
// look for the program before they turn "%%" into "%".
std::string exec_line(std::filesystem::path const& program, std::vector<std::string> const& args);

// Writes the link handler's entry for `program` (through a rename) with its icon, each size of `icons`
// in the hicolor theme as "<size>x<size>/apps/com.palvenor.helper-app.png", and claims the link type
// for it. A program whose path is not UTF-8 text, which no desktop entry can hold, is refused: "{path}
// cannot be started from a desktop entry: its path is not UTF-8 text".
std::expected<void, Error> claim_link_handler(std::filesystem::path const& program,
                                              std::vector<IconPicture> const& icons = {});

// Start at login for `program`: on while its entry names this program and is neither hidden nor
// switched off; written through a rename, removed for off. Errors: the file system's text, and the
// refusal of a path that is not UTF-8 text as for the link handler.
std::expected<bool, Error> autostart_on(std::filesystem::path const& program);
std::expected<void, Error> set_autostart_entry(std::filesystem::path const& program, bool on);

}  // namespace palvenor::tray
