/*
 * Downloads archives and small texts, unpacks tar and zip files, and guards installs with locks. A
 * download is written and hashed piece by piece and handed over only when its digest matches.
 * Unpacking turns each entry name into plain folder steps and walks them by descriptor from the
 * destination, refusing links on the way, so an entry cannot land outside. An install lock joins a
 * lock within the process to a lock file between processes, and takes back the lock file and empty
 * folders it made unless keep() is called.
 */
#include "helper/agent-host/src/tools/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/tools/install/libarchive.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDownloadPieceBytes = 256 * 1024;

// Rounded up, so that a positive limit below one millisecond becomes 1 and not 0.
std::chrono::milliseconds archive_ms(Clock::duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

platform::HttpClientOptions download_client_options(ToolSetupLimits const& limits) {
    platform::HttpClientOptions o;
    o.user_agent = std::string(kDownloadUserAgent);
    o.connect_timeout = archive_ms(limits.connect);
    o.idle_timeout = archive_ms(limits.no_data);
    o.total_timeout = archive_ms(limits.download);
    return o;
}

// Why a call got no usable answer, in words.
std::string download_cause(platform::HttpError const& error, ToolSetupLimits const& limits) {
    if (error.idle) return fmt::format("no data for {} s", text::seconds_text(archive_ms(limits.no_data)));
    return error.text;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The buffer has one char more than the 64 hex digits for the ending zero sodium writes. The
// digits are lower case and the caller compares text exactly, so the published digest must be
// lower case too.
std::string finish_sha256_hex(crypto_hash_sha256_state& state) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Sole owner of a file descriptor, with -1 for none. Declaring the moves removes the copies, so
// two owners never close the same number.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        // Without this test a self-move would close the descriptor and then keep its number.
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Splits at "/" and "\".
std::vector<std::string_view> name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is pushed too. "a//b/" gives "a", "", "b",
    // ""; callers skip the empty parts. The views point into `name`.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool has_root_or_drive(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return true;
    // Setting bit 0x20 lower-cases an ASCII letter, so "C:" and "c:" both match. A name such as
    // "a:b" therefore counts as a drive as well.
    auto const letter = static_cast<unsigned char>(name[0]);
    return name.size() >= 2 && name[1] == ':' && ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z');
}

// An entry's name as folder steps under the destination: "." dropped, ".." taking one back; none
// when it holds a root, a drive or climbs above its start.
std::optional<std::vector<std::string>> enclosed_parts(std::string_view name) {
    if (has_root_or_drive(name)) return std::nullopt;
    // "a/../b" gives {"b"}, while "a/../../b" gives none because nothing is left for the second
    // ".." to take back. "./" gives an empty list, which is not none: it means the destination
    // itself.
    std::vector<std::string> out;
    for (auto part : name_parts(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.empty()) return std::nullopt;
            out.pop_back();
            continue;
        }
        out.emplace_back(part);
    }
    return out;
}

// A link's target stays inside when it is relative, its ".." steps all come first (they then walk
// back through folders this unpacking made, never through a link) and never climb above the
// destination from the link's folder, `depth` steps below it.
bool link_target_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || has_root_or_drive(target)) return false;
    bool going_down = false;
    // For a link at "bin/tool" the depth is 1. "../lib/x" uses that level up and then goes down,
    // so it is accepted; "../../x" finds level 0 and is refused; "lib/../x" is refused because its
    // ".." follows a downward step.
    std::size_t level = depth;
    for (auto part : name_parts(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (going_down || level == 0) return false;
            --level;
            continue;
        }
        going_down = true;
    }
    return true;
}

// The reader hands a zip entry's name over as a C string, cut at a NUL the stored name holds; such
// an entry is to be skipped. Which entries hold one is read from the archive itself: its central
// directory lists the entries, each with the offset of its local header, whose name the reader uses.

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t size) {
    // Little-endian, read from the highest byte down: the bytes 34 12 (hex) give 0x1234. The index
    // is not checked, so callers make sure that `at + size` lies within the bytes.
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// `size` bytes at `offset` of the file, or none when it has fewer.
std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    // An earlier read that ran past the end leaves its failure flags set, and seekg would then
    // fail as well.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

// Bounds the memory taken on the word of the archive: the recorded directory size is checked
// against this before read_at allocates that much.
constexpr std::uint64_t kMostDirectoryBytes = 256ull << 20;
// How far back from the end of the file the reader looks for the end record.
constexpr std::uint64_t kEndRecordWindow = 16 * 1024;

// For each entry of a zip archive, in the order the reader visits them (by the offset of their local
// headers, one entry per offset), whether its stored name, in the central directory or in the local
// header, holds a NUL. None when the file is no zip archive that this can read.
std::optional<std::vector<bool>> zip_names_with_nul(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    auto const end = in.tellg();
    // Also catches tellg's -1 on failure, before the conversion to unsigned would make it huge.
    if (end < 22) return std::nullopt;
    auto const size = static_cast<std::uint64_t>(end);
    // The end record as the reader finds it: the last signature in the file's last 16 KiB whose 22
    // bytes fit before the end, wherever its comment ends (bytes may follow it). The reader looks no
    // further back, and not at the window's first byte.
    std::size_t const tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordWindow));
    auto const tail = read_at(in, size - tail_size, tail_size);
    if (!tail) return std::nullopt;
    std::optional<std::size_t> record;
    // Going backwards finds the last signature first. In a file of 100 bytes `i` runs from 78 down
    // to 1.
    for (std::size_t i = tail_size - 22; i > 0; --i) {
        if (tail->compare(i, 4, "PK\x05\x06") == 0) {
            record = i;
            break;
        }
    }
    if (!record) return std::nullopt;
    std::uint64_t record_at = size - tail_size + *record;
    std::uint64_t entries = le(*tail, *record + 10, 2);
    std::uint64_t directory_size = le(*tail, *record + 12, 4);
    std::uint64_t directory_offset = le(*tail, *record + 16, 4);
    // A zip64 archive has a 20-byte locator right before the end record, pointing at a larger
    // record with 64-bit fields. All four values are then taken from there, `record_at` included,
    // because the directory ends where that record starts.
    if (*record >= 20 && tail->compare(*record - 20, 4, "PK\x06\x07") == 0) {
        auto const at = le(*tail, *record - 20 + 8, 8);
        auto const zip64 = read_at(in, at, 56);
        if (!zip64 || zip64->compare(0, 4, "PK\x06\x06") != 0) return std::nullopt;
        record_at = at;
        entries = le(*zip64, 32, 8);
        directory_size = le(*zip64, 40, 8);
        directory_offset = le(*zip64, 48, 8);
    }
    // The directory ends where the end record starts; data before the archive shifts every offset
    // the archive records by the same amount.
    if (directory_size > record_at || directory_size > kMostDirectoryBytes) return std::nullopt;
    // With the end record at 1000 and a directory of 200 bytes, the directory starts at 800; if
    // the archive records 700, each offset is shifted by 100. The comparisons before both
    // subtractions keep the unsigned values from wrapping.
    std::uint64_t const directory_at = record_at - directory_size;
    if (directory_offset > directory_at) return std::nullopt;
    std::uint64_t const shift = directory_at - directory_offset;
    auto const directory = read_at(in, directory_at, static_cast<std::size_t>(directory_size));
    if (!directory) return std::nullopt;
    std::map<std::uint64_t, bool> by_offset;
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < entries; ++n) {
        // The fixed 46 bytes are checked before their fields are read, and the variable parts
        // before the view on the name is made. As `at` grows by at least 46 each round, a false
        // entry count ends here at the latest.
        if (at + 46 > directory->size() || directory->compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
        auto const name_size = static_cast<std::size_t>(le(*directory, at + 28, 2));
        auto const extra_size = static_cast<std::size_t>(le(*directory, at + 30, 2));
        auto const comment_size = static_cast<std::size_t>(le(*directory, at + 32, 2));
        if (at + 46 + name_size + extra_size + comment_size > directory->size()) return std::nullopt;
        std::string_view const name(directory->data() + at + 46, name_size);
        std::uint64_t offset = le(*directory, at + 42, 4);
        // All ones means that the real offset is in the zip64 extra field. Extra fields follow one
        // another as a 2-byte id, a 2-byte length and the data.
        if (offset == 0xFFFFFFFF) {
            std::string_view const extra(directory->data() + at + 46 + name_size, extra_size);
            for (std::size_t e = 0; e + 4 <= extra.size();) {
                auto const id = le(extra, e, 2);
                auto const field = static_cast<std::size_t>(le(extra, e + 2, 2));
                if (e + 4 + field > extra.size()) break;
                if (id == 0x0001) {
                    // The zip64 field holds just the values whose 32-bit places are all ones, in
                    // the order size, compressed size, offset. The offset thus sits at 0, 8 or 16,
                    // depending on how many of the two sizes come before it.
                    std::size_t skip = 0;
                    if (le(*directory, at + 24, 4) == 0xFFFFFFFF) skip += 8;
                    if (le(*directory, at + 20, 4) == 0xFFFFFFFF) skip += 8;
                    if (skip + 8 <= field) offset = le(extra, e + 4 + skip, 8);
                    break;
                }
                e += 4 + field;
            }
        }
        bool nul = name.find('\0') != std::string_view::npos;
        // The local header has 30 fixed bytes, with the name's length at 26. If it cannot be read
        // or lacks its signature, the directory's name alone decides.
        if (auto const local = read_at(in, offset + shift, 30); local && local->compare(0, 4, "PK\x03\x04") == 0) {
            if (auto const local_name = read_at(in, offset + shift + 30, static_cast<std::size_t>(le(*local, 26, 2))))
                nul = nul || local_name->find('\0') != std::string::npos;
        }
        // emplace keeps the first entry seen for an offset and ignores later ones.
        by_offset.emplace(offset, nul);
        at += 46 + name_size + extra_size + comment_size;
    }
    std::vector<bool> out;
    // The position in this list is the entry's number in reading order, which unpack_archive
    // counts along with.
    for (auto const& [offset, nul] : by_offset) out.push_back(nul);
    return out;
}

// Set apart from the error number so that Unpacker::folder can name the link in its message.
enum class Refusal { None, ThroughLink };

// On failure `fd` may still hold the last folder that did open, so callers must look at `error` as
// well as at the descriptor.
struct FolderOpen {
    UniqueFd fd;
    int error = 0;                  // the system's error number when it failed
    Refusal refusal = Refusal::None;
};

// Opens the folder `parts` under `root`, making what is missing, never following a link.
FolderOpen open_folder(int root, std::span<std::string const> parts, bool create) {
    FolderOpen out;
    // A duplicate, because each step below closes the descriptor it came from; the caller's root
    // has to stay open for the next entry.
    out.fd = UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (out.fd.fd < 0) {
        out.error = errno;
        return out;
    }
    for (auto const& part : parts) {
        // Something already standing there is no failure yet; the openat below decides whether it
        // is a folder.
        if (create && ::mkdirat(out.fd.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
            out.error = errno;
            return out;
        }
        // One step per call, since O_NOFOLLOW guards only the last step of a path. Opening "a/b/c"
        // in one go would still follow a link at "a" or "b".
        int const next = ::openat(out.fd.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved first, because fstatat may overwrite errno. The error number alone does not
            // tell a link from a plain file in the way, hence the second look.
            int const err = errno;
            struct stat st {};
            if (::fstatat(out.fd.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                out.refusal = Refusal::ThroughLink;
            out.error = err;
            return out;
        }
        out.fd = UniqueFd(next);
    }
    return out;
}

// Makes room for a new entry `leaf` in `dir`: a file or link standing there goes; a folder stays
// and is an error.
int clear_leaf(int dir, std::string const& leaf) {
    // Returns 0 or an error number. Clearing lets a later entry replace an earlier one of the same
    // name, and callers can then create the leaf in a way that fails if anything is there.
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// What is kept of an entry's mode: the permission bits without set-id and sticky bits, and never
// writable by others.
mode_t kept_mode(mode_t perm) { return perm & 0755; }

// Owns the libarchive handle; a copy would free it twice. It accepts tar, plain or xz-compressed,
// and zip. unpack_archive loads the library before making one, and that order must stay.
class ArchiveReader {
public:
    ArchiveReader() : m_archive(archive_read_new()) {
        archive_read_support_filter_xz(m_archive);
        archive_read_support_format_tar(m_archive);
        archive_read_support_format_zip_seekable(m_archive);
    }
    ~ArchiveReader() { archive_read_free(m_archive); }
    ArchiveReader(ArchiveReader const&) = delete;
    ArchiveReader& operator=(ArchiveReader const&) = delete;
    archive* get() const { return m_archive; }
    std::string error() const {
        // libarchive returns null when it has recorded no message, and a std::string cannot be
        // built from null.
        char const* text = archive_error_string(m_archive);
        return text ? text : "the archive cannot be read";
    }

private:
    archive* m_archive;
};

// Writes single entries below `root`. It borrows the reader and the descriptor, so both must
// outlive it. Apart from directory(), the entry methods need at least one name part, as they split
// off the last one; the loop in unpack_archive sees to that. file() reads the reader's current
// entry, so it has to run before the next header is read.
struct Unpacker {
    ArchiveReader const& reader;
    int root;

    std::expected<void, Error> system_failure(int err) const { return fail(platform::os_error_text(err)); }

    std::expected<FolderOpen, Error> folder(std::string const& shown, std::span<std::string const> parts,
                                            bool create) const {
        auto opened = open_folder(root, parts, create);
        if (opened.refusal == Refusal::ThroughLink)
            return fail(fmt::format("the archive writes through a link: {}", shown));
        if (opened.fd.fd < 0 || opened.error) return fail(platform::os_error_text(opened.error));
        return opened;
    }

    std::expected<void, Error> file(archive_entry* entry, std::string const& shown,
                                    std::vector<std::string> const& parts) const {
        auto parent = folder(shown, std::span(parts).first(parts.size() - 1), true);
        if (!parent) return std::unexpected(parent.error());
        // Clearing first is what allows O_EXCL below: the file written is a new one, never an
        // existing file or a link's target. It stays at mode 0600 until its content is complete.
        if (int err = clear_leaf(parent->fd.fd, parts.back())) return system_failure(err);
        UniqueFd out(::openat(parent->fd.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
        if (out.fd < 0) return system_failure(errno);
        void const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int const r = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // A mere warning passes, as the block is still delivered; worse results end the
            // unpacking.
            if (r < ARCHIVE_WARN) return fail(reader.error());
            auto const* bytes = static_cast<char const*>(block);
            while (size > 0) {
                // Blocks carry their own offset, so gaps in a sparse entry stay holes that read as
                // zeros. pwrite may take fewer bytes than asked, and the loop then moves on by
                // what it took.
                ssize_t const n = ::pwrite(out.fd, bytes, size, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return system_failure(errno);
                }
                bytes += n;
                size -= static_cast<size_t>(n);
                offset += n;
            }
        }
        // A file that ends in a hole gets no block for its end. With data up to 8192 and a
        // recorded size of 10000, this adds the missing 1808 bytes.
        if (archive_entry_size_is_set(entry) && ::ftruncate(out.fd, archive_entry_size(entry)) != 0)
            return system_failure(errno);
        if (::fchmod(out.fd, kept_mode(archive_entry_perm(entry))) != 0) return system_failure(errno);
        return {};
    }

    std::expected<void, Error> directory(archive_entry* entry, std::string const& shown,
                                         std::vector<std::string> const& parts) const {
        auto opened = folder(shown, parts, true);
        if (!opened) return std::unexpected(opened.error());
        // The owner's bits are forced on so that later entries can be created inside: 0555 becomes
        // 0755. An empty list is the destination itself, whose mode is left alone.
        if (!parts.empty() && ::fchmod(opened->fd.fd, kept_mode(archive_entry_perm(entry)) | 0700) != 0)
            return system_failure(errno);
        return {};
    }

    std::expected<void, Error> symlink(archive_entry* entry, std::string const& shown,
                                       std::vector<std::string> const& parts) const {
        char const* target = archive_entry_symlink(entry);
        // The depth counts the folders above the link, so "a/b/link" gives 2. The target is stored
        // as written, and later entries that would pass through the link are refused by
        // open_folder.
        if (!target || !link_target_inside(target, parts.size() - 1))
            return fail(fmt::format("the archive holds a link that leads outside its folder: {}", shown));
        auto parent = folder(shown, std::span(parts).first(parts.size() - 1), true);
        if (!parent) return std::unexpected(parent.error());
        if (int err = clear_leaf(parent->fd.fd, parts.back())) return system_failure(err);
        if (::symlinkat(target, parent->fd.fd, parts.back().c_str()) != 0) return system_failure(errno);
        return {};
    }

    // A second name for a file the archive already unpacked.
    std::expected<void, Error> hardlink(char const* target, std::string const& shown,
                                        std::vector<std::string> const& parts) const {
        // A hard link's target is a name within the archive, counted from the destination and not
        // from the link's folder, so it goes through the same check as an entry name.
        auto target_parts = enclosed_parts(target);
        if (!target_parts || target_parts->empty())
            return fail(fmt::format("the archive holds a link that leads outside its folder: {}", shown));
        // Opened without creating: the target has to be there from an earlier entry.
        auto from = folder(shown, std::span(*target_parts).first(target_parts->size() - 1), false);
        if (!from) return std::unexpected(from.error());
        struct stat st {};
        if (::fstatat(from->fd.fd, target_parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return system_failure(errno);
        // The status is of the name itself, so a symbolic link fails here too and cannot be given
        // a second name.
        if (!S_ISREG(st.st_mode))
            return fail(fmt::format("the archive holds a link that leads outside its folder: {}", shown));
        auto parent = folder(shown, std::span(parts).first(parts.size() - 1), true);
        if (!parent) return std::unexpected(parent.error());
        if (int err = clear_leaf(parent->fd.fd, parts.back())) return system_failure(err);
        if (::linkat(from->fd.fd, target_parts->back().c_str(), parent->fd.fd, parts.back().c_str(), 0) != 0)
            return system_failure(errno);
        return {};
    }
};

// Guards the map alone and is held just for the lookup, not while anyone waits for an install.
// Entries stay for the life of the process.
std::mutex g_install_locks_mutex;
std::map<fs::path, std::shared_ptr<AsyncLock>> g_install_locks;

std::shared_ptr<AsyncLock> install_lock_of(fs::path const& lock_file) {
    std::lock_guard lock(g_install_locks_mutex);
    // Normalised so that "x/./lock" and "x/lock" share one lock. The text alone is compared; links
    // on disk are not resolved.
    auto& slot = g_install_locks[lock_file.lexically_normal()];
    if (!slot) slot = std::make_shared<AsyncLock>();
    return slot;
}

}  // namespace

// The head callback opens the file, the body callback writes, hashes and counts, and the outcome
// is judged after send returns. The returned archive hands the staging file over to the caller.
std::expected<DownloadedArchive, Error> download_archive(ArchiveDownload const& download,
                                                         ToolSetupLimits const& limits) {
    auto client = platform::HttpClient::create(download_client_options(limits));
    if (!client) return std::unexpected(client.error());
    std::optional<platform::StagingFile> file;
    std::optional<std::string> write_error;
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::uint64_t bytes = 0;
    auto last_report = Clock::now();
    auto begin_file = [&] {
        auto created = platform::StagingFile::create(download.file);
        if (!created) {
            write_error = fmt::format("could not write the {} archive: {}", download.label, created.error().text);
            return false;
        }
        file.emplace(std::move(*created));
        return true;
    };
    platform::HttpRequest request{.url = download.url};
    request.receive_buffer = kDownloadPieceBytes;
    request.on_head = [&](platform::HttpResponse const& head) {
        if (!is_success(head.status)) return false;  // its body is not the archive
        return begin_file();
    };
    request.on_body = [&](std::string_view piece) {
        // Covers a body that arrives before a file was opened.
        if (!file && !begin_file()) return false;
        if (auto written = file->write(piece); !written) {
            write_error = fmt::format("could not write the {} archive: {}", download.label, written.error().text);
            return false;
        }
        // Hashed in the order written, so the file need not be read again for the checksum.
        crypto_hash_sha256_update(&sha, reinterpret_cast<unsigned char const*>(piece.data()), piece.size());
        bytes += piece.size();
        // Reports at most once per `limits.progress`; the final total is reported separately after
        // the checksum has matched.
        if (auto const now = Clock::now(); now - last_report >= limits.progress) {
            last_report = now;
            if (download.on_progress) download.on_progress(bytes);
        }
        return true;
    };
    auto response = client->send(request);
    // Looked at before the response, because a callback that stops over a disk error would
    // otherwise be reported as a network failure.
    if (write_error) return fail(*write_error);
    if (!response) {
        auto const cause = download_cause(response.error(), limits);
        // Tells a transfer that had begun from one that never got that far.
        if (response.error().after_head && file)
            return fail(fmt::format("the {} download broke off: {}", download.label, cause));
        return fail(fmt::format("could not download the {}: {}", download.label, cause));
    }
    if (!is_success(response->status))
        return fail(
            fmt::format("could not download the {}: {}", download.label, platform::http_status_text(response->status)));
    if (!file && !begin_file()) return fail(*write_error);
    // Tested before the checksum, which an empty body would fail with a less helpful message.
    if (bytes == 0) return fail(fmt::format("the {} download was empty", download.label));
    if (finish_sha256_hex(sha) != download.sha256)
        return fail(fmt::format("the {} download does not match its published checksum", download.label));
    if (download.on_progress) download.on_progress(bytes);
    host_log(fmt::format("[palvenor agent] {} archive: {} bytes", download.label, bytes));
    return DownloadedArchive{std::move(*file), bytes};
}

std::expected<std::string, Error> fetch_text(std::string const& url, std::string_view label, std::size_t cap,
                                             ToolSetupLimits const& limits) {
    auto client = platform::HttpClient::create(download_client_options(limits));
    if (!client) return std::unexpected(client.error());
    platform::HttpRequest request{.url = url};
    // An answer cut at the cap is marked truncated and becomes an error below, so callers never
    // get partial text.
    request.max_body = cap;
    auto response = client->send(request);
    if (!response)
        return fail(fmt::format("could not download the {}: {}", label, download_cause(response.error(), limits)));
    if (!is_success(response->status))
        return fail(fmt::format("could not download the {}: {}", label, platform::http_status_text(response->status)));
    if (response->truncated)
        return fail(fmt::format("could not download the {}: it is larger than {}", label,
                                           platform::byte_size_text(cap)));
    // A member of a local object is not moved from implicitly; without std::move the text would be
    // copied.
    return std::move(response->body);
}

// Entries are handled one by one and the first failure ends the work, leaving what was already
// unpacked in place. Callers should start from an empty folder and clear it after an error.
std::expected<void, Error> unpack_archive(fs::path const& archive_path, fs::path const& destination) {
    UniqueFd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.fd < 0) return fail(platform::os_error_text(errno));
    if (auto loaded = load_libarchive(); !loaded) return std::unexpected(loaded.error());
    ArchiveReader reader;
    // libarchive does not close a descriptor opened this way. `input` is declared before `reader`,
    // so it is closed after the reader has been freed.
    if (archive_read_open_fd(reader.get(), input.fd, 64 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("not a tar or zip archive: {}", reader.error()));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    // Refuses a link as the destination's last step. From here on entries are placed relative to
    // this descriptor, not through the path.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return fail(platform::os_error_text(errno));
    Unpacker unpack{reader, root.fd};
    auto const nul_names = zip_names_with_nul(archive_path);
    std::size_t zip_index = 0;
    // An unknown format may show up only at the first header, so a failure there is worded as a
    // wrong kind of file and later ones as read errors.
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int const r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            if (first) return fail(fmt::format("not a tar or zip archive: {}", reader.error()));
            return fail(reader.error());
        }
        first = false;
        // A zip entry whose stored name holds a NUL is skipped without a word.
        if ((archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP && nul_names) {
            // Counts skipped entries as well; otherwise the list and the reader would fall out of
            // step after the first skip.
            std::size_t const index = zip_index++;
            if (index < nul_names->size() && (*nul_names)[index]) continue;
        }
        char const* raw = archive_entry_pathname(entry);
        // A null name becomes an empty one, which gives no parts: such a file is passed over.
        std::string const shown = raw ? raw : "";
        auto parts = enclosed_parts(shown);
        if (!parts) return fail(fmt::format("the archive holds an entry outside its folder: {}", shown));
        bool const named_folder = !shown.empty() && (shown.back() == '/' || shown.back() == '\\');
        auto const type = archive_entry_filetype(entry);
        // Starts out as success, so an entry type that no branch handles is passed over without an
        // error.
        std::expected<void, Error> done;
        // Asked before the type, since a hard link names its content through the target instead of
        // carrying it as an ordinary file does.
        if (char const* target = archive_entry_hardlink(entry); target && !parts->empty()) {
            done = unpack.hardlink(target, shown, *parts);
        } else if (type == AE_IFDIR || named_folder) {
            done = unpack.directory(entry, shown, *parts);
        } else if (parts->empty()) {
            continue;  // a file without a name of its own
        } else if (type == AE_IFREG) {
            done = unpack.file(entry, shown, *parts);
        } else if (type == AE_IFLNK) {
            done = unpack.symlink(entry, shown, *parts);
        }
        // Devices, pipes and sockets are not unpacked.
        if (!done) return done;
    }
    return {};
}

std::expected<void, Error> write_marker(fs::path const& path, std::string_view text) {
    // Through a temporary file and a rename: a write cut short leaves no marker, never an empty one.
    auto written = platform::replace_file_naming_target(path, platform::unique_temp_path(path), text);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

// Best effort: the error is dropped, and a missing path is fine. A link inside the tree is removed
// without touching what it points to.
void remove_tree(fs::path const& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void remove_folders_in(fs::path const& parent, std::function<bool(std::string const& name)> const& remove) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    // Chosen first and removed afterwards, so the folder does not change while it is being listed.
    std::vector<fs::path> chosen;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // The status of the entry itself, so a link to a folder is left alone.
        if (it->symlink_status(kind_ec).type() != fs::file_type::directory || kind_ec) continue;
        auto const name = it->path().filename().string();
        if (remove(name)) chosen.push_back(it->path());
    }
    for (auto const& folder : chosen) remove_tree(folder);
}

// A moved-from optional would still count as filled. The exchange empties it, so that the old
// object's destructor does not remove a lock file the new one holds.
InstallLock::InstallLock(InstallLock&& other) noexcept
    : m_process(std::move(other.m_process)),
      m_file(std::exchange(other.m_file, std::nullopt)),
      m_lock_file(std::move(other.m_lock_file)),
      m_made(std::exchange(other.m_made, {})) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        // Whatever this object still held is cleaned up first, as if it had been destroyed.
        let_go();
        m_file = std::exchange(other.m_file, std::nullopt);
        m_process = std::move(other.m_process);
        m_lock_file = std::move(other.m_lock_file);
        m_made = std::exchange(other.m_made, {});
    }
    return *this;
}

InstallLock::~InstallLock() { let_go(); }

// Called once an install has succeeded or was found ready. It releases both locks but leaves the
// lock file and folders, and the later destructor finds nothing to remove.
void InstallLock::keep() {
    m_file.reset();
    m_made.clear();
    m_process.release();
}

// The way out for a failed install. The lock file is removed, then the folders made for it, and
// the process lock is released last so that the next task here starts after the tidying. A second
// call finds `m_file` empty and removes nothing.
void InstallLock::let_go() {
    if (m_file) {
        m_file->remove_and_release(m_lock_file);
        m_file.reset();
        std::error_code ec;
        for (auto const& folder : m_made) fs::remove(folder, ec);  // only an empty one goes
        m_made.clear();
    }
    m_process.release();
}

namespace {

// The folders above `path` (itself included) that are missing, the innermost first.
std::vector<fs::path> missing_folders(fs::path const& path) {
    std::vector<fs::path> missing;
    std::error_code ec;
    // With only "/a" present, "/a/b/c" gives "/a/b/c" and "/a/b". A relative path ends at the
    // empty parent, a root at being its own parent.
    for (auto folder = path; !folder.empty() && !fs::exists(folder, ec); folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    return missing;
}

struct LockedFile {
    platform::FileLock file;
    std::vector<fs::path> made;
};

// The lock file, its folder made first; again when a failed install of another took the folder away
// while this one waited.
std::expected<LockedFile, Error> lock_file_in_folder(fs::path const& lock_file, std::chrono::milliseconds limit) {
    auto const folder = lock_file.parent_path();
    // One deadline for all rounds, so a retry gets just the time that is left; the clamp to 0
    // below still allows one attempt when none is.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::vector<fs::path> made;
    for (;;) {
        // A folder that vanished and is missing again in a later round is recorded once.
        for (auto& missing : missing_folders(folder))
            if (std::find(made.begin(), made.end(), missing) == made.end()) made.push_back(std::move(missing));
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(platform::os_error_text(ec.value()));
        auto const now = std::chrono::steady_clock::now();
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto file = platform::FileLock::on_file(lock_file, std::max(left, std::chrono::milliseconds(0)));
        if (file) return LockedFile{std::move(*file), std::move(made)};
        // If the folder still exists, the lock itself failed or timed out, and trying again would
        // not help. Another round is made only when the folder is gone and time remains.
        if (fs::exists(folder, ec) || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(file.error());
    }
}

}  // namespace

// Takes the lock within the process first, so of the tasks here that want one lock file, a single
// one occupies a pool thread waiting for the file. `wait` limits just the file lock. If that
// fails, destroying `held` frees the process lock.
Task<std::expected<InstallLock, Error>> lock_install(asio::thread_pool& pool, fs::path lock_file,
                                                     Clock::duration wait) {
    auto lock = install_lock_of(lock_file);
    InstallLock held;
    held.m_process = co_await lock->lock();
    auto const limit = archive_ms(wait);
    auto file = co_await run_blocking(pool, [lock_file, limit] { return lock_file_in_folder(lock_file, limit); });
    if (!file) co_return std::unexpected(file.error());
    held.m_file.emplace(std::move(file->file));
    held.m_lock_file = std::move(lock_file);
    // The innermost first, so that each is empty once those inside it went.
    std::sort(file->made.begin(), file->made.end(),
              [](fs::path const& a, fs::path const& b) { return a.native().size() > b.native().size(); });
    // These are all steps of one folder path, so a longer text means a deeper folder.
    held.m_made = std::move(file->made);
    co_return held;
}

}  // namespace palvenor::agent
