// The opener on Linux: `xdg-open` from the search path, started detached (platform/process.h), so
// that nothing here waits for it or ends it.
#include "platform/opener.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/process.h"

namespace palvenor::platform {

namespace {

std::expected<void, Error> open_with_system(std::string const& target) {
    auto program = find_program("xdg-open");
    if (!program) return fail(fmt::format("could not open {}: xdg-open was not found", target));
    auto started = spawn_detached(DetachedOptions{.argv = {program->string(), target}});
    if (!started && started.error().os_error != 0)
        return fail(fmt::format("could not open {}: {}", target, std::strerror(started.error().os_error)));
    if (!started) return fail(fmt::format("could not open {}: the opener could not be started", target));
    return {};
}

}  // namespace

std::expected<void, Error> open_url(std::string_view url) { return open_with_system(std::string(url)); }

std::expected<void, Error> open_path(std::filesystem::path const& path) { return open_with_system(path.string()); }

}  // namespace palvenor::platform
