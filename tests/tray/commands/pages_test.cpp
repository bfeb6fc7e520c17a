// ctest-label: tray
// Opening pages and folders from the window and adding apps, through the page's dispatch on fixture
// homes: which address or folder each argument leads to and the texts that come back.
#include "tray/commands/pages.h"

#include <gtest/gtest.h>

#include "helper/src/actions/apps.h"
#include "helper/src/home/home.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/tray_commands.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks where open_page, reveal and app_add lead by comparing the complete answer, which is null
// or a new id on success and a plain text on refusal; refused() builds the latter. The approval
// page depends on the view in app.state.pairing, while the other pages and the actions folder
// depend on the pairings written to the home, so the tests set up each of these separately. What
// was really opened is read from the shell's records.
PageAnswer refused(std::string text) { return std::unexpected(json::Value(std::move(text))); }

class Pages : public ::testing::Test {
protected:
    // The first member of each record is taken whatever its key is, so one method serves
    // addresses, files and folders. It relies on that member being a string.
    std::vector<std::string> opened(std::string const& what) {
        std::vector<std::string> texts;
        for (auto const& r : app.shell.records(what)) texts.push_back(r.detail.begin()->get<std::string>());
        return texts;
    }

    test::CommandApp app;
};

TEST_F(Pages, OpenPageOpensTheApprovalPageOrTheWorkspacesPages) {
    auto const no_page = refused(kNoPageYet);
    EXPECT_EQ(app.call("open_page", {{"page", "approve"}}), no_page);
    // This view has no approval address yet, so the answer is the same as with no pairing at all.
    app.state.pairing.set(PairingView{.state = "starting", .mode = "personal"});
    EXPECT_EQ(app.call("open_page", {{"page", "approve"}}), no_page);
    EXPECT_TRUE(opened("open_url").empty());

    // With nothing paired, the approval page opens whatever `workspace` says; the others cannot.
    app.state.pairing.set(PairingView{.state = "waiting", .approve_url = "https://acme.palvenor.app/approve?code=AB"});
    EXPECT_EQ(app.call("open_page", {{"page", "approve"}, {"workspace", "nowhere"}}), PageAnswer(nullptr));
    EXPECT_EQ(app.call("open_page", {{"page", "helper"}}), refused(helper::kNotPaired));
    EXPECT_EQ(app.call("reveal", {{"what", "actions"}}), refused(helper::kNotPaired));

    test::write_pairing(app.home, "http://127.0.0.1:4201", "helper-1", "s");
    test::write_pairing(app.home, "http://127.0.0.1:4202", "helper-2", "s");
    struct Case {
        json::Value args;
        std::string url;
    };
    // A workspace is named by its folder, which is host and port joined by a dash. Only the helper
    // page adds the helper's id, and it must be the id of the named pairing: 4202 gives helper-2.
    // The workspace and settings pages share one address.
    for (auto const& c : std::vector<Case>{
             {{{"page", "helper"}, {"workspace", "127.0.0.1-4202"}}, "http://127.0.0.1:4202/?integrations=helpers&helper=helper-2"},
             {{{"page", "workspace"}, {"workspace", "127.0.0.1-4201"}}, "http://127.0.0.1:4201/?integrations=helpers"},
             {{{"page", "settings"}, {"workspace", "127.0.0.1-4202"}}, "http://127.0.0.1:4202/?integrations=helpers"},
         }) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(app.call("open_page", c.args), PageAnswer(nullptr));
        // Records add up over the whole test, so the last one belongs to this case; the first is
        // still the approval page opened before the loop.
        EXPECT_EQ(opened("open_url").back(), c.url);
    }
    EXPECT_EQ(opened("open_url").front(), "https://acme.palvenor.app/approve?code=AB");

    // Several paired and none named: the choice's own texts reach the page unchanged.
    auto const several = helper::pick_workspace(app.home, "").error().text;
    EXPECT_EQ(app.call("open_page", {{"page", "helper"}}), refused(several));
    auto const unknown = helper::pick_workspace(app.home, "elsewhere").error().text;
    EXPECT_EQ(app.call("reveal", {{"what", "actions"}, {"workspace", "elsewhere"}}), refused(unknown));

    // When the shell cannot open the address, its own text becomes the command's refusal.
    app.shell.fail("open_url", "No browser here.");
    EXPECT_EQ(app.call("open_page", {{"page", "workspace"}, {"workspace", "127.0.0.1-4202"}}), refused("No browser here."));
}

TEST_F(Pages, RevealShowsTheLogOrMakesAndOpensTheActionsFolder) {
    // Nothing is paired yet and "anything" names no workspace, so showing the log cannot depend on
    // either.
    EXPECT_EQ(app.call("reveal", {{"what", "log"}, {"workspace", "anything"}}), PageAnswer(nullptr));
    EXPECT_EQ(opened("reveal_file"), std::vector<std::string>{(app.home / "helper.log").string()});

    auto const folder = test::write_pairing(app.home, "http://127.0.0.1:4203", "helper-1", "s");
    // The test makes neither of these two folder levels itself; the check at the end needs both to
    // exist once the command has run.
    auto const custom = app.tmp.path() / "my actions" / "deep";
    test::write_pairing(app.home, "http://127.0.0.1:4204", "helper-2", "s", "personal", {{"actions", custom.string()}});
    // A word other than "log" or "actions" opens the actions folder as well.
    for (auto const* what : {"actions", "anything else"}) {
        EXPECT_EQ(app.call("reveal", {{"what", what}, {"workspace", "127.0.0.1-4203"}}), PageAnswer(nullptr));
        EXPECT_EQ(opened("open_folder").back(), (folder / "actions").string());
        EXPECT_TRUE(fs::is_directory(folder / "actions"));
    }
    EXPECT_EQ(app.call("reveal", {{"what", "actions"}, {"workspace", "127.0.0.1-4204"}}), PageAnswer(nullptr));
    EXPECT_EQ(opened("open_folder").back(), custom.string());
    EXPECT_TRUE(fs::is_directory(custom));
}

TEST_F(Pages, RevealOfAnActionsSettingThatNamesAFileOpensNothing) {
    auto const file = app.tmp.path() / "notes.txt";
    test::write_file(file, "not a folder\n");
    test::write_pairing(app.home, "http://127.0.0.1:4205", "helper-3", "s", "personal", {{"actions", file.string()}});
    // No workspace is named; with a single pairing that one is taken.
    EXPECT_EQ(app.call("reveal", {{"what", "actions"}}),
              refused("The actions folder setting names " + file.string() + ", which is not a folder."));
    EXPECT_TRUE(opened("open_folder").empty());
    EXPECT_TRUE(opened("reveal_file").empty());
    // The unchanged text shows that no folder was put in the file's place.
    EXPECT_EQ(test::read_text(file), "not a folder\n");
}

TEST_F(Pages, AppAddAnswersTheNewIdOrTheRefusal) {
    auto const program = app.tmp.path() / "My_Tool-2.sh";
    test::write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    auto const added = app.call("app_add", {{"name", " My Tool 2 "}, {"path", program.string()}});
    ASSERT_TRUE(added) << added.error().dump();
    ASSERT_TRUE(added->is_string());
    auto const computer = json::parse_or_discarded(test::read_text(app.home / "config.json"));
    // The answered id is the one stored in config.json.
    EXPECT_EQ(computer["apps"][0]["id"], *added);
    auto const again = app.call("app_add", {{"name", "Other"}, {"path", program.string()}});
    // The same program is added once more directly, to get the refusal's text without writing it
    // out here. Both attempts meet the same list only if the refused command before it added
    // nothing.
    auto const refusal = helper::add_app(app.home, "Other", program.string());
    // An error may be read only from a refusal, so this has to hold before the next line.
    ASSERT_FALSE(refusal);
    EXPECT_EQ(again, refused(refusal.error().text));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
