// ctest-label: files
#include "helper/src/home/migrate.h"

#include <fstream>

#include <gtest/gtest.h>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Every file under `dir` with its content ("name/" for folders), to see that nothing changed.
std::map<std::string, std::string> snapshot(fs::path const& dir) {
    // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
    // returns.
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(e.path(), dir).string();
        // The entry with a trailing slash makes an empty folder that was created or removed show
        // up as a difference.
        if (e.is_directory()) out[rel + "/"] = "";
        else out[rel] = test::read_text(e.path());
    }
    return out;
}

// One flat file holds both the pairing and the settings of the home. The padded values show
// trimming, the env keys are out of order to show sorting, and the app lacks its optional fields
// to show the defaults.
constexpr char kOldHome[] = R"({
  "workspace": "  https://acme.example:8443 ",
  "helper_id": "h-1",
  "name": " Desk ",
  "mode": "personal",
  "secret_store": " file ",
  "roots": {"work": "/srv/w"},
  "apps": [{"id": "my-a", "name": "A", "path": "/a"}],
  "env": {"B": "2", "A": "1"},
  "updates": false
})";


TEST(Migrate, OldHomeMovesIntoTheCurrentLayout) {
    test::TempDir home;
    test::write_file(home.path() / "config.json", kOldHome);
    test::write_file(home.path() / "secret", "pvh_old\n");
    test::write_file(home.path() / "status.json", "{}");
    test::write_file(home.path() / "actions" / "hello.py", "print('hi')\n");

    ASSERT_TRUE(helper::migrate_layout(home.path()));
    // The folder name is the address without its scheme, with the colon before the port turned
    // into a hyphen.
    auto ws = home.path() / "workspaces" / "acme.example-8443";
    // Only the pairing's fields arrive here, trimmed. The text is compared exactly, so key order,
    // indentation and the final newline are part of what is checked.
    EXPECT_EQ(test::read_text(ws / "config.json"), R"({
  "workspace": "https://acme.example:8443",
  "helper_id": "h-1",
  "name": "Desk",
  "mode": "personal",
  "secret_store": "file",
  "roots": {
    "work": "/srv/w"
  }
}
)");
    EXPECT_EQ(test::read_text(ws / "secret"), "pvh_old\n");
    EXPECT_EQ(test::read_text(ws / "actions" / "hello.py"), "print('hi')\n");
    // The secret and the actions are moved, not copied: a second copy left in the home would fail
    // here.
    EXPECT_FALSE(fs::exists(home.path() / "secret"));
    EXPECT_FALSE(fs::exists(home.path() / "actions"));
    EXPECT_FALSE(fs::exists(home.path() / "status.json"));
    // The home keeps apps, env and updates and loses every pairing field. The app is written out
    // with its defaults, and env is sorted by key.
    EXPECT_EQ(test::read_text(home.path() / "config.json"), R"({
  "apps": [
    {
      "id": "my-a",
      "name": "A",
      "path": "/a",
      "version": "",
      "args": [],
      "env": {}
    }
  ],
  "env": {
    "A": "1",
    "B": "2"
  },
  "updates": false
}
)");
    auto paired = helper::paired_workspaces(home.path());
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].config.helper_id, "h-1");

    // A second run finds nothing to do.
    auto before = snapshot(home.path());
    ASSERT_TRUE(helper::migrate_layout(home.path()));
    EXPECT_EQ(snapshot(home.path()), before);
}

TEST(Migrate, NothingToDo) {
    // The inputs are no file, JSON that is not an object, an empty object, and a workspace or
    // helper id that is blank or not a string. None of them names a pairing, so even status.json
    // must survive. The cast gives the braced list a single element type, which a bare nullptr
    // beside string literals would prevent.
    for (char const* text : {static_cast<char const*>(nullptr), "null", "[1]", "{}", R"({"workspace": 5, "helper_id": "  "})",
                             R"({"workspace": " \t", "apps": []})"}) {
        test::TempDir home;
        if (text) test::write_file(home.path() / "config.json", text);
        test::write_file(home.path() / "status.json", "{}");
        auto before = snapshot(home.path());
        ASSERT_TRUE(helper::migrate_layout(home.path())) << (text ? text : "no file");
        EXPECT_EQ(snapshot(home.path()), before) << (text ? text : "no file");
    }
}

TEST(Migrate, Failures) {
    test::TempDir home;
    auto path = home.path() / "config.json";
    // The text is 14 bytes long and ends where a value should start, hence column 14 in the
    // message.
    test::write_file(path, "{\"workspace\": ");
    auto r = helper::migrate_layout(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, path.string() + " is not valid: EOF while parsing a value at line 1 column 14");

    // The byte 0xFF never occurs in UTF-8, so this is reported as a failure to read and not as
    // invalid JSON. Only the start of the message is compared, because the reason after it is not
    // fixed here.
    test::write_file(path, "{\"workspace\": \"a\xFF\"}");
    r = helper::migrate_layout(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("could not read " + path.string() + ": ", 0), 0u);

    // A damaged pairing in the target folder stops the migration before anything moves.
    test::write_file(path, R"({"workspace": "acme.example", "secret_store": "file"})");
    test::write_file(home.path() / "secret", "s");
    test::write_file(home.path() / "workspaces" / "acme.example" / "config.json", "[");
    auto before = snapshot(home.path());
    r = helper::migrate_layout(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, (home.path() / "workspaces" / "acme.example" / "config.json").string() +
                                  " is not valid: EOF while parsing a list at line 1 column 1");
    // The whole home is compared, so the secret must still be in its old place and the old config
    // untouched.
    EXPECT_EQ(snapshot(home.path()), before);

    // Settings that cannot be read are kept as they are, and the reason is reported.
    fs::remove_all(home.path() / "workspaces");
    // The app has no "name", which breaks the settings but not the pairing. The pairing is saved
    // in its folder all the same, while the home's file keeps its old text, pairing fields
    // included.
    test::write_file(path, R"({"workspace": "acme.example", "helper_id": "h", "apps": [{"id": "a"}]})");
    r = helper::migrate_layout(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, path.string() + " is not valid: missing field `name`");
    EXPECT_EQ(test::read_text(path), R"({"workspace": "acme.example", "helper_id": "h", "apps": [{"id": "a"}]})");
    EXPECT_EQ(helper::load_config(home.path() / "workspaces" / "acme.example")->helper_id, "h");
}

TEST(Migrate, WhatStaysInTheHome) {
    struct Case {
        char const* name;
        char const* old;
        bool folder_paired;     // the workspace folder already holds a pairing
        bool folder_secret;     // it already holds "secret"
        bool folder_actions;    // it already holds "actions"
        // True only where the store is "file" and the folder has neither a pairing nor a secret of
        // its own.
        bool secret_moves;
        // False where the folder is already paired, has its own actions, or the old config names
        // an actions path.
        bool actions_move;
        char const* actions;    // expected `actions` of the saved pairing (nullptr: no pairing saved)
    };
    Case const cases[] = {
        {"keychain secret stays", R"({"workspace":"acme.example","helper_id":"h","secret_store":"keychain"})", false, false, false, false, true, ""},
        {"empty store stays", R"({"workspace":"acme.example","helper_id":"h"})", false, false, false, false, true, ""},
        {"folder holds a secret", R"({"workspace":"acme.example","helper_id":"h","secret_store":"file"})", false, true, false, false, true, ""},
        {"folder holds actions", R"({"workspace":"acme.example","helper_id":"h","secret_store":"file"})", false, false, true, true, false, "HOME_ACTIONS"},
        {"actions named elsewhere", R"({"workspace":"acme.example","helper_id":"h","actions":"/srv/a"})", false, false, false, false, false, "/srv/a"},
        {"folder already paired", R"({"workspace":"acme.example","helper_id":"h","secret_store":"file"})", true, false, false, false, false, nullptr},
        {"bad roots give none", R"({"workspace":"acme.example","helper_id":"h","roots":{"a":"/a","b":1}})", false, false, false, false, true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        auto ws = home.path() / "workspaces" / "acme.example";
        test::write_file(home.path() / "config.json", c.old);
        // Each case starts with a secret, an action and a status in the home, so that moving and
        // staying can be told apart.
        test::write_file(home.path() / "secret", "home-secret");
        test::write_file(home.path() / "actions" / "a.py", "a");
        test::write_file(home.path() / "status.json", "{}");
        // The different helper id shows which pairing wins: the one already in the folder is kept,
        // and the old one is not written over it.
        if (c.folder_paired) test::write_file(ws / "config.json", R"({"workspace":"https://acme.example","helper_id":"other"})");
        if (c.folder_secret) test::write_file(ws / "secret", "folder-secret");
        if (c.folder_actions) test::write_file(ws / "actions" / "b.py", "b");

        ASSERT_TRUE(helper::migrate_layout(home.path()));
        EXPECT_EQ(fs::exists(home.path() / "secret"), !c.secret_moves);
        EXPECT_EQ(fs::exists(home.path() / "actions"), !c.actions_move);
        // The old status goes in every case, even where the secret and the actions stay behind.
        EXPECT_FALSE(fs::exists(home.path() / "status.json"));
        if (c.secret_moves) {
            EXPECT_EQ(test::read_text(ws / "secret"), "home-secret");
        }
        if (c.folder_secret) {
            EXPECT_EQ(test::read_text(ws / "secret"), "folder-secret");
        }
        auto config = helper::load_config(ws);
        ASSERT_TRUE(config);
        if (!c.actions) {
            EXPECT_EQ(config->helper_id, "other");
        } else {
            std::string want = c.actions;
            // The temporary path is known only at run time, so the table holds a marker. Actions
            // that stay in the home are recorded by absolute path, so that the pairing still
            // points at them.
            if (want == "HOME_ACTIONS") want = fs::absolute(home.path() / "actions").string();
            EXPECT_EQ(config->actions, want);
            EXPECT_EQ(config->workspace, "acme.example");  // trimmed, not normalised
            // In the "bad roots" case the valid entry "a" is dropped along with "b", whose value
            // is a number: one bad entry empties the whole set.
            EXPECT_TRUE(config->roots.empty());
        }
        // The pairing fields leave the home's config even where the folder's own pairing was kept,
        // so a later run does not find them again.
        auto home_config = test::read_text(home.path() / "config.json");
        EXPECT_EQ(home_config.find("workspace"), std::string::npos);
        EXPECT_EQ(home_config.find("helper_id"), std::string::npos);
    }

    // A blank workspace with a helper id: the folder "workspace" is consulted, nothing moves.
    test::TempDir home;
    test::write_file(home.path() / "config.json", R"({"workspace":" ","helper_id":"h","secret_store":"file","env":{"X":"1"}})");
    test::write_file(home.path() / "secret", "s");
    test::write_file(home.path() / "status.json", "{}");
    test::write_file(home.path() / "workspaces" / "workspace" / "config.json", "{");
    // The helper id alone is enough to start the migration, and the damaged config in that folder
    // then stops it.
    EXPECT_FALSE(helper::migrate_layout(home.path()));
    fs::remove_all(home.path() / "workspaces");
    ASSERT_TRUE(helper::migrate_layout(home.path()));
    // The store is "file", yet the secret stays: with a blank workspace no pairing is saved and
    // there is no folder to move it to.
    EXPECT_TRUE(fs::exists(home.path() / "secret"));
    EXPECT_FALSE(fs::exists(home.path() / "status.json"));
    EXPECT_FALSE(fs::exists(home.path() / "workspaces"));
    // The pairing fields, secret_store among them, are dropped. An absent apps list is written as
    // an empty one, while an absent "updates" stays absent.
    EXPECT_EQ(test::read_text(home.path() / "config.json"), "{\n  \"apps\": [],\n  \"env\": {\n    \"X\": \"1\"\n  }\n}\n");
}
}  // namespace
