// ctest-label: tray
#include "tray/core/settings.h"

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks how the paused flag is read from and written to app.json in the app's home folder.
// load_app_settings() reads the file and settings_paused() draws the flag from the result, while
// save_paused() changes that one key and writes the rest back. Saving takes an AppState, of which
// these tests fill in nothing but the home.
AppState state_at(fs::path const& home) { return AppState{.home = home}; }

TEST(AppSettings, OnlyTheValueTrueMeansPaused) {
    test::TempDir tmp;
    struct Case {
        char const* file;   // nullptr: no app.json
        bool paused;
    };
    Case const cases[] = {
        {nullptr, false},
        {R"({"paused":true})", true},
        {"{\n  \"paused\": true\n}\n", true},
        {R"({"paused":false})", false},
        {R"({"paused":"true"})", false},
        {R"({"paused":1})", false},
        {"null", false},
        {"[true]", false},
        {"", false},
        {"{", false},
        {R"({"paused":true} x)", false},
        {"\xEF\xBB\xBF{\"paused\":true}", false},   // a byte-order mark is no JSON
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        // Clears the previous case's file, so that a nullptr case really finds none. Removing a
        // file that is not there is no error, as in the first round.
        fs::remove(tmp.path() / "app.json");
        if (c.file) test::write_file(tmp.path() / "app.json", c.file);
        EXPECT_EQ(settings_paused(load_app_settings(tmp.path())), c.paused);
    }
}

TEST(AppSettings, SavingPausedKeepsEveryOtherKeyAndWritesCompact) {
    test::TempDir tmp;
    auto const state = state_at(tmp.path());
    struct Case {
        char const* before;   // nullptr: no app.json
        bool paused;
        char const* after;
    };
    // A key already there changes in its place, a new one goes to the end: "paused" stays before
    // "theme" in the third case and follows it in the second. Content that is not a JSON object,
    // such as "{" or [1,2], is replaced by a new object.
    Case const cases[] = {
        {nullptr, true, R"({"paused":true})"},
        {R"({"theme":"dark"})", true, R"({"theme":"dark","paused":true})"},
        {R"({"paused":true,"theme":"dark"})", false, R"({"paused":false,"theme":"dark"})"},
        {"{\n  \"theme\": \"dark\",\n  \"paused\": false\n}", true, R"({"theme":"dark","paused":true})"},
        {"{", true, R"({"paused":true})"},
        {"null", false, R"({"paused":false})"},
        {"[1,2]", true, R"({"paused":true})"},
        {R"({"name":"Ünïcode \"q\""})", true, R"({"name":"Ünïcode \"q\"","paused":true})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        fs::remove(tmp.path() / "app.json");
        if (c.before) test::write_file(tmp.path() / "app.json", c.before);
        ASSERT_TRUE(save_paused(state, c.paused));
        EXPECT_EQ(test::read_text(tmp.path() / "app.json"), c.after);
    }
    // Written through a temporary file that does not stay behind.
    std::vector<std::string> names;
    // Lists the folder after all the saves; a leftover temporary file would show up as a second
    // name.
    for (auto const& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app.json"});

    // A home that is not there is not made: the write fails with the file system's text.
    auto const gone = state_at(tmp.path() / "missing");
    auto const failed = save_paused(gone, true);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().text.empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
