// ctest-label: tray
#include "tray/core/page_files.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/tray_app.h"
#include "tray/core/context.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the page files that are built into the program: how they are looked up, how they are
// served and how the table of them is made. PageFiles wraps a table of compressed streams and
// decodes them by key; serve_page_file() adds the fallback to the entry page, the media type and
// the headers. Expected bytes are read from the source and build folders at run time, so both must
// be in place. The last test runs the embedding tool as a process of its own and therefore needs
// it built.
fs::path source_dir() { return PALVENOR_SOURCE_DIR; }

TEST(PageFiles, AnswersEachRequestWithItsFileOrTheEntryPage) {
    PageFiles const files(fixture_page_table());
    auto const index = test::read_text(source_dir() / "tests/tray/page/index.html");
    auto const script = test::read_text(source_dir() / "tests/tray/page/app.js");
    auto const notes = test::read_text(source_dir() / "tests/tray/page/notes.txt");
    auto const font = test::read_text(source_dir() / "tests/tray/sample.woff2");
    auto const icon = test::read_text(source_dir() / "tests/tray/page/icons/32x32.png");
    ASSERT_FALSE(index.empty());
    struct Case {
        char const* path;
        // A reference to one of the texts read above, which must outlive the table of cases.
        std::string const& body;
        char const* type;
    };
    // A path is brought to a key before the lookup: "%74" is "t", so "/no%74es.txt" finds
    // "/notes.txt", and the slash at the end of "/app.js/" is dropped. What still names no key,
    // such as "/settings", gets the entry page.
    Case const cases[] = {
        {"", index, "text/html"},
        {"/", index, "text/html"},
        {"/index.html", index, "text/html"},
        {"/app.js", script, "text/javascript"},
        {"/app.js/", script, "text/javascript"},
        {"/settings", index, "text/html"},
        {"/Index.html", index, "text/html"},   // keys differ by case: the fallback answers
        {"/fonts/sample.woff2", font, "application/font-woff"},   // by its content
        {"/notes.txt", notes, "text/plain"},
        {"/no%74es.txt", notes, "text/plain"},
        {"/icons/32x32.png", icon, "image/png"},
        {"/missing.css", index, "text/html"},   // the entry page stays HTML whatever was asked for
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const response = serve_page_file(files, c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->media_type, c.type);
        // The list is compared in order, and it is the same for scripts, fonts and pictures as for
        // HTML.
        EXPECT_EQ(response->headers, (std::vector<std::pair<std::string, std::string>>{
                                         {"Content-Security-Policy", std::string(kPagePolicy)},
                                         {"X-Content-Type-Options", "nosniff"}}));
    }
}

TEST(PageFiles, AStreamThatDoesNotDecodeToItsEndIsNoFile) {
    auto const& fixture = fixture_page_table();
    // The entries are copied, so that cutting the streams leaves the fixture's own table as it was
    // for other tests.
    std::vector<PageFile> broken(fixture.files.begin(), fixture.files.end());
    for (auto& f : broken) {
        if (f.key == "/app.js") f.stream = f.stream.substr(0, f.stream.size() / 2);
        if (f.key == "/notes.txt") f.stream = "not brotli at all";
        // One missing byte is enough: get() must give nothing rather than the part decoded so far.
        if (f.key == "/fonts/sample.woff2") f.stream = f.stream.substr(0, f.stream.size() - 1);   // no last block
    }
    PageTable const table{broken, fixture.policy};
    PageFiles const files(table);
    EXPECT_FALSE(files.get("/app.js"));
    EXPECT_FALSE(files.get("/notes.txt"));
    EXPECT_FALSE(files.get("/fonts/sample.woff2"));
    // get() itself has no fallback, so an unknown key looks the same to the caller as a broken
    // stream; the entry page comes in with serve_page_file().
    EXPECT_FALSE(files.get("/nothing-here"));
    // Broken neighbours do not spoil a whole entry.
    EXPECT_TRUE(files.get("/index.html"));

    // Without an entry page a path that names no file finds nothing.
    std::vector<PageFile> without_entry;
    for (auto const& f : fixture.files)
        if (f.key != "/index.html") without_entry.push_back(f);
    PageTable const bare{without_entry, fixture.policy};
    EXPECT_FALSE(serve_page_file(PageFiles(bare), "/settings"));
    EXPECT_TRUE(serve_page_file(PageFiles(bare), "/notes.txt"));
}

TEST(PageFiles, TheProgramHoldsExactlyThePageFolderTheFontFilesAndTheMarksPictures) {
    auto const ui = source_dir() / "ui";
    auto const inter = ui / "node_modules/@fontsource-variable/inter";
    // Maps each key to the file on disk that holds its bytes. The font files are named by hand
    // because the walk below leaves out node_modules, where they lie.
    std::map<std::string, fs::path> expected{
        {"/fonts/inter/inter-latin-wght-normal.woff2", inter / "files/inter-latin-wght-normal.woff2"},
        {"/fonts/inter/inter-latin-ext-wght-normal.woff2", inter / "files/inter-latin-ext-wght-normal.woff2"},
        {"/fonts/inter/LICENSE.txt", inter / "LICENSE"},
    };
    // The mark (ui/logo.svg) as the build rendered it.
    for (int const size : kMarkSizes) {
        auto const name = fmt::format("{0}x{0}.png", size);
        expected.emplace("/icons/" + name, fs::path(PALVENOR_BINARY_DIR) / "generated/icons" / name);
    }
    for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
        auto const rel = it->path().lexically_relative(ui).generic_string();
        // Without disable_recursion_pending() the continue would skip just the folder's own entry,
        // and the iterator would still go down into it.
        if (it.depth() == 0 && rel == "node_modules") {
            it.disable_recursion_pending();
            continue;
        }
        // These two are left out at the top level alone; a file of the same name in a subfolder is
        // expected in the program.
        if (it.depth() == 0 && (rel == "package.json" || rel == "package-lock.json")) continue;
        // The key is the path below ui with a slash in front: ui/index.html becomes "/index.html".
        // emplace() keeps an entry already there, so the files named above are not replaced.
        if (it->is_regular_file()) expected.emplace("/" + rel, it->path());
    }
    ASSERT_TRUE(expected.contains("/index.html"));

    PageFiles const files(program_page_table());
    std::set<std::string> keys;
    for (auto const& f : files.entries()) keys.insert(std::string(f.key));
    std::set<std::string> expected_keys;
    for (auto const& [key, path] : expected) expected_keys.insert(key);
    // Comparing whole sets catches both a file that was not embedded and one that should not have
    // been.
    EXPECT_EQ(keys, expected_keys);
    for (auto const& f : files.entries()) {
        SCOPED_TRACE(f.key);
        auto const bytes = test::read_text(expected[std::string(f.key)]);
        EXPECT_EQ(files.get(f.key), bytes);
        // The fonts, compressed already, are kept as they are: their bytes stand in their streams.
        if (f.key.ends_with(".woff2")) {
            // The font must stand in one unbroken piece within its stream, with at most 6 bytes of
            // framing around it: 1000 bytes of font may make a stream of 1006.
            EXPECT_NE(f.stream.find(bytes), std::string_view::npos);
            EXPECT_LE(f.stream.size(), bytes.size() + 6);
        }
    }
    EXPECT_EQ(files.policy(), kPagePolicy);
}

TEST(EmbedPage, AMissingFileOrABrokenEntryPageFailsNamingIt) {
    test::TempDir tmp;
    // Built from kPagePolicy, so the valid pages follow the constant when it changes.
    std::string const policy_meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPagePolicy) + "\">";
    std::string const script = "<script type=\"module\" src=\"/app.js\"></script>";
    struct Case {
        char const* name;
        std::string index;   // "" writes no index.html
        std::vector<std::string> extra;
        std::string named;   // what the failure must name
    };
    // Each case spoils one thing and keeps the rest valid. In "policy-late" the policy is present
    // but comes after the script, which counts as not having it; in "no-entry" the script names
    // /main.js while the folder holds app.js.
    Case const cases[] = {
        {"no-font", policy_meta + script, {"/fonts/a.woff2=" + (tmp.path() / "nowhere.woff2").string()},
         (tmp.path() / "nowhere.woff2").string()},
        {"no-index", "", {}, "index.html is missing"},
        {"no-policy", script, {}, "does not hold the page's security policy"},
        {"policy-late", script + policy_meta, {}, "does not hold the page's security policy"},
        {"other-policy", "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">" + script, {},
         "another security policy"},
        {"inline", policy_meta + "<script>alert(1)</script>", {}, "inline script"},
        {"no-entry", policy_meta + "<script type=\"module\" src=\"/main.js\"></script>", {}, "/main.js"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps one case's page from being found by the next.
        auto const root = tmp.path() / c.name;
        fs::create_directories(root);
        test::write_file(root / "app.js", "export {};\n");
        if (!c.index.empty()) test::write_file(root / "index.html", c.index);
        platform::ProcessOptions options;
        options.argv = {std::string(PALVENOR_BINARY_DIR) + "/tray/palvenor-embed-page", "--out",
                        (root / "table.cpp").string(), "--name", "t", "--root", root.string()};
        // Each extra is a pair of key and source path joined by "=", passed behind its own --file.
        for (auto const& e : c.extra) {
            options.argv.push_back("--file");
            options.argv.push_back(e);
        }
        auto const ran = platform::run(options, "", 60s);
        // Tells a tool that could not be run from one that ran and refused its input, which is
        // what the exit code 1 below stands for.
        ASSERT_TRUE(ran) << ran.error().text;
        EXPECT_EQ(ran->status.code, 1);
        EXPECT_NE(ran->err.find(c.named), std::string::npos) << ran->err;
        // A failed run must leave no output behind that a later build step could take for a
        // finished table.
        EXPECT_FALSE(fs::exists(root / "table.cpp"));
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
