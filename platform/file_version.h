#pragma once
// What tells one version of a file from another, for readers that parse a file again only when it
// changed.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace palvenor::platform {

// A file replaced through a rename is another inode; one written in place has another change time
// (or size).
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(FileVersion const&, FileVersion const&) = default;
};

// The file's version; none when it is missing or cannot be looked at.
std::optional<FileVersion> file_version(std::filesystem::path const& path);

}  // namespace palvenor::platform
