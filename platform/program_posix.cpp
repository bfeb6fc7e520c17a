/*
 * Resolves the /proc/self/exe link to a real path; the optional form calls the expected one and
 * drops its error text.
 */
#include "platform/program.h"

#include <system_error>
#include <utility>

#include "platform/files.h"

namespace palvenor::platform {

std::optional<std::filesystem::path> program_path() {
    auto found = find_program_path();
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::expected<std::filesystem::path, Error> find_program_path() {
    std::error_code ec;
    // Passing ec makes a failed lookup set it and return an empty path instead of throwing, so ec
    // is checked first.
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec.value()));
    return path;
}

}  // namespace palvenor::platform
