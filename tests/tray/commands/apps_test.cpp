// ctest-label: tray
// The Apps tab's commands through the page's dispatch: pictures by hash, the three refusals, and what
// the program picker answers for each kind of choice.
#include "tray/commands/apps.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Runs the app commands by name through a CommandApp and compares what they answer. Each test
// first prepares files under the app's home, or the answers of the shell's file dialog, then
// checks the returned JSON value together with config.json or the shell's records. Pictures come
// back as data addresses, so decode_base64 turns them into bytes again to be compared with what
// was written.
std::string decode_base64(std::string const& text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // Base64 decodes to at most three bytes for four characters, so a buffer of the text's size is
    // large enough. With no end pointer given, sodium also fails when characters are left over
    // after the decoded part.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "not base64";
    out.resize(length);
    return out;
}

TEST(AppCommands, IconsAnswerOneMemberPerHashInOrder) {
    test::CommandApp app;
    std::string const good(32, 'a');
    std::string const other = "0123456789abcdef0123456789abcdef";
    // The length is given because the ninth byte is zero; without it the string would end after
    // eight bytes.
    std::string const bytes("\x89PNG\r\n\x1a\n\0picture", 16);
    // The badly named files exist as well, so a null for them comes from the name and not from a
    // missing file.
    for (auto const& name : {good, std::string(31, 'b'), std::string(33, 'c'), std::string(32, 'D')})
        test::write_file(app.home / "icons" / (name + ".png"), bytes);

    EXPECT_EQ(app.call("app_icons", {{"hashes", Value::array()}}), Value::object());
    // Six hashes are asked in unsorted order, so the sorted keys checked below do not simply
    // follow the request.
    auto const answer = app.call("app_icons", {{"hashes", {good, std::string(31, 'b'), std::string(33, 'c'),
                                                            std::string(32, 'D'), other, good}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 5u);   // the hash asked twice: one member
    std::vector<std::string> keys;
    for (auto const& item : answer->items()) keys.push_back(item.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The first three have a wrong length or capital letters; the last is well formed but has no
    // file.
    for (auto const& key : {std::string(31, 'b'), std::string(33, 'c'), std::string(32, 'D'), other})
        EXPECT_TRUE((*answer)[key].is_null()) << key;
    auto const url = (*answer)[good].get<std::string>();
    ASSERT_TRUE(url.starts_with("data:image/png;base64,")) << url;
    // The prefix checked above is 22 characters long; the picture's base64 text starts right after
    // it.
    EXPECT_EQ(decode_base64(url.substr(22)), bytes);
}

TEST(AppCommands, RefusalsKeepTheSettings) {
    test::CommandApp app;
    test::write_file(app.home / "config.json", R"({"apps":[{"id":"vim","name":"Vim","path":"/usr/bin/vim"}]})");
    auto const before = test::read_text(app.home / "config.json");
    struct Case { char const* command; Value args; char const* text; };
    // An id is compared as given, so " vim" does not match "vim", while a path of spaces alone
    // counts as no path.
    Case const cases[] = {
        {"app_remove", {{"id", " vim"}}, "That app was not added on this computer."},
        {"app_hide", {{"path", "   "}}, "Say which app to remove."},
        {"app_restore", {{"path", "/usr/bin/vim"}}, "That app is not removed on this computer."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(test::failure_text(app.call(c.command, c.args)), c.text) << c.command;
        EXPECT_EQ(test::read_text(app.home / "config.json"), before) << c.command;
    }
    // Spaces around a path are dropped, so these two differently padded texts mean the same
    // program.
    EXPECT_EQ(app.call("app_hide", {{"path", " /usr/bin/vim "}}), Value(nullptr));
    EXPECT_EQ(app.call("app_restore", {{"path", "/usr/bin/vim  "}}), Value(nullptr));
    EXPECT_EQ(test::failure_text(app.call("app_remove", {{"id", "vim"}})), "That app was not added on this computer.");
}

TEST(AppCommands, PickerAnswersALocalPathOrNull) {
    test::CommandApp app;
    struct Case { DialogPick pick; Value answer; };
    // A cancelled dialog and a choice that is no local file both answer null. Byte 0xFF cannot
    // occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD.
    Case const cases[] = {
        {std::nullopt, nullptr},
        {"/usr/bin/vim", "/usr/bin/vim"},
        {"file:///opt/My%20Tool/run.sh", "/opt/My Tool/run.sh"},
        {"https://example.com/tool", nullptr},
        {std::string("/opt/t\xff" "ol"), "/opt/t\xEF\xBF\xBDol"},
    };
    for (auto const& c : cases) {
        app.shell.answer_dialogs(c.pick);
        EXPECT_EQ(app.call("app_pick"), c.answer) << c.pick.value_or("(cancelled)");
    }
    auto const shown = app.shell.records("pick_file");
    ASSERT_EQ(shown.size(), std::size(cases));
    // No parent window: the picker stands on its own.
    EXPECT_EQ(shown[0].detail, (Value{{"title", "Add an app"}, {"start", "/usr/bin"}, {"parent", false}}));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
