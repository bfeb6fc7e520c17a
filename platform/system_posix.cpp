/*
 * Names the system and architecture by fixed words and looks up the account's folders. The
 * environment comes first; config_folder() falls back on home_folder(), which falls back on the
 * password database.
 */
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace palvenor::platform {

std::string_view system_key() { return "linux"; }

std::string_view arch_key() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::optional<std::filesystem::path> home_folder() {
    if (char const* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    // A missing entry also returns 0, with `found` null, so both are checked. pw_dir points into
    // `buf`, hence the path is built as a copy before `buf` goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() {
    // An empty or relative value is passed over as if it were unset.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / ".config";
}

}  // namespace palvenor::platform
