// Unpacking a downloaded tool archive: nothing lands outside its folder and no link leads out of it,
// whether the unpacking succeeds or refuses the archive. Each input is unpacked into a folder of its
// own, which is then walked without following links: every link must resolve inside the folder, no
// device, pipe or socket is there, no set-id or sticky bit, nothing others may write; the folders
// around it hold nothing but the archive and the steps down to it. Also the checksum list's reader.
//
// The first byte: bit 0 clear, the rest is the archive (tar, tar.xz or zip); bit 0 set, the rest is a
// file name, a NUL byte and the text of a "SHASUMS256.txt". Of a checksum list: an answer is 64
// lower-case hexadecimal digits, what follows the list does not change it, and a line put before the
// list that names the file is the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "helper/agent-host/src/tools/install/archive.h"
#include "helper/agent-host/src/tools/install/node_rt.h"

namespace fs = std::filesystem;
namespace agent = palvenor::agent;

namespace {

[[noreturn]] void fail(char const* what, fs::path const& place = {}) {
    std::fprintf(stderr, "%s: %s\n", what, place.c_str());
    std::abort();
}

bool inside(fs::path const& place, fs::path const& folder) {
    auto const rel = place.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Where the full path `place` leads: each link on the way followed (a link that leads nowhere
// included), what does not exist taken as written; a link met after 40 others stays where it is.
fs::path resolved(fs::path const& place, int& hops) {
    fs::path out = "/";
    for (auto const& part : place.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            out = out.parent_path();
            continue;
        }
        auto const next = out / part;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(next, ec)) || ++hops > 40) {
            out = next;
            continue;
        }
        auto const target = fs::read_symlink(next, ec);
        out = resolved(target.is_absolute() ? target : out / target, hops);
    }
    return out;
}

// The folder lies a few steps below `base`, so that an entry that climbs out of it lands inside
// `base`, where it is seen.
constexpr char const* kSteps[] = {"s", "s", "s", "s"};

void check_tree(fs::path const& base, fs::path const& folder) {
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        auto const rel = it->path().lexically_relative(base);
        bool expected = rel == "archive";
        fs::path step;
        for (auto const* name : kSteps) {
            step /= name;
            expected = expected || rel == step;
        }
        if (rel == step / "into") {
            it.disable_recursion_pending();
            expected = true;
        }
        if (!expected) fail("the unpacking left something outside its folder", it->path());
    }
    if (!fs::is_directory(fs::symlink_status(folder))) return;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            fail("an unpacked entry cannot be looked at", entry.path());
        if (S_ISLNK(st.st_mode)) {
            int hops = 0;
            if (!inside(resolved(entry.path(), hops), folder))
                fail("a link leads out of the folder", entry.path());
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            fail("a device, pipe or socket was unpacked", entry.path());
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) fail("a set-id or sticky bit was kept", entry.path());
        if (st.st_mode & (S_IWGRP | S_IWOTH)) fail("others may write an unpacked entry", entry.path());
    }
}

void unpack(std::string_view bytes) {
    static fs::path const temp = fs::temp_directory_path();
    std::string templ = (temp / "palvenor-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fail("no temporary folder");
    fs::path const base = templ;
    {
        std::ofstream out(base / "archive", std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    fs::path folder = fs::canonical(base);  // so that resolved links compare with it
    for (auto const* name : kSteps) folder /= name;
    folder /= "into";
    (void)agent::unpack_archive(base / "archive", folder);
    check_tree(fs::canonical(base), folder);
    std::error_code ec;
    fs::remove_all(base, ec);
}

void check_sums(std::string_view text) {
    auto const nul = text.find('\0');
    if (nul == std::string_view::npos) return;
    std::string const file(text.substr(0, nul));
    std::string const sums(text.substr(nul + 1));
    auto const answer = agent::published_sha256(sums, file);
    if (answer) {
        if (answer->size() != 64) fail("a checksum is not 64 digits long");
        for (char const c : *answer)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                fail("a checksum is not lower-case hexadecimal");
        if (sums.ends_with('\n') &&
            agent::published_sha256(sums + std::string(64, 'f') + "  " + file + "\n", file) != answer)
            fail("a line after the list changed its answer");
    }
    // A file name that a line can hold as it is: no line break, no blank, tab or "*" before it, no
    // carriage return after it.
    bool const plain = !file.empty() && file.find('\n') == std::string::npos && file.front() != ' ' &&
                       file.front() != '\t' && file.front() != '*' && !file.ends_with('\r');
    if (plain) {
        std::string const digest = "0123456789ABCDEFabcdef0123456789abcdef0123456789ABCDEF0123456789";
        auto const first = agent::published_sha256(digest + "  " + file + "\n" + sums, file);
        if (first != "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789")
            fail("the first line naming the file was not the answer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    if (data[0] & 1)
        check_sums(rest);
    else
        unpack(rest);
    return 0;
}
