// The mount table reader: any mountinfo text (as the kernel's /proc/self/mountinfo) gives shares whose
// server and share are named, and whose JSON form can be written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper/src/actions/mounts.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const text = palvenor::text::decode_utf8_lossy(
        std::string_view(reinterpret_cast<char const*>(data), size));
    auto const lines = palvenor::helper::mount_lines_from_mountinfo(text);
    for (auto const& mount : palvenor::helper::parse_mount_lines(lines)) {
        if (mount.server.empty() || mount.share.empty()) {
            std::fprintf(stderr, "a mount without a server or share from line(s):\n%s\n", lines.c_str());
            std::abort();
        }
        (void)palvenor::json::write_compact(palvenor::helper::mount_json(mount));
    }
    (void)palvenor::helper::parse_mount_lines(text);
    (void)palvenor::helper::parse_remote_name(text);
    return 0;
}
