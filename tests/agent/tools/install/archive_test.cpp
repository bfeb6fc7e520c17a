// ctest-label: tools
// Downloads checked while they stream (a local server), and unpacking that nothing in an archive can
// leave: archives made by python's tarfile and zipfile modules.
#include "helper/agent-host/src/tools/install/archive.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "test_support/archives.h"
#include "test_support/files.h"
#include "test_support/node_dist.h"
#include "test_support/serving.h"
#include "test_support/sha256.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the installer's building blocks on their own: unpacking, the marker of a finished install,
// and the checked download. The unpack tests craft an archive from a short python script, unpack
// it into a fresh folder and look at the result with calls that do not follow links, as mode_of
// does with lstat, so that a link is never mistaken for its target. The marker test cuts writes
// short with a process-wide limit, which it has to put back at once. The download test keeps one
// local server for its cases and needs its stalled handler released before that server stops.
mode_t mode_of(fs::path const& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Unpack, KeepsNamesModesAndLinksThatStayInside) {
    test::TempDir dir;
    // Entries are unpacked in the order written, so the hard link top/copy comes after the
    // top/data it names. There is no entry for top/lib or top/bin: the unpacker has to make
    // missing parent folders itself.
    auto const archive = test::craft_archive(dir.path() / "a.tar.xz", R"(d(t, "./")
d(t, "top", 0o700)
f(t, "top/run", b"#!/bin/sh\n", 0o755)
f(t, "top/data", b"data", 0o664)
f(t, "top/setid", b"s", 0o4755)
f(t, "top/lib/tool.js", b"js")
l(t, "top/bin/tool", "../lib/tool.js")
h(t, "top/copy", "top/data")
f(t, "top\\sub\\..\\back", b"b")
special(t, "top/dev", tarfile.CHRTYPE)
special(t, "top/fifo", tarfile.FIFOTYPE))");
    auto const dest = dir.path() / "dest";
    auto unpacked = unpack_archive(archive, dest);
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    auto const top = dest / "top";
    EXPECT_EQ(mode_of(top / "run"), 0755u);
    // From 0664 the group's write bit is dropped, which gives 0644; below, 04755 loses its leading
    // 4 and gives 0755.
    EXPECT_EQ(mode_of(top / "data"), 0644u);   // never writable by others
    EXPECT_EQ(mode_of(top / "setid"), 0755u);  // no set-id bit
    EXPECT_EQ(test::read_text(top / "data"), "data");
    // The link keeps its relative text. From top/bin it leads to top/lib/tool.js, still inside the
    // folder, and the next check reads through it.
    EXPECT_EQ(fs::read_symlink(top / "bin" / "tool"), "../lib/tool.js");
    EXPECT_EQ(test::read_text(top / "bin" / "tool"), "js");
    // A count of 2 shows that top/copy and top/data are one file with two names, not two copies.
    EXPECT_EQ(fs::hard_link_count(top / "copy"), 2u);
    // The stored name top\sub\..\back is split at its backslashes and its ".." is resolved within
    // the folder, which leaves top/back.
    EXPECT_EQ(test::read_text(top / "back"), "b");  // "\" separates too
    // symlink_status looks at the name itself, so even a dangling link left in place of the device
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top / "dev")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top / "fifo")));
    struct stat st {};
    ASSERT_EQ(::lstat((top / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());

    auto const zip = test::craft_archive(dir.path() / "a.zip", R"(zf(z, "top/")
zf(z, "top/agy_acp_server", b"#!/bin/sh\n", 0o755)
zf(z, "top\\sub\\file", b"f"))", true);
    unpacked = unpack_archive(zip, dir.path() / "zip");
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(mode_of(dir.path() / "zip" / "top" / "agy_acp_server"), 0755u);
    EXPECT_EQ(test::read_text(dir.path() / "zip" / "top" / "sub" / "file"), "f");

    test::write_file(dir.path() / "text", "hello");
    unpacked = unpack_archive(dir.path() / "text", dir.path() / "text-dest");
    ASSERT_FALSE(unpacked);
    // Just the beginning is compared; the text after the colon is left open.
    EXPECT_TRUE(unpacked.error().text.starts_with("not a tar or zip archive: ")) << unpacked.error().text;
}

TEST(Unpack, RefusesWhatWouldLeaveItsFolder) {
    struct Case {
        char const* entries;
        char const* error;
    };
    // Link targets are judged from where the link lies: from a/, "../../evil" climbs one level
    // above the destination. In the case with "s", the text s/../evil seems to stay inside, but s
    // leads to the destination itself, so following it and then ".." ends outside. A hard link's
    // target counts from the archive's top. The last case stays inside and is refused all the
    // same, because it would write through a link the archive brought along.
    Case const cases[] = {
        {R"(f(t, "../evil"))", "the archive holds an entry outside its folder: ../evil"},
        {R"(f(t, "a/../../evil"))", "the archive holds an entry outside its folder: a/../../evil"},
        {R"(f(t, "/evil"))", "the archive holds an entry outside its folder: /evil"},
        {R"(f(t, "C:\\evil"))", "the archive holds an entry outside its folder: C:\\evil"},
        {R"(l(t, "a/l", "../../evil"))", "the archive holds a link that leads outside its folder: a/l"},
        {R"(l(t, "l", "/tmp"))", "the archive holds a link that leads outside its folder: l"},
        {R"(l(t, "s", ".")
l(t, "l", "s/../evil"))", "the archive holds a link that leads outside its folder: l"},
        {R"(h(t, "h", "../evil"))", "the archive holds a link that leads outside its folder: h"},
        {R"(d(t, "sub")
l(t, "d", "sub")
f(t, "d/evil"))", "the archive writes through a link: d/evil"},
    };
    for (auto const& c : cases) {
        test::TempDir dir;
        auto const archive = test::craft_archive(dir.path() / "a.tar.xz", c.entries);
        // The destination lies one level down in a folder of its own, so an entry that climbs out
        // by one step lands in "box", where the listing below shows it.
        auto const dest = dir.path() / "box" / "dest";
        auto const unpacked = unpack_archive(archive, dest);
        ASSERT_FALSE(unpacked) << c.entries;
        EXPECT_EQ(unpacked.error().text, c.error);
        std::vector<std::string> beside;
        for (auto const& e : fs::directory_iterator(dir.path() / "box")) beside.push_back(e.path().filename().string());
        // The destination itself remains after a refusal, so clearing it is up to the caller.
        EXPECT_EQ(beside, std::vector<std::string>{"dest"}) << c.entries;
        EXPECT_FALSE(fs::exists(dir.path() / "evil"));
        EXPECT_FALSE(fs::exists(dest / "sub" / "evil"));
    }
}

TEST(Unpack, SkipsZipEntriesWhoseNamesHoldANul) {
    // Python's zipfile cuts names at a NUL itself: the names are patched into the written archive,
    // "top/bin/node\0evil" in both of its headers, "top/lib\0x" in its local header only.
    test::TempDir dir;
    // The "#" is as long as the NUL that replaces it, so the sizes and offsets in the archive stay
    // right, and the zip checksums cover contents, not names. The archive is closed before it is
    // read back because the central directory is written on closing. The last replace stops after
    // one hit: local headers come before the central directory, so the directory keeps
    // "top/lib#x".
    auto const zip = test::craft_archive(dir.path() / "nul.zip", R"(zf(z, "top/bin/node", b"good", 0o755)
zf(z, "top/bin/node#evil", b"evil", 0o755)
zf(z, "top/lib#x", b"cut")
zf(z, "top/keep", b"kept")
z.comment = b"made for the test"
z.close()
data = open(sys.argv[1], "rb").read().replace(b"node#evil", b"node\0evil").replace(b"lib#x", b"lib\0x", 1)
open(sys.argv[1], "wb").write(data))", true);
    auto const archive = test::read_text(zip);
    // Bytes after the end record (its comment then no longer reaches the end of the file) leave the
    // reader's view of the archive as it is, and so the entries skipped.
    struct Case {
        char const* name;
        std::string after;
    };
    // The zero bytes are built by count, since a string made from a literal would end at its first
    // NUL.
    Case const cases[] = {
        {"the end record ends the file", ""},
        {"one byte after it", "\n"},
        {"two bytes after it", std::string(2, '\0')},
        {"a hundred bytes after it", std::string(100, 'x')},
        {"a second comment's worth after it", std::string(10'000, 'c')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir.path() / "trailing.zip";
        test::write_file(path, archive + c.after);
        auto const dest = dir.path() / "dest";
        // Without this the files of the case before would satisfy the checks of this one.
        fs::remove_all(dest);
        auto const unpacked = unpack_archive(path, dest);
        ASSERT_TRUE(unpacked) << unpacked.error().text;
        // A name cut at its NUL would be top/bin/node, and the later entry would overwrite "good"
        // with "evil".
        EXPECT_EQ(test::read_text(dest / "top" / "bin" / "node"), "good");
        EXPECT_EQ(test::read_text(dest / "top" / "keep"), "kept");
        std::vector<std::string> names;
        for (auto const& e : fs::recursive_directory_iterator(dest)) names.push_back(fs::relative(e.path(), dest).string());
        std::sort(names.begin(), names.end());
        // The full listing also shows that no top/lib appeared, neither cut short nor under its
        // patched name.
        EXPECT_EQ(names, (std::vector<std::string>{"top", "top/bin", "top/bin/node", "top/keep"}));
    }
}

TEST(InstallMarker, IsThereWholeOrNotAtAll) {
    test::TempDir dir;
    auto const marker = dir.path() / ".installed";
    // Lists the whole folder, so a temporary file is noticed whatever its name.
    auto const listing = [&] {
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The file-size limit cuts the write short, after nothing or after three bytes, as a kill would.
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error instead, which is the case wanted here.
    auto const handler = ::signal(SIGXFSZ, SIG_IGN);
    // With 0 not one byte gets through; with 3 the file would hold "24." of the seven bytes of
    // "24.22.2".
    for (rlim_t const limit : {rlim_t{0}, rlim_t{3}}) {
        SCOPED_TRACE(limit);
        rlimit cut = kept;
        // Only the soft limit is lowered. The hard one stays as it was, so the process may raise
        // the soft one again.
        cut.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
        // The limit holds for all files this process writes, the test's own output included, so it
        // is put back before anything is checked.
        auto const written = write_marker(marker, "24.22.2");
        ::setrlimit(RLIMIT_FSIZE, &kept);
        EXPECT_FALSE(written);
        EXPECT_EQ(listing(), std::vector<std::string>{});  // no marker, no leftover
    }
    ::signal(SIGXFSZ, handler);

    // An older marker is replaced, never written into: what still holds the old file sees it whole.
    test::write_file(marker, "24.0.0");
    // A second name for the same file: writing into the marker would change both names, while
    // putting a new file in its place leaves this one at "24.0.0".
    fs::create_hard_link(marker, dir.path() / "older");
    ASSERT_TRUE(write_marker(marker, "24.22.2"));
    EXPECT_EQ(test::read_text(marker), "24.22.2");
    EXPECT_EQ(test::read_text(dir.path() / "older"), "24.0.0");
    EXPECT_EQ(listing(), (std::vector<std::string>{".installed", "older"}));
}

// One archive download per case from a local server; the ".part" file never outlives a failure.
TEST(ArchiveDownload, OnlyAWholeCheckedAnswerCounts) {
    // Sent in pieces of 30,000 bytes this makes ten pieces with nine pauses of 40 ms, about 360
    // ms, which leaves time for a progress report on the way.
    std::string const body(300'000, 'n');
    std::atomic<bool> released{false};
    httplib::Server server;
    server.Get("/ok", [&](auto const&, auto& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) std::this_thread::sleep_for(40ms);
                                     sink.write(body.data() + offset, std::min<std::size_t>(30'000, body.size() - offset));
                                     return true;
                                 });
    });
    server.Get("/missing", [](auto const&, auto& res) { res.status = 404; });
    server.Get("/empty", [](auto const&, auto& res) { res.set_content("", "application/octet-stream"); });
    server.Get("/stall", [&](auto const&, auto& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // Three bytes and then silence: the answer has begun, so it is the gap in the data
            // that must end the download. The handler stays in its loop until the flag is set.
            sink.write("abc", 3);
            while (!released) std::this_thread::sleep_for(10ms);
            return false;
        });
    });
    test::ServingThread serving;
    int const port = serving.start(server);
    // A stalled answer is let go before the server stops.
    struct Stop {
        test::ServingThread& s;
        std::atomic<bool>& r;
        // Also runs when an ASSERT leaves the test early. It is declared after the server thread
        // and the flag it refers to, so it is destroyed before them.
        ~Stop() {
            // Set before the stop, as the stalled handler leaves its loop only once it sees the
            // flag.
            r = true;
            s.stop();
        }
    } stop{serving, released};

    test::TempDir dir;
    ToolSetupLimits limits;
    limits.progress = 100ms;
    // Well above the 40 ms pauses of "/ok", so the slow but steady answer is not taken for a
    // stalled one.
    limits.no_data = 300ms;
    std::string const base = "http://127.0.0.1:" + std::to_string(port);
    auto const sum = test::sha256_hex(body);
    struct Case {
        char const* path;
        std::string sha256;
        char const* error;
    };
    // The empty answer comes with the true checksum of nothing, so it has to be refused for being
    // empty and not for a mismatch.
    Case const cases[] = {
        {"/missing", sum, "could not download the Test thing: 404 Not Found"},
        {"/empty", test::sha256_hex(""), "the Test thing download was empty"},
        {"/ok", std::string(64, '0'), "the Test thing download does not match its published checksum"},
        {"/stall", sum, "the Test thing download broke off: no data for 0.3 s"},
    };
    auto const part = dir.path() / "thing.part";
    for (auto const& c : cases) {
        auto got = download_archive({.url = base + c.path, .file = part, .label = "Test thing", .sha256 = c.sha256}, limits);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().text, c.error);
        EXPECT_FALSE(fs::exists(part)) << c.path;
    }

    // Drops what the failed downloads logged, so the comparison below sees the lines of the
    // successful one alone.
    test::HostLogs::get().take();
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> reports;
    auto got = download_archive({.url = base + "/ok",
                                 .file = part,
                                 .label = "Test thing",
                                 .sha256 = sum,
                                 .on_progress = [&](std::uint64_t bytes) {
                                     // Guards the list in case the callback runs on another thread
                                     // than the test's.
                                     std::lock_guard lock(mutex);
                                     reports.emplace_back(Clock::now(), bytes);
                                 }},
                                limits);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->bytes, body.size());
    EXPECT_EQ(test::read_text(part), body);
    ASSERT_GE(reports.size(), 2u);  // at least one within the download, and the total
    EXPECT_EQ(reports.back().second, body.size());
    // The last gap is left out, because the total is reported when the download ends, however soon
    // after the report before. With four reports the first two gaps are checked and the third is
    // not.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i].first - reports[i - 1].first, 100ms);
    EXPECT_EQ(test::HostLogs::get().take(), std::vector<std::string>{"[palvenor agent] Test thing archive: 300000 bytes"});
    // After a success the file stays on disk until its holder discards it.
    got->file.discard();
    EXPECT_FALSE(fs::exists(part));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
