#pragma once
// File-system helpers every module writes through: reads that tell a missing file apart, atomic
// replacement through a temporary file in the same folder, and private (0600) files.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace palvenor::platform {

// The system's message for an error number followed by " (os error {n})".
std::string os_error_text(int errnum);

enum class Private { No, Yes };

// Whole file as bytes; "could not read {path}: {os error}" on failure.
std::expected<std::string, Error> read_file(std::filesystem::path const& path);
// Like read_file, but a missing file gives std::nullopt.
std::expected<std::optional<std::string>, Error> read_file_or_missing(std::filesystem::path const& path);

// Writes `bytes` to `temp` (in the target's folder), flushes, then renames it over `target`.
// With Private::Yes the file is created 0600 (and an existing one is chmod-ed to 0600).
// Errors: "could not write {temp}: {os error}" or "could not write {target}: {os error}" for the rename.
// After a replacement, temporary files of the target's unique_temp_path pattern whose process has
// ended (saves killed half-way) are removed.
std::expected<void, Error> replace_file(std::filesystem::path const& target, std::filesystem::path const& temp,
                                        std::string_view bytes, Private mode = Private::No);

// Like replace_file, but every failure names `target`: "could not write {target}: {os error}".
std::expected<void, Error> replace_file_naming_target(std::filesystem::path const& target,
                                                      std::filesystem::path const& temp, std::string_view bytes,
                                                      Private mode = Private::No);

// Writes `bytes` to the fixed temporary file `temp` and renames it over `target` while holding an
// exclusive lock on `temp`, so that writers sharing that temporary name never overlap, in this
// process or in others. Waits at most `lock_limit` for the lock. The temporary file is left in
// place when the rename fails. Errors: "could not write {path}: {os error}".
std::expected<void, Error> replace_file_locked(std::filesystem::path const& target, std::filesystem::path const& temp,
                                               std::string_view bytes, std::chrono::milliseconds lock_limit);

// ".{name}.{pid}.{n}.tmp" beside `target`, n from one process-wide counter starting at 0.
std::filesystem::path unique_temp_path(std::filesystem::path const& target);

// Writes a file in place, created 0600 and fchmod-ed to 0600 when it already existed.
std::expected<void, Error> write_private_file(std::filesystem::path const& path, std::string_view bytes);

// create_directories with the message "could not create {path}: {os error}". A parent that another
// process removes while the folders are being made (an empty folder going with its last entry) is
// made again.
std::expected<void, Error> create_dirs(std::filesystem::path const& path);

// Whether `path` names a folder, links followed; false when it cannot be looked at.
bool is_folder(std::filesystem::path const& path);

// Whether two folder paths are the same folder, compared component by component.
bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b);

// A new folder "{prefix}XXXXXX" in the system's temporary folder, made 0700 with a name no other
// process can have chosen. Error: the system's text.
std::expected<std::filesystem::path, Error> make_private_temp_folder(std::string_view prefix);

// Copies the regular file `from` (links followed) to the new file `to`, created 0600 and exclusively
// (an existing file or link there fails), with the source's access and modification times. Error: the
// system's text; a source that is not a regular file fails too.
std::expected<void, Error> copy_file_exclusive(std::filesystem::path const& from, std::filesystem::path const& to);

}  // namespace palvenor::platform
