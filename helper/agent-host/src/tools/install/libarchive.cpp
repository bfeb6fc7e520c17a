/*
 * Loads libarchive at run time and puts functions of the library's own names in front of it, so
 * archive.cpp can be written as if it were linked normally. The first use of the call table opens
 * the library and looks up each function; the result, good or bad, then serves the whole process.
 * load_libarchive reports that result, and it has to succeed before a forwarder is called, because
 * the forwarders go through the table's pointers without testing them. A further libarchive
 * function needs a pointer in the table, a bind line and a forwarder.
 */
#include "helper/agent-host/src/tools/install/libarchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "platform/module.h"

namespace palvenor::agent {

namespace {

// The soname carries the ABI number, so the loader takes a library of that ABI or none. The
// headers this file is compiled against have to describe the same ABI, since the pointer types
// come from them.
constexpr char kArchiveLibrary[] = "libarchive.so.13";

// The library's functions that archive.cpp calls, bound when it is loaded.
struct ArchiveCalls {
    // Taking each type from the header's declaration keeps the pointer's signature in step with
    // it; decltype does not evaluate its operand, so nothing is called here.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_xz) support_filter_xz = nullptr;
    decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
    decltype(&::archive_read_support_format_zip_seekable) support_format_zip_seekable = nullptr;
    decltype(&::archive_read_open_fd) open_fd = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data_block) data_block = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_format) format = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    // One text stands for the whole table: a single missing function makes the load count as
    // failed, even though the other pointers are set.
    std::string failure;  // why the library could not be loaded; empty when it was
};

ArchiveCalls load_archive_calls() {
    ArchiveCalls c;
    auto library = platform::load_library(kArchiveLibrary);
    if (!library) {
        c.failure = fmt::format("cannot load libarchive: {}", library.error().text);
        // Returns before any lookup, so every pointer is still null and only the failure text is
        // set.
        return c;
    }
    // The library stays loaded for the process's life.
    auto bind = [&](auto& slot, char const* name) {
        // A function that is not found leaves its slot null and the lookups go on. Only the first
        // failure's text is kept, so if two names are missing, the error names the earlier one in
        // the list below.
        auto address = platform::module_symbol(*library, name);
        if (address)
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*address);
        else if (c.failure.empty())
            c.failure = fmt::format("cannot load libarchive: {}", address.error().text);
    };
    // The cast in bind takes its type from the slot alone, so the compiler cannot notice a slot
    // paired with another function's name. Each pair has to be checked by eye.
    bind(c.read_new, "archive_read_new");
    bind(c.read_free, "archive_read_free");
    bind(c.support_filter_xz, "archive_read_support_filter_xz");
    bind(c.support_format_tar, "archive_read_support_format_tar");
    bind(c.support_format_zip_seekable, "archive_read_support_format_zip_seekable");
    bind(c.open_fd, "archive_read_open_fd");
    bind(c.next_header, "archive_read_next_header");
    bind(c.data_block, "archive_read_data_block");
    bind(c.error_string, "archive_error_string");
    bind(c.format, "archive_format");
    bind(c.entry_pathname, "archive_entry_pathname");
    bind(c.entry_filetype, "archive_entry_filetype");
    bind(c.entry_perm, "archive_entry_perm");
    bind(c.entry_size, "archive_entry_size");
    bind(c.entry_size_is_set, "archive_entry_size_is_set");
    bind(c.entry_symlink, "archive_entry_symlink");
    bind(c.entry_hardlink, "archive_entry_hardlink");
    return c;
}

ArchiveCalls const& archive_calls() {
    // Initialisation of a local static runs once even when several threads arrive together; the
    // others wait for it. A failed load is kept as well, so it is not tried again until the
    // process restarts.
    static ArchiveCalls const c = load_archive_calls();
    return c;
}

}  // namespace

std::expected<void, Error> load_libarchive() {
    if (auto const& c = archive_calls(); !c.failure.empty()) return fail(c.failure);
    return {};
}

}  // namespace palvenor::agent

// libarchive's functions as archive.cpp calls them, each forwarding to the loaded library. They are
// called only after load_libarchive succeeded.
using palvenor::agent::archive_calls;

extern "C" {

// C linkage and the header's exact signatures let the linker resolve archive.cpp's calls to these
// definitions.
struct archive* archive_read_new(void) { return archive_calls().read_new(); }
int archive_read_free(struct archive* a) { return archive_calls().read_free(a); }
int archive_read_support_filter_xz(struct archive* a) { return archive_calls().support_filter_xz(a); }
int archive_read_support_format_tar(struct archive* a) { return archive_calls().support_format_tar(a); }
int archive_read_support_format_zip_seekable(struct archive* a) { return archive_calls().support_format_zip_seekable(a); }
int archive_read_open_fd(struct archive* a, int fd, size_t block_size) { return archive_calls().open_fd(a, fd, block_size); }
int archive_read_next_header(struct archive* a, struct archive_entry** entry) { return archive_calls().next_header(a, entry); }
// The block is handed out by pointer, not copied into a caller's buffer: the memory belongs to the
// library and holds only until the next read on the same archive.
int archive_read_data_block(struct archive* a, void const** buffer, size_t* size, la_int64_t* offset) {
    return archive_calls().data_block(a, buffer, size, offset);
}
char const* archive_error_string(struct archive* a) { return archive_calls().error_string(a); }
int archive_format(struct archive* a) { return archive_calls().format(a); }
char const* archive_entry_pathname(struct archive_entry* e) { return archive_calls().entry_pathname(e); }
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return archive_calls().entry_filetype(e); }
__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return archive_calls().entry_perm(e); }
la_int64_t archive_entry_size(struct archive_entry* e) { return archive_calls().entry_size(e); }
int archive_entry_size_is_set(struct archive_entry* e) { return archive_calls().entry_size_is_set(e); }
char const* archive_entry_symlink(struct archive_entry* e) { return archive_calls().entry_symlink(e); }
char const* archive_entry_hardlink(struct archive_entry* e) { return archive_calls().entry_hardlink(e); }

}  // extern "C"
