/*
 * Writes and reads the desktop entries that tie this program to its links and to login. Claiming
 * the links checks that the program's path can stand in an entry, stores the icons and the entry,
 * and then has xdg-mime make that entry the default. Start at login is one file, written or
 * removed, and its state is read back from the disk on each query. Both entries take their Exec
 * value from exec_line, which applies the quoting of exec_argument word by word.
 */
#include "tray/gtk/desktop_files.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::tray {

namespace fs = std::filesystem;

namespace {

fs::path xdg_folder(char const* variable, char const* fallback) {
    // An empty or relative value counts as unset, since the XDG folders must be absolute.
    if (char const* value = std::getenv(variable); value != nullptr && *value == '/') return value;
    char const* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / fallback;
}

std::string entry_text(std::string_view name, std::string const& exec, std::string_view extra) {
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nTerminal=false\n{}", name, exec,
                       kIconName, extra);
}

std::expected<void, Error> write_entry(fs::path const& file, std::string const& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("could not make {}: {}", file.parent_path().string(), ec.message()));
    return platform::replace_file_naming_target(file, platform::unique_temp_path(file), text);
}

// The value of `key` in the entry's main group, or "" when it has none.
std::string entry_value(std::string const& text, std::string_view key) {
    bool in_main = false;
    std::size_t at = 0;
    // After the last line `at` is size + 1, which ends the loop; a last line without a line break
    // is still read.
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.starts_with('[')) {
            // Any other group header turns this off, so a key of the same name in a later group is
            // not taken for the main one.
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main || !line.starts_with(key)) continue;
        auto rest = line.substr(key.size());
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // Skips longer keys that merely begin with `key`: looking for "Exec", a line "ExecX=1"
        // leaves "X=1" here.
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        return std::string(rest);
    }
    return "";
}

// A desktop entry is UTF-8 text: a program whose path is not cannot be named in one.
std::expected<void, Error> nameable(fs::path const& program) {
    if (text::is_valid_utf8(program.native())) return {};
    return fail(fmt::format("{} cannot be started from a desktop entry: its path is not UTF-8 text",
                            text::decode_utf8_lossy(program.native())));
}

}  // namespace

fs::path applications_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share") / "applications"; }
fs::path autostart_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart"; }
fs::path hicolor_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share") / "icons" / "hicolor"; }

std::string exec_argument(std::string_view word) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty word needs the quotes too, or it would vanish from the line.
    bool const quote = word.empty() || word.find_first_of(kReserved) != std::string_view::npos;
    if (quote) quoted += '"';
    for (char c : word) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted += '"';
    // The file format's own escapes come on top: a backslash is written twice, "%" as "%%", and a line
    // break, which a value cannot hold, as "\n".
    std::string out;
    // This pass must come second, so that it also doubles the backslashes added by the quoting:
    // a$b first becomes "a\$b" and then "a\\$b", both with their quotes.
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// In the shell form, sh takes the word after the script as $0 and the later ones as $@, so the
// arguments appended below reach the program unchanged, and exec puts it in the shell's place.
std::string exec_line(fs::path const& program, std::vector<std::string> const& args) {
    // A program whose path holds "%" is started through the shell: launchers look the program up as
    // written, before "%%" becomes "%", and would find none.
    std::string line = program.string().find('%') == std::string::npos
                           ? exec_argument(program.string())
                           : "/bin/sh -c " + exec_argument("exec \"$0\" \"$@\"") + " " + exec_argument(program.string());
    for (auto const& a : args) {
        line += ' ';
        // Escaping would turn the field code "%u" into "%%u", plain text to a launcher. Any
        // argument that begins with "%" is therefore passed raw.
        line += a.starts_with('%') ? a : exec_argument(a);
    }
    return line;
}

std::expected<void, Error> claim_link_handler(fs::path const& program, std::vector<IconPicture> const& icons) {
    TRY_VOID(nameable(program));
    // The icons and the entry are written before xdg-mime runs, as it is given only the entry's
    // file name. A failure on the way leaves the files already written in place.
    for (auto const& icon : icons) {
        auto const file = hicolor_folder() / fmt::format("{0}x{0}", icon.size) / "apps" / fmt::format("{}.png", kIconName);
        TRY_VOID(write_entry(file, std::string(icon.png)));
    }
    auto const file = applications_folder() / kDesktopFileName;
    TRY_VOID(write_entry(file, entry_text("Palvenor Helper", exec_line(program, {"%u"}),
                                          fmt::format("NoDisplay=true\nMimeType={};\n", kLinkMimeType))));
    auto ran = platform::run({.argv = {"xdg-mime", "default", kDesktopFileName, kLinkMimeType}}, "",
                             std::chrono::seconds(20));
    if (!ran) return fail(ran.error().text);
    if (ran->timed_out) return fail("xdg-mime did not finish within 20 s");
    if (!ran->status.success()) {
        // The program's own error text is preferred to the bare exit code, without its trailing
        // line breaks.
        auto text = ran->err.empty() ? fmt::format("xdg-mime ended with code {}", ran->status.code) : ran->err;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return fail(text);
    }
    return {};
}

std::expected<bool, Error> autostart_on(fs::path const& program) {
    auto const file = autostart_folder() / kDesktopFileName;
    std::error_code ec;
    // A missing file leaves `ec` clear and means off; only a failed look at it is an error.
    if (!fs::exists(file, ec)) {
        if (ec) return fail(fmt::format("could not read {}: {}", file.string(), ec.message()));
        return false;
    }
    auto text = platform::read_file(file);
    if (!text) return fail(text.error().text);
    if (entry_value(*text, "Hidden") == "true") return false;
    if (entry_value(*text, "X-GNOME-Autostart-enabled") == "false") return false;
    // The text is compared whole, so an entry left by a copy of the program in another folder
    // reads as off. The arguments must stay the same as in set_autostart_entry, or an entry just
    // written would read as off.
    return entry_value(*text, "Exec") == exec_line(program, {"--hidden"});
}

std::expected<void, Error> set_autostart_entry(fs::path const& program, bool on) {
    auto const file = autostart_folder() / kDesktopFileName;
    // Only switching on needs a path that can be written; removal works for any program.
    if (on) TRY_VOID(nameable(program));
    if (on) return write_entry(file, entry_text("Palvenor Helper", exec_line(program, {"--hidden"}), ""));
    std::error_code ec;
    // Removing a file that is not there is no error, so switching off twice succeeds.
    fs::remove(file, ec);
    if (ec) return fail(fmt::format("could not remove {}: {}", file.string(), ec.message()));
    return {};
}

}  // namespace palvenor::tray
