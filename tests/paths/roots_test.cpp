// ctest-label: paths
#include "workspace-paths/roots.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using test::TempDir;

json::Value parse(char const* text) { return json::Value::parse(text); }

TEST(RootsFromItems, BuildsTheRootsThisComputerSees) {
    struct Case {
        char const* what;
        char const* items;
        std::map<std::string, std::string> overrides;
        std::vector<RootEntry> expected;
    };
    Case const cases[] = {
        {"not an array", R"({"name":"a","linux":"/a"})", {}, {}},
        {"kept in order, trimmed, other systems ignored",
         R"([{"name":"projects","linux":"  /srv/p \t","windows":"D:\\P"},{"name":"media","linux":"/m"}])",
         {},
         {{"projects", "/srv/p"}, {"media", "/m"}}},
        {"a number as name, a blank folder, no folder, not an object",
         R"([{"name":7,"linux":"/x"},{"name":"b","linux":"  "},{"name":"c","windows":"C:\\c"},"d",
             {"name":"e","linux":"/e"}])",
         {},
         {{"e", "/e"}}},
        {"override replaces, a blank override hides, an unlisted override adds nothing",
         R"([{"name":"a","linux":"/a"},{"name":"b","linux":"/b"},{"name":"c","windows":"C:\\c"}])",
         {{"a", " /local/a "}, {"b", "  "}, {"c", "/local/c"}, {"zz", "/zz"}},
         {{"a", "/local/a"}, {"c", "/local/c"}}},
        {"an override for the empty name still leaves the entry nameless",
         R"([{"linux":"/x"}])", {{"", "/y"}}, {}},
        {"two roots of one name are both kept",
         R"([{"name":"a","linux":"/1"},{"name":"a","linux":"/2"}])", {}, {{"a", "/1"}, {"a", "/2"}}},
        {"unicode white space is trimmed",
         "[{\"name\":\"a\",\"linux\":\"\\u00a0\\u2003/a\\u3000\"}]", {}, {{"a", "/a"}}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(roots_from_items(parse(c.items), "linux", c.overrides), c.expected) << c.what;
    }
}

TEST(RootsFromItems, PresentNamesAndIndex) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "dir");
    std::ofstream(tmp.path() / "file") << "x";
    fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link-dir");
    fs::create_symlink(tmp.path() / "file", tmp.path() / "link-file");
    fs::create_symlink(tmp.path() / "nothing", tmp.path() / "link-broken");
    auto const at = [&](char const* name) { return (tmp.path() / name).string(); };
    std::vector<RootEntry> const roots = {
        {"dir", at("dir")},           {"file", at("file")},         {"missing", at("missing")},
        {"linkdir", at("link-dir")},  {"linkfile", at("link-file")}, {"broken", at("link-broken")},
        {"dir", at("dir") + "/"},
    };
    EXPECT_EQ(present_root_names(roots), (std::vector<std::string>{"dir", "linkdir", "dir"}));

    fs::remove_all(tmp.path() / "dir");
    EXPECT_TRUE(present_root_names(roots).empty());  // looked at anew on every call

    auto const index = index_roots({{"b", "/1"}, {"a", "/2"}, {"b", "/3"}});
    EXPECT_EQ(index.dump(), R"({"b":"/3","a":"/2"})");
}


// Splits, joins and full-path checks are text rules: nothing is looked up.
TEST(WorkspacePath, TextRules) {
    struct Split { char const* text; bool is_root; char const* name; char const* inner; };
    Split const splits[] = {
        {"projects:", true, "projects", ""},
        {"projects:a/b:c", true, "projects", "a/b:c"},
        {"ab:x", true, "ab", "x"},
        {"a-_9:x", true, "a-_9", "x"},
        {"x:y", false, "", ""},                 // one character
        {"Projects:a", false, "", ""},          // upper case
        {"9ab:x", false, "", ""},
        {"ab.c:x", false, "", ""},
        {"https://example.com/x", false, "", ""},  // "//" after the colon
        {"projects://x", false, "", ""},
        {":x", false, "", ""},
        {"noroot", false, "", ""},
        {" projects:x", false, "", ""},          // not trimmed here
        {"a/b:c", false, "", ""},                // only the first ":" counts
    };
    std::string const forty(40, 'a'), forty_one(41, 'a');
    for (auto const& c : splits) {
        auto const got = split_root_prefix(c.text);
        ASSERT_EQ(got.has_value(), c.is_root) << c.text;
        if (got) {
            EXPECT_EQ(got->first, c.name) << c.text;
            EXPECT_EQ(got->second, c.inner) << c.text;
        }
    }
    EXPECT_TRUE(split_root_prefix(forty + ":x"));
    EXPECT_FALSE(split_root_prefix(forty_one + ":x"));

    struct Join { char const* root; char const* inner; char const* joined; };
    Join const joins[] = {
        {"/srv/Projects/", "a/./b//c", "/srv/Projects/a/b/c"},
        {"/srv/Projects", "a\\b", "/srv/Projects/a/b"},
        {"/srv/Projects//", "", "/srv/Projects"},
        {"/srv/Projects", "/", "/srv/Projects"},
        {"/", "", "/"},
        {"/", "x", "/x"},
        {"///", "x", "/x"},
        {"", "", "/"},
        {"/srv", "a/.../b", "/srv/a/.../b"},
    };
    for (auto const& c : joins) EXPECT_EQ(join_root_path(c.root, c.inner), c.joined) << c.root << " + " << c.inner;

    EXPECT_TRUE(is_full_path("/x"));
    EXPECT_FALSE(is_full_path("x/y"));
    EXPECT_FALSE(is_full_path("C:\\Work"));
}

class ResolveRootPath : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(tmp.path());
        fs::create_directories(base / "proj" / "a" / "b");
        fs::create_directories(base / "outside" / "x");
        std::ofstream(base / "proj" / "file.txt") << "x";
        fs::create_directory_symlink(base / "outside", base / "proj" / "out");
        fs::create_directory_symlink(base / "proj" / "a", base / "proj" / "back");
        roots = {{"projects", (base / "proj").string() + "/"},
                 {"gone", (base / "gone").string()},
                 {"other", (base / "outside").string()},
                 {"projects", (base / "outside").string()}};
    }
    std::string fill(std::string text) const {
        for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;) text.replace(at, 5, base.string());
        return text;
    }
    TempDir tmp;
    fs::path base;
    std::vector<RootEntry> roots;
};

TEST_F(ResolveRootPath, AnswersEachPlaceOrItsMessage) {
    using K = PathErrorKind;
    struct Case {
        char const* text;
        Shared shared;
        MustExist must;
        char const* place;  // nullptr: an error
        K kind;
        char const* message;
    };
    auto const S = Shared::Yes, P = Shared::No;
    auto const Y = MustExist::Yes, N = MustExist::No;
    Case const cases[] = {
        {"projects:", P, Y, "{tmp}/proj", {}, nullptr},
        {" projects:/ ", S, Y, "{tmp}/proj", {}, nullptr},
        {"projects:a/./b", P, Y, "{tmp}/proj/a/b", {}, nullptr},
        {"projects:a\\b", P, Y, "{tmp}/proj/a/b", {}, nullptr},
        {"projects:back/b", S, Y, "{tmp}/proj/a/b", {}, nullptr},  // a link that stays inside
        {"projects:file.txt", P, Y, "{tmp}/proj/file.txt", {}, nullptr},
        {"projects:a/./b//c", P, N, "{tmp}/proj/a/b/c", {}, nullptr},
        {"projects:new/sub", P, N, "{tmp}/proj/new/sub", {}, nullptr},
        {"projects:a/...", P, N, "{tmp}/proj/a/...", {}, nullptr},
        {"projects:new/sub", P, Y, nullptr, K::NotFound, "projects:new/sub does not exist on this computer"},
        {"projects:a/../b", P, N, nullptr, K::Refused, "projects:a/../b climbs out of its storage root"},
        {"projects:..", P, N, nullptr, K::Refused, "projects:.. climbs out of its storage root"},
        {"projects:a\\..", P, N, nullptr, K::Refused, "projects:a\\.. climbs out of its storage root"},
        {"gone:..", P, N, nullptr, K::Refused, "gone:.. climbs out of its storage root"},  // before the folder
        {"projects:out", P, Y, nullptr, K::Refused, "projects:out leads out of its storage root through a link"},
        {"projects:out/x", P, Y, nullptr, K::Refused, "projects:out/x leads out of its storage root through a link"},
        {"projects:out/new", P, N, nullptr, K::Refused,
         "projects:out/new leads out of its storage root through a link"},
        {"projects:out/new", P, Y, nullptr, K::NotFound, "projects:out/new does not exist on this computer"},
        {"nosuch:x", P, Y, nullptr, K::NotFound, "This computer does not see the storage root nosuch"},
        {"gone:x", P, Y, nullptr, K::NotFound, "This computer does not see the storage root gone: {tmp}/gone is not there"},
        {"", P, Y, nullptr, K::Refused, "No path was given"},
        {" \t\n", S, N, nullptr, K::Refused, "No path was given"},
        {"Projects:a", P, Y, nullptr, K::Refused, "Projects:a is not a full path"},
        {"https://example.com/a", P, Y, nullptr, K::Refused, "https://example.com/a is not a full path"},
        {"x:y", P, Y, nullptr, K::Refused, "x:y is not a full path"},
        {"proj/a", P, N, nullptr, K::Refused, "proj/a is not a full path"},
        {"{tmp}/outside/x", P, Y, "{tmp}/outside/x", {}, nullptr},
        {" {tmp}/proj/out/x ", P, Y, "{tmp}/outside/x", {}, nullptr},
        {"{tmp}/proj/a/../a/b", P, Y, "{tmp}/proj/a/b", {}, nullptr},
        {"{tmp}/outside/x", S, Y, "{tmp}/outside/x", {}, nullptr},  // inside the root "other"
        {"{tmp}/proj/new/x", S, N, "{tmp}/proj/new/x", {}, nullptr},
        {"{tmp}/missing/a", P, N, "{tmp}/missing/a", {}, nullptr},
        {"{tmp}/missing/a", P, Y, nullptr, K::NotFound, "{tmp}/missing/a does not exist on this computer"},
        {"{tmp}/missing/b/..", P, N, nullptr, K::Refused, "{tmp}/missing/b/.. climbs out with .."},
        {"{tmp}/missing/../x", P, N, nullptr, K::Refused, "{tmp}/missing/../x climbs out with .."},
        {"/", P, Y, "/", {}, nullptr},
    };
    for (auto const& c : cases) {
        auto const got = resolve_root_path(fill(c.text), roots, c.shared, c.must);
        if (c.place) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(got->string(), fill(c.place)) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text << " gave " << got->string();
            EXPECT_EQ(got.error(), (PathError{c.kind, fill(c.message)})) << c.text;
        }
    }
}

TEST_F(ResolveRootPath, SharedHelperReachesOnlyTheRoots) {
    std::vector<RootEntry> const only_proj = {{"gone", (base / "gone").string()}, {"projects", (base / "proj").string()}};
    struct Case { std::string text; std::vector<RootEntry> roots; bool reached; };
    Case const cases[] = {
        {fill("{tmp}/proj/a"), only_proj, true},
        {fill("{tmp}/proj"), only_proj, true},
        {fill("{tmp}/outside/x"), only_proj, false},
        {fill("{tmp}/proj/out/x"), only_proj, false},    // a link out of the root
        {fill("{tmp}/proj-other"), only_proj, false},    // a sibling that shares the name's start
        {"/etc", only_proj, false},
        {fill("{tmp}/proj/a"), {}, false},
    };
    fs::create_directories(base / "proj-other");
    for (auto const& c : cases) {
        auto const got = resolve_root_path(c.text, c.roots, Shared::Yes, MustExist::Yes);
        EXPECT_EQ(got.has_value(), c.reached) << c.text;
        if (!c.reached && !got) {
            EXPECT_EQ(got.error(), (PathError{PathErrorKind::Refused,
                                              c.text + " is not on a storage root this computer sees, and a "
                                                       "shared helper reaches nothing else"}));
        }
        // a personal helper reaches every one of them
        EXPECT_TRUE(resolve_root_path(c.text, c.roots, Shared::No, MustExist::Yes)) << c.text;
    }
}

TEST_F(ResolveRootPath, SeesChangesOnTheNextCall) {
    EXPECT_TRUE(resolve_root_path("other:x", roots, Shared::No, MustExist::Yes));
    fs::remove_all(base / "outside");
    fs::create_directories(base / "elsewhere" / "x");
    fs::create_directory_symlink(base / "elsewhere", base / "outside");
    auto const got = resolve_root_path("other:x", roots, Shared::No, MustExist::Yes);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, base / "elsewhere" / "x");
}

TEST(PathLiesInside, ComparesWholeComponents) {
    EXPECT_TRUE(path_lies_inside("/a/b", "/a/b"));
    EXPECT_TRUE(path_lies_inside("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_lies_inside("/a/b/c", "/"));
    EXPECT_FALSE(path_lies_inside("/a/bc", "/a/b"));
    EXPECT_FALSE(path_lies_inside("/a", "/a/b"));
    EXPECT_FALSE(path_lies_inside("/A/b", "/a"));
}

}  // namespace
}  // namespace palvenor::paths
