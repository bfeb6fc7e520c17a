// ctest-label: paths
#include "workspace-paths/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using test::TempDir;

// Keeps the order of the places, so comparing the names also checks the sorting.
std::vector<std::string> names_of(std::vector<Place> const& places) {
    std::vector<std::string> names;
    for (auto const& p : places) names.push_back(p.name);
    return names;
}

// Names are compared in lower case, and their bytes decide a tie. "apple" comes before "Zed"
// although "Z" is the smaller byte; "A" and "a" are equal in lower case, so 0x41 goes before 0x61.
TEST(CompareFolderNames, LowerCaseFirstThenBytes) {
    // Each row is in sort order.
    std::vector<std::vector<std::string>> const rows = {
        {"A", "a", "b"},
        {"apple", "Zed"},
        {"ab", "abc", "B"},
        {"ΟΔΟΣ", "οδοςz"},  // a final capital sigma lower-cases to the final form
        {"ib", "İa"},       // the full mapping: İ becomes i and a combining dot
        {"Ä", "ä", "é"},
    };
    for (auto const& row : rows) {
        // Neighbours are compared in both directions, so a comparison that gives the same answer
        // for swapped names fails.
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            EXPECT_TRUE(compare_folder_names(row[i], row[i + 1]) < 0) << row[i] << " before " << row[i + 1];
            EXPECT_TRUE(compare_folder_names(row[i + 1], row[i]) > 0) << row[i + 1] << " after " << row[i];
        }
    }
    EXPECT_TRUE(compare_folder_names("same", "same") == 0);
}

TEST(ListSubfolders, KeepsFoldersAndLinksToFoldersSorted) {
    TempDir tmp;
    auto const dir = fs::canonical(tmp.path());
    // Names with a leading dot are left out, while "_build" and "~tmp" stay. By bytes "_" sorts
    // before the lower-case letters and "~" after them. "A" and "a" need a file system that tells
    // case apart.
    for (char const* name : {"b", "A", "a", ".git", ".cache", "_build", "~tmp", "Zed", "apple"})
        fs::create_directory(dir / name);
    std::ofstream(dir / "file.txt") << "x";
    fs::create_directory_symlink(dir / "b", dir / "link-to-b");
    // Neither this link nor the broken one below leads to a folder, so both are left out.
    fs::create_symlink(dir / "file.txt", dir / "link-to-file");
    fs::create_symlink(dir / "nothing", dir / "broken");

    auto const got = list_subfolders(dir);
    EXPECT_FALSE(got.truncated);
    EXPECT_EQ(names_of(got.folders),
              (std::vector<std::string>{"_build", "A", "a", "apple", "b", "link-to-b", "Zed", "~tmp"}));
    auto const link = std::find_if(got.folders.begin(), got.folders.end(), [](Place const& p) { return p.name == "link-to-b"; });
    ASSERT_NE(link, got.folders.end());
    EXPECT_EQ(link->path, (dir / "link-to-b").string());  // its own name and path, not its target's

    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(list_subfolders(dir / "missing").folders.empty());
}

TEST(ListSubfolders, CapsAtTheLimitAfterSorting) {
    TempDir tmp;
    auto const dir = fs::canonical(tmp.path());
    // Created from d1000 down to d0001, so the order of creation is the reverse of the sort order.
    // The zeros in front make the order of names that of the numbers.
    for (int i = 1000; i >= 1; --i) fs::create_directory(dir / fmt::format("d{:04}", i));
    auto exact = list_subfolders(dir);
    EXPECT_EQ(exact.folders.size(), 1000u);
    // Exactly 1000 folders fit, so nothing was cut off.
    EXPECT_FALSE(exact.truncated);

    // The 1001st folder sorts first and pushes d1000 off the end.
    fs::create_directory(dir / "d0000");
    auto const over = list_subfolders(dir);
    ASSERT_EQ(over.folders.size(), 1000u);
    EXPECT_TRUE(over.truncated);
    EXPECT_EQ(over.folders.front().name, "d0000");
    EXPECT_EQ(over.folders.back().name, "d0999");  // the first 1000 in sort order, not the first read
}

TEST(BrowseFolder, NameParentAndCrumbs) {
    TempDir tmp;
    auto const base = fs::canonical(tmp.path());
    auto const root = base / "Projects";
    fs::create_directories(root / "a" / "b" / "c");
    // The label of the boundary differs from the folder's name on purpose: the first crumb shows
    // "projects", while name shows "Projects".
    BoundaryRoot const boundary{"projects", root};
    auto const crumb = [](std::string name, fs::path const& path) { return Place{std::move(name), path.string()}; };

    auto at_root = browse_folder(root, boundary);
    EXPECT_EQ(at_root.status, "ok");
    EXPECT_EQ(at_root.name, "Projects");
    // Empty at the boundary, so the listing offers no way above it.
    EXPECT_EQ(at_root.parent, "");
    EXPECT_EQ(at_root.crumbs, (std::vector<Place>{crumb("projects", root)}));
    EXPECT_EQ(names_of(at_root.folders), (std::vector<std::string>{"a"}));

    auto inner = browse_folder(root / "a" / "b", boundary);
    EXPECT_EQ(inner.path, (root / "a" / "b").string());
    EXPECT_EQ(inner.name, "b");
    EXPECT_EQ(inner.parent, (root / "a").string());
    EXPECT_EQ(inner.crumbs, (std::vector<Place>{crumb("projects", root), crumb("a", root / "a"), crumb("b", root / "a" / "b")}));

    // Reached through "..": the canonical form is listed.
    auto const dotted = browse_folder(root / "a" / "b" / "c" / "..", boundary);
    EXPECT_EQ(dotted.path, (root / "a" / "b").string());

    // Without a boundary the crumbs run from the top folder.
    auto free = browse_folder(root / "a", std::nullopt);
    EXPECT_EQ(free.parent, root.string());
    ASSERT_FALSE(free.crumbs.empty());
    EXPECT_EQ(free.crumbs.front(), crumb("/", "/"));
    EXPECT_EQ(free.crumbs.back(), crumb("a", root / "a"));
    // The path of root has one element for "/" and one for each folder, and "a" adds one more. For
    // a root of /tmp/x/Projects that is 4 + 1 = 5 crumbs.
    EXPECT_EQ(free.crumbs.size(), std::distance(root.begin(), root.end()) + 1);

    auto top = browse_folder("/", std::nullopt);
    EXPECT_EQ(top.name, "/");
    EXPECT_EQ(top.parent, "");
    EXPECT_EQ(top.crumbs, (std::vector<Place>{crumb("/", "/")}));

    // A folder outside the boundary gets neither parent nor crumbs.
    auto outside = browse_folder(base, boundary);
    // The folder is still listed with "ok": browse_folder uses the boundary for the parent and the
    // crumbs, not to refuse a folder.
    EXPECT_EQ(outside.status, "ok");
    EXPECT_EQ(outside.parent, "");
    EXPECT_TRUE(outside.crumbs.empty());
}

TEST(BrowseFolder, FailuresAreListings) {
    TempDir tmp;
    auto const base = fs::canonical(tmp.path());
    std::ofstream(base / "file.txt") << "x";
    fs::create_symlink(base / "file.txt", base / "link");

    auto const file = browse_folder(base / "link", std::nullopt);
    EXPECT_EQ(file.status, "not_a_folder");
    // The link is resolved first, so the message names the file it leads to and not the link.
    EXPECT_EQ(file.message, (base / "file.txt").string() + " is a file, not a folder");
    EXPECT_EQ(file.path, "");

    auto const missing = browse_folder(base / "x" / ".." / "gone", std::nullopt);
    EXPECT_EQ(missing.status, "not_found");
    // A path that does not exist is repeated as it was asked for, with its "..".
    EXPECT_EQ(missing.message, (base / "x" / ".." / "gone").string() + " is not there on this computer");
    EXPECT_TRUE(missing.crumbs.empty());
}

TEST(BrowseFolder, UnreadableFolderListsNothing) {
    // Permissions do not stop root from reading, so the test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable to root";
    TempDir tmp;
    auto const dir = fs::canonical(tmp.path()) / "locked";
    fs::create_directories(dir / "inner");
    ::chmod(dir.c_str(), 0300);
    // Mode 0300 lets the folder be entered but not read, so its path resolves and its listing
    // fails. The mode is put back right after the call, ahead of the checks, so that the temporary
    // folder can be removed.
    auto const got = browse_folder(dir, std::nullopt);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(got.status, "ok");
    EXPECT_TRUE(got.folders.empty());
    EXPECT_FALSE(got.truncated);
}

TEST(Listing, SerializesEveryKeyInOrder) {
    auto listing = listing_refused("no");
    // Compared as text, because the order of the keys is part of the format. Empty fields are
    // written too, so a reader finds each key in every listing.
    EXPECT_EQ(serialize_listing(listing).dump(),
              R"({"status":"refused","message":"no","path":"","name":"","parent":"","crumbs":[],"folders":[],)"
              R"("truncated":false,"home":"","roots":[],"repo":""})");
    // Changing the status leaves the message alone, so "no" is still in the text below.
    listing.status = "ok";
    listing.crumbs = {{"a", "/a"}};
    listing.truncated = true;
    EXPECT_EQ(serialize_listing(listing).dump(),
              R"({"status":"ok","message":"no","path":"","name":"","parent":"","crumbs":[{"name":"a","path":"/a"}],)"
              R"("folders":[],"truncated":true,"home":"","roots":[],"repo":""})");
    EXPECT_EQ(listing_nowhere("x").status, "nowhere");
    EXPECT_EQ(listing_not_found("x").status, "not_found");
}

}  // namespace
}  // namespace palvenor::paths
