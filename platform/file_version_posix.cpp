/*
 * Builds a file's version from a single stat call, which follows links, so a link has the version
 * of the file it leads to.
 */
#include "platform/file_version.h"

#include <sys/stat.h>

namespace palvenor::platform {

std::optional<FileVersion> file_version(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // 2 s and 5 ns become 2'000'000'005.
    return FileVersion{.device = static_cast<std::uint64_t>(st.st_dev),
                       .inode = static_cast<std::uint64_t>(st.st_ino),
                       .size = static_cast<std::int64_t>(st.st_size),
                       .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace palvenor::platform
