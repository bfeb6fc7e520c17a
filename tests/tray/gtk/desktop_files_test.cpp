// ctest-label: shell
#include "tray/gtk/desktop_files.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/desktop_bus.h"
#include "test_support/desktop_session.h"
#include "test_support/files.h"
#include "test_support/own_process.h"
#include "test_support/recording_opener.h"
#include "tray/gtk/file_manager.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each launch of the script appends its arguments, one per line, then a line "--end--".
fs::path recording_program(fs::path const& dir, fs::path const& record) {
    fs::create_directories(dir);
    auto const program = dir / "palvenor-helper";
    // The record's path stands between single quotes in the script, so it must hold no single
    // quote itself. The program's own folder may hold one, since the script never names it.
    test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.string() +
                                  "'\necho --end-- >> '" + record.string() + "'\n");
    // Without the execute bit the desktop could not start the script.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// Polls the record until it holds at least `count` finished launches. After 60 s it returns
// whatever is there, so the caller's comparison fails and prints the partial list.
std::vector<std::vector<std::string>> launches(fs::path const& record, std::size_t count) {
    auto const until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // Starts with one open launch, and each "--end--" line opens the next. The whole file is
        // read again on every pass.
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        // Drops the launch still open: the empty one after the last marker, or one the script is
        // still writing. The lines "a", "--end--", "b" give {{"a"}}, and a record not yet created
        // gives an empty list.
        out.pop_back();
        if (out.size() >= count || std::chrono::steady_clock::now() > until) return out;
        std::this_thread::sleep_for(20ms);   // the launched script is another process
    }
}

TEST(DesktopFiles, ExecArgumentsAreQuotedByTheEntryRules) {
    struct Case {
        char const* word;
        char const* exec;
    };
    // Two layers of escaping add up here. Inside quotes a backslash goes before ", $, ` and \,
    // then the entry's string rules double every backslash: $ becomes \\$ and one backslash
    // becomes four. A percent sign is doubled without needing quotes, and an empty word must
    // become "" or it would vanish from the command.
    Case const cases[] = {
        {"/usr/bin/palvenor-helper", "/usr/bin/palvenor-helper"},
        {"/opt/My Apps/palvenor-helper", "\"/opt/My Apps/palvenor-helper\""},
        {"/opt/it's/p", "\"/opt/it's/p\""},
        {"/opt/\"q\"/p", "\"/opt/\\\\\"q\\\\\"/p\""},
        {"/opt/a$b`c/p", "\"/opt/a\\\\$b\\\\`c/p\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/p", "/opt/100%%/p"},
        {"", "\"\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(exec_argument(c.word), c.exec);
    }
}

class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        session.enter();
        record = session.dir() / "launches.txt";
        // The folder's name has spaces and both kinds of quotes, so each launch through an entry
        // also tests the quoting of the program's path.
        program = recording_program(session.dir() / "a dir with \"quotes\" and 'blanks'", record);
    }
    test::DesktopSession session;
    fs::path record;
    fs::path program;
};

TEST_F(Entries, BothEntriesLaunchTheProgramWithExactlyTheirArguments) {
    ASSERT_TRUE(claim_link_handler(program, {{48, "forty-eight"}, {512, "five hundred"}}));
    // The entry's icon is the mark, each size of it in the hicolor theme.
    for (auto const& [size, png] : {std::pair{48, "forty-eight"}, {512, "five hundred"}})
        EXPECT_EQ(test::read_text(hicolor_folder() / fmt::format("{0}x{0}/apps/com.palvenor.helper-app.png", size)), png);
    ASSERT_TRUE(set_autostart_entry(program, true));
    // The blank, the quotes and the & would split or change the link if a shell or the entry's
    // parser read it again; it must arrive as one argument.
    auto const link = "palvenor-helper://pair?workspace=https%3A%2F%2Fa.example&x='1 2'";

    GDesktopAppInfo* handler = g_desktop_app_info_new_from_filename((applications_folder() / kDesktopFileName).c_str());
    ASSERT_NE(handler, nullptr);
    gchar* icon = g_icon_to_string(g_app_info_get_icon(G_APP_INFO(handler)));
    EXPECT_STREQ(icon, kIconName);
    g_free(icon);
    // The list only borrows the link, hence the const_cast; g_list_free below frees the nodes and
    // not the text.
    GList* uris = g_list_append(nullptr, const_cast<char*>(link));
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(handler), uris, nullptr, &error)) << (error ? error->message : "");
    // Also sets the pointer back to null, which GLib requires before `error` is passed to the
    // second launch.
    g_clear_error(&error);
    g_list_free(uris);
    g_object_unref(handler);
    // Waits for the first launch to be recorded before the second starts. Both append to the same
    // file, so the order checked below depends on it.
    ASSERT_EQ(launches(record, 1), (std::vector<std::vector<std::string>>{{link}}));

    GDesktopAppInfo* login = g_desktop_app_info_new_from_filename((autostart_folder() / kDesktopFileName).c_str());
    ASSERT_NE(login, nullptr);
    // With no link to pass, the program gets just the arguments written in the entry itself.
    EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(login), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(login);
    EXPECT_EQ(launches(record, 2), (std::vector<std::vector<std::string>>{{link}, {"--hidden"}}));

    auto const mime = test::read_text(session.home() / ".config/mimeapps.list");
    EXPECT_NE(mime.find(std::string(kLinkMimeType) + "=" + kDesktopFileName), std::string::npos) << mime;
}

// Launches the entry as the desktop reads it (with `uri` when given); the launcher's error text, or "".
std::string launch_entry(fs::path const& entry, char const* uri) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "the desktop cannot read " + entry.string();
    GList* uris = uri ? g_list_append(nullptr, const_cast<char*>(uri)) : nullptr;
    GError* error = nullptr;
    bool const launched = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
    // Copies the message before g_clear_error frees it.
    std::string const text = launched ? "" : error ? error->message : "not launched";
    g_clear_error(&error);
    g_list_free(uris);
    g_object_unref(info);
    return text;
}

TEST_F(Entries, ProgramPathsWithPercentSignsLaunchAndOnesThatAreNotTextAreRefused) {
    auto const link = "palvenor-helper://pair?workspace=https%3A%2F%2Fa.example";
    // Undoubled, "%u" and "%f" would be read as field codes and replaced at launch. Doubled, the
    // second name stands in the entry as "a %%u, %%f and %%%% b".
    for (char const* folder : {"at 100%", "a %u, %f and %% b", "%"}) {
        SCOPED_TRACE(folder);
        auto const record_file = session.dir() / "percent-launches.txt";
        // Each folder's launches are counted from an empty record.
        fs::remove(record_file);
        auto const percent = recording_program(session.dir() / folder, record_file);
        ASSERT_TRUE(claim_link_handler(percent));
        ASSERT_TRUE(set_autostart_entry(percent, true));
        EXPECT_EQ(autostart_on(percent), true);
        ASSERT_EQ(launch_entry(applications_folder() / kDesktopFileName, link), "");
        EXPECT_EQ(launches(record_file, 1), (std::vector<std::vector<std::string>>{{link}}));
        ASSERT_EQ(launch_entry(autostart_folder() / kDesktopFileName, nullptr), "");
        EXPECT_EQ(launches(record_file, 2), (std::vector<std::vector<std::string>>{{link}, {"--hidden"}}));
    }

    // No entry can hold a path that is not UTF-8 text: refused, and nothing is written.
    fs::remove(applications_folder() / kDesktopFileName);
    // The last folder of the loop left both entries behind; they must be gone for the checks below
    // to show that a refused call writes nothing.
    fs::remove(autostart_folder() / kDesktopFileName);
    auto const bad = recording_program(session.dir() / "caf\xE9", record);
    // The lone byte E9 is not valid UTF-8, so the message shows U+FFFD (EF BF BD) in its place.
    std::string const refusal = session.dir().string() + "/caf\xEF\xBF\xBD/palvenor-helper cannot be started from a "
                                "desktop entry: its path is not UTF-8 text";
    auto const claimed = claim_link_handler(bad);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, refusal);
    auto const login = set_autostart_entry(bad, true);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().text, refusal);
    EXPECT_FALSE(fs::exists(applications_folder() / kDesktopFileName));
    EXPECT_FALSE(fs::exists(autostart_folder() / kDesktopFileName));
    EXPECT_EQ(autostart_on(bad), false);
    // Switching off needs no entry, so a path that no entry can hold is no obstacle.
    EXPECT_TRUE(set_autostart_entry(bad, false));
}

TEST_F(Entries, StartAtLoginIsOnOnlyForThisProgramUnhiddenAndEnabled) {
    auto const file = autostart_folder() / kDesktopFileName;
    EXPECT_EQ(autostart_on(program), false);
    ASSERT_TRUE(set_autostart_entry(program, true));
    EXPECT_EQ(autostart_on(program), true);
    EXPECT_EQ(autostart_on("/usr/bin/another-program"), false);
    auto const written = test::read_text(file);
    struct Case {
        char const* extra;
        bool on;
    };
    // The lines are appended, so they fall into the file's last group. The last case opens a group
    // of its own, whose Hidden key must not count for the entry.
    Case const cases[] = {
        {"Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Action other]\nHidden=true\n", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.extra);
        // Builds on the saved text, so one case's lines do not carry over into the next.
        test::write_file(file, written + c.extra);
        EXPECT_EQ(autostart_on(program), c.on);
    }
    ASSERT_TRUE(set_autostart_entry(program, false));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(set_autostart_entry(program, false));   // already off
    // A folder where the entry would go: the file system's error.
    fs::create_directories(file / "x");
    auto const refused = set_autostart_entry(program, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find(file.string()), std::string::npos) << refused.error().text;
}

// The reveal talks to the session bus through the toolkit's one connection of the process, which
// stays with the first desktop session's bus: a process of its own.
TEST(FileManager, RevealGoesToTheFileManagerElseOpensTheFolder) {
    if (!test::in_own_process()) return test::run_in_own_process();
    test::DesktopSession session;
    ASSERT_TRUE(session.start(false)) << session.failure();
    session.enter();
    auto const file = session.dir() / "some folder" / "report.txt";
    test::write_file(file, "x");
    {
        // Lives only in this block: once it is destroyed, no file manager answers on the bus and
        // the second reveal has to open the folder.
        fakes::FileManagerStandIn manager(session.bus_address());
        ASSERT_TRUE(manager.ready());
        ASSERT_TRUE(reveal_in_file_manager(file));
        auto const shown = manager.wait_for_show(60s);
        ASSERT_TRUE(shown);
        // The file manager is sent a URI, not a path: the blank in "some folder" becomes %20.
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        EXPECT_EQ(*shown, std::vector<std::string>{uri});
        g_free(uri);
    }
    test::RecordingOpener opener;
    ASSERT_TRUE(reveal_in_file_manager(file));
    // The fallback opens the folder that holds the file, not the file itself.
    EXPECT_EQ(opener.calls(1, 60s), std::vector<std::string>{file.parent_path().string()});
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
