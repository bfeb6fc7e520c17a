#include "platform/program.h"

#include <system_error>

namespace palvenor::platform {

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace palvenor::platform
