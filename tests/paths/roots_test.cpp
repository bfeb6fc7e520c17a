// ctest-label: paths
#include "workspace-paths/roots.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace palvenor::paths {
namespace {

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

}  // namespace
}  // namespace palvenor::paths
