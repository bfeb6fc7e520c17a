// ctest-label: files
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

using namespace palvenor;

// Runs the platform's file helpers against a real file system; the tests that touch the disk work
// in a TempDir of their own. Saving tests take a name from unique_temp_path, pass it to
// replace_file with the target, and then check the target, its mode and what is left beside it.
// The others cover private writes, exclusive copies, failing reads and folder comparison. Results
// convert to false on failure, so an ASSERT guards each value that later lines dereference.
TEST(Files, ReplaceAndPrivateModes) {
    test::TempDir dir;
    auto target = dir.path() / "config.json";
    auto temp = platform::unique_temp_path(target);
    EXPECT_EQ(temp.filename().string().rfind(".config.json.", 0), 0u);
    ASSERT_TRUE(platform::replace_file(target, temp, "one", platform::Private::Yes));
    EXPECT_FALSE(std::filesystem::exists(temp));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*platform::read_file(target), "one");

    auto secret = dir.path() / "secret";
    ASSERT_TRUE(platform::write_private_file(secret, "a"));
    ::chmod(secret.c_str(), 0644);
    // The file exists with mode 0644 by now. A mode passed to open counts only when the file is
    // created, so this second write has to tighten the permissions itself.
    ASSERT_TRUE(platform::write_private_file(secret, "b"));
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, AReplacementNeverWritesThroughALinkAtItsTemporaryName) {
    test::TempDir dir;
    auto const target = dir.path() / "config.json";
    auto const elsewhere = dir.path() / "elsewhere";
    { std::ofstream(elsewhere) << "keep"; }
    auto const temp = platform::unique_temp_path(target);
    // The link sits exactly where the save wants its temporary file. Opening that name and
    // following the link would overwrite elsewhere.
    std::filesystem::create_symlink(elsewhere, temp);
    ASSERT_TRUE(platform::replace_file(target, temp, "new"));
    EXPECT_EQ(*platform::read_file(elsewhere), "keep");
    EXPECT_EQ(*platform::read_file(target), "new");
    // Moving the link itself onto the target would leave a link here, so the content check alone
    // is not enough.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST(Files, AReplacementClearsTheTemporaryFilesOfSavesThatDied) {
    namespace fs = std::filesystem;
    // The id of a process that has ended: a child that exits at once, reaped.
    pid_t const gone = ::fork();
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // process.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    // Until it is reaped, an ended child stays as a zombie and its id still counts as existing.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    test::TempDir dir;
    auto const at = [&](std::string const& name) { return dir.path() / name; };
    // Two counters for the same ended process show that the whole set is cleared, not just one
    // name.
    std::vector<std::string> const stale = {fmt::format(".config.json.{}.0.tmp", gone),
                                            fmt::format(".config.json.{}.17.tmp", gone)};
    std::vector<std::string> const kept = {
        fmt::format(".config.json.{}.5.tmp", ::getpid()),  // this process's own, maybe in use
        ".config.json.1.0.tmp",                             // a live process's
        fmt::format(".other.json.{}.0.tmp", gone),          // another file's
        fmt::format(".config.json.{}.x.tmp", gone),         // not the pattern
        fmt::format(".config.json.{}.0.tmp.bak", gone),
        fmt::format("config.json.{}.0.tmp", gone),
    };
    for (auto const& name : stale) std::ofstream(at(name)) << "half";
    for (auto const& name : kept) std::ofstream(at(name)) << "keep";

    auto const target = at("config.json");
    ASSERT_TRUE(platform::replace_file(target, platform::unique_temp_path(target), "new"));
    EXPECT_EQ(*platform::read_file(target), "new");
    for (auto const& name : stale) EXPECT_FALSE(fs::exists(at(name))) << name;
    for (auto const& name : kept) EXPECT_TRUE(fs::exists(at(name))) << name;
}

TEST(Files, MissingAndFailingReads) {
    test::TempDir dir;
    auto missing = platform::read_file_or_missing(dir.path() / "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    // A folder can be opened for reading, but reading it fails with EISDIR, which is 21 on Linux.
    auto err = platform::read_file(dir.path());
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("(os error 21)"), std::string::npos) << err.error().text;
    // The folder "no" was never made, so the temporary file cannot be created.
    auto bad = platform::replace_file(dir.path() / "no" / "x", dir.path() / "no" / ".x.tmp", "z");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("could not write ", 0), 0u);
}

TEST(Files, AnExclusiveCopyKeepsItsSourcesTimesAndNeverWritesThroughALink) {
    test::TempDir dir;
    auto const from = dir.path() / "index";
    std::ofstream(from) << "index bytes";
    // The first entry is the access time, the second the modification time. Nonzero nanoseconds
    // show up a copy that keeps whole seconds only.
    struct timespec const times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'001, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    auto const folder = platform::make_private_temp_folder("palvenor-test-copy-");
    ASSERT_TRUE(folder) << folder.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto const to = *folder / "copy";
    ASSERT_TRUE(platform::copy_file_exclusive(from, to));
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    std::ifstream in(to);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "index bytes");

    // A file or a link already there is refused; so is a source that is no regular file.
    auto const target = dir.path() / "target";
    // The link dangles: a plain create would follow it and make target, which is why target's
    // absence is checked afterwards.
    std::filesystem::create_symlink(target, *folder / "planted");
    EXPECT_FALSE(platform::copy_file_exclusive(from, *folder / "planted"));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(platform::copy_file_exclusive(from, to));
    EXPECT_FALSE(platform::copy_file_exclusive(dir.path(), *folder / "dir"));
    // This folder was made from a prefix alone, apart from dir, so the test removes it itself.
    std::filesystem::remove_all(*folder);
}

TEST(Files, FoldersCompareByComponents) {
    EXPECT_TRUE(platform::same_folder("/a/b", "/a/b/"));
    EXPECT_TRUE(platform::same_folder("/a/./b", "/a/b"));
    // "/a/lane-1" is a leading part of the string "/a/lane-10", yet the last components differ.
    EXPECT_FALSE(platform::same_folder("/a/lane-1", "/a/lane-10"));
}
