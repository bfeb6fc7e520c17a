// ctest-label: actions
// The app list from a fake program tree, the user's edits, app pictures through a stand-in producer,
// and mapped network drives from a fixture mount table.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "helper/src/actions/app_icons.h"
#include "helper/src/actions/apps.h"
#include "helper/src/home/config.h"
#include "helper/src/actions/mounts.h"
#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace palvenor::helper {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Copies "<program>.png" to the output path when there is one, and records every pair it reads.
class StandInProducer : public IconProducer {
public:
    // The script reads two lines per pair from standard input, the program and then the output
    // path, and appends just the program to the record. `body` runs ahead of that loop, so a test
    // can delay the script or make it exit before a pair is handled. The closing exit 0 matters: a
    // last program without a picture leaves the loop with a non-zero status, which would otherwise
    // be the script's own.
    StandInProducer(fs::path dir, std::string body = "") : m_dir(std::move(dir)) {
        test::write_file(m_dir / "producer.sh",
              "#!/bin/sh\n" + body +
                  "while read -r p && read -r o; do printf '%s\\n' \"$p\" >> '" + record().string() +
                  "'; [ -f \"$p.png\" ] && cp \"$p.png\" \"$o\"; done\nexit 0\n",
              true);
    }
    // The script gets no arguments, because the pairs reach it through standard input.
    platform::ProcessOptions options() const override {
        platform::ProcessOptions s;
        s.argv = {(m_dir / "producer.sh").string()};
        return s;
    }
    // The first append creates this file, so its absence means that the script has read no pair.
    // The caching test relies on that.
    fs::path record() const { return m_dir / "pairs.txt"; }

private:
    fs::path m_dir;
};

class Apps : public ::testing::Test {
protected:
    // The producer is set through a free function and so outlives the fixture. TearDown clears it,
    // or a later test would still hold a producer whose script belongs to this test's directory.
    void SetUp() override {
        producer = std::make_shared<StandInProducer>(home.path() / "producer");
        set_icon_producer(producer);
    }
    void TearDown() override { set_icon_producer(nullptr); }
    test::TempDir home;
    std::shared_ptr<StandInProducer> producer;
};

TEST(AppRules, SlugsVersionsStemsAndWildcards) {
    // The input starts with spaces and the two UTF-8 bytes of a capital A with umlaut. Both bytes
    // are dropped along with the spaces, letters are lowered and the double dash becomes one,
    // which leaves "rger-test".
    EXPECT_EQ(app_slug("  \xc3\x84rger--Test  "), "rger-test");
    EXPECT_EQ(app_slug("after_effects-"), "after_effects");
    EXPECT_EQ(app_slug("---"), "");
    EXPECT_EQ(version_from_name("Houdini 19.5.303"), "19.5.303");
    // A version may hold a letter between digits, as in 14.0v5, but it ends at a space, so "4.1
    // beta" gives 4.1.
    EXPECT_EQ(version_from_name("Nuke14.0v5"), "14.0v5");
    EXPECT_EQ(version_from_name("Blender 4.1 beta"), "4.1");
    EXPECT_EQ(version_from_name("Word"), "");
    // A space goes in where trailing digits follow a letter directly. Leading digits (2024maya)
    // and digits behind a dash (x-2) leave the stem as it is.
    EXPECT_EQ(stem_name("/x/Maya2024.exe"), "Maya 2024");
    EXPECT_EQ(stem_name("/x/2024maya.exe"), "2024maya");
    EXPECT_EQ(stem_name("/x/x-2.exe"), "x-2");
    EXPECT_TRUE(glob_match("Adobe Photoshop *", "ADOBE PHOTOSHOP 2024"));
    EXPECT_TRUE(glob_match("a*b*c", "aXbYc"));
    // The text must hold "ab" and then "ba" without sharing a character. In "aba" both would need
    // the same b, so the shortest match is "abba".
    EXPECT_FALSE(glob_match("ab*ba", "aba"));
    EXPECT_FALSE(glob_match("maya", "maya2"));
    Placeholders const p{{"pf", {"/x"}}};
    // An unknown placeholder and an unclosed brace both give an empty result, so the braces are
    // not taken as part of a literal path.
    EXPECT_TRUE(expand_path_pattern("{nothing}/x.exe", p).empty());
    EXPECT_TRUE(expand_path_pattern("{pf", p).empty());
    // Backslashes count as separators and a relative pattern starts at the root. at(0) throws on
    // an empty result, so a failed expansion fails the test instead of reading past the end.
    EXPECT_EQ(expand_path_pattern("bin\\sh", p).at(0).path, fs::path("/bin/sh"));
}

TEST_F(Apps, TheListFromAFakeProgramTree) {
    auto const pf = home.path() / "pf";
    auto const pf86 = home.path() / "pf86";
    for (auto const* p : {"Autodesk/Maya2024/bin/maya.exe", "Autodesk/Maya2023/bin/maya.exe",
                          "Side Effects Software/Houdini 19.5.303/bin/houdini.exe", "Adobe/ADOBE PHOTOSHOP 2024/Photoshop.exe",
                          "Microsoft Office/root/Office16/EXCEL.EXE"})
        test::write_file(pf / p, "");
    // The same Excel path under the second root is a different program file, so it must appear as
    // an entry of its own, excel-2.
    test::write_file(pf86 / "Microsoft Office/root/Office16/EXCEL.EXE", "");
    test::write_file(home.path() / "tools/tool", "");
    std::vector<CatalogueApp> rows;
    for (auto row : app_catalogue()) {
        row.linux = row.windows;  // the same patterns, searched in the fake tree
        rows.push_back(row);
    }
    Placeholders const places{{"pf", {pf.string()}}, {"pf86", {pf86.string()}}};
    // Of these four entries just the first reaches the list. "again" matches the Maya programs
    // that the catalogue has already found, "list" gives its path as an array, and the last has a
    // number as its id.
    auto const declared = json::Value::parse(R"([
        {"id": "Tool", "name": "Tool", "linux": ")" + (home.path() / "tools/tool").string() + R"(", "kind": "document"},
        {"id": "again", "name": "Again", "linux": "{pf}/Autodesk/Maya*/bin/maya.exe"},
        {"id": "list", "name": "List", "linux": ["x"]},
        {"id": 1, "name": "Number", "linux": "/bin/sh"}])");
    // The user's own entry stays listed although nothing exists at its path (my-x), but one
    // pointing at a program already found is dropped (my-maya).
    std::vector<ConfiguredApp> const added{{"my-x", "X", (home.path() / "gone/x").string(), "", {"-a"}, {{"K", "V"}}},
                                           {"my-maya", "My Maya", (pf / "Autodesk/Maya2024/bin/maya.exe").string(), "", {}, {}}};
    auto const apps = list_apps_with(home.path(), rows, places, added, declared);
    std::vector<std::string> got;
    for (auto const& a : apps) got.push_back(fmt::format("{}|{}|{}|{}|{}", a.id, a.app, a.name, a.version, a.source));
    // The order is part of the contract: catalogue finds first, then workspace entries, then the
    // user's own, with Maya 2023 before 2024. An id is the app plus its version. Without a version
    // the two Excel entries would clash, so the second gets "-2". A workspace id is lowered to
    // ws-tool while the app field keeps the declared spelling ws-Tool.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "maya-2023|maya|Maya 2023|2023|found",
                       "maya-2024|maya|Maya 2024|2024|found",
                       "houdini-19.5.303|houdini|Houdini 19.5.303|19.5.303|found",
                       "photoshop-2024|photoshop|Photoshop 2024|2024|found",
                       "excel|excel|Excel||found",
                       "excel-2|excel|Excel||found",
                       "ws-tool|ws-Tool|Tool||workspace",
                       "my-x|my-x|X||added",
                   }));
    EXPECT_EQ(apps[1].path, (pf / "Autodesk/Maya2024/bin/maya.exe").string());
    EXPECT_TRUE(apps[6].documents);
    EXPECT_EQ(apps[7].args, (std::vector<std::string>{"-a"}));
    // The dumped texts are compared, so key order counts too. Source, arguments and an empty icon
    // are not part of the output.
    EXPECT_EQ(app_json(apps[0]).dump(), json::Value({{"id", "maya-2023"}, {"app", "maya"}, {"name", "Maya 2023"},
                                                     {"version", "2023"}, {"path", apps[0].path}})
                                            .dump());
    // Hiding goes by path, not by id, and a hidden path that matches no app changes nothing: one
    // entry goes, although two paths are given.
    auto const shown = visible_apps(apps, {apps[0].path, "/elsewhere"});
    EXPECT_EQ(shown.size(), apps.size() - 1);
    EXPECT_EQ(shown[0].id, "maya-2024");
}

TEST_F(Apps, AddRemoveHideAndRestore) {
    auto const program = home.path() / "UE" / "UE5";
    test::write_file(program, "");
    auto const config_file = home.path() / "config.json";
    auto added = add_app(home.path(), " Unreal Editor ", program.string() + " ");
    ASSERT_TRUE(added) << added.error().text;
    // Name and path are both trimmed. The name has no digit, so version 5 comes from the path,
    // whose file is called UE5.
    EXPECT_EQ(*added, (ConfiguredApp{"my-unreal-editor", "Unreal Editor", program.string(), "5", {}, {}}));
    test::write_file(home.path() / "UE" / "other", "");
    // "Unreal  Editor!" reduces to the same slug as the first app, so the id gets a number. A
    // repeated name is accepted, whereas a repeated path is refused in the next check.
    EXPECT_EQ(add_app(home.path(), "Unreal  Editor!", (home.path() / "UE" / "other").string())->id, "my-unreal-editor-2");
    EXPECT_EQ(add_app(home.path(), "Again", program.string()).error().text, "Again is already added.");
    EXPECT_EQ(add_app(home.path(), " ", program.string()).error().text, "Give the app a name.");
    EXPECT_EQ(add_app(home.path(), "X", "/no/such").error().text, "Nothing is at /no/such.");

    EXPECT_TRUE(remove_app(home.path(), "my-unreal-editor-2"));
    // Snapshot of the config taken before four edits that must fail. The comparison after them
    // shows that a refused edit leaves the file's contents as they were.
    auto const before = test::read_text(config_file);
    EXPECT_EQ(remove_app(home.path(), "my-unreal-editor-2").error().text, "That app was not added on this computer.");
    EXPECT_EQ(restore_app(home.path(), "/not/hidden").error().text, "That app is not removed on this computer.");
    EXPECT_EQ(hide_app(home.path(), "  ").error().text, "Say which app to remove.");
    EXPECT_EQ(test::read_text(config_file), before);

    ASSERT_TRUE(hide_app(home.path(), program.string()));
    auto computer = load_computer(home.path()).value();
    EXPECT_TRUE(computer.apps.empty());  // hiding an added app's path deletes the entry
    EXPECT_EQ(computer.hidden_apps, (std::vector<std::string>{program.string()}));
    ASSERT_TRUE(restore_app(home.path(), "  " + program.string() + " "));
    EXPECT_TRUE(load_computer(home.path())->hidden_apps.empty());
    ASSERT_TRUE(hide_app(home.path(), program.string()));
    ASSERT_TRUE(add_app(home.path(), "Back", program.string()));
    EXPECT_TRUE(load_computer(home.path())->hidden_apps.empty());  // adding a hidden program shows it again
}

TEST_F(Apps, PicturesComeFromTheProducerAndAreCached) {
    auto const png = std::string("\x89PNG fake picture", 17);
    auto const a = home.path() / "progs" / "a";
    auto const b = home.path() / "progs" / "b";
    auto const c = home.path() / "progs" / "c";
    for (auto const& p : {a, b, c}) test::write_file(p, "");
    // Programs a and b get identical picture bytes, c gets none. That lets the test tell storage
    // by content from storage by program.
    test::write_file(a.string() + ".png", png);
    test::write_file(b.string() + ".png", png);
    // The list covers a repeated program (a twice), two programs sharing a picture (a and b), one
    // without a picture (c), a missing file, and a path with a line break, which would upset a
    // protocol of one path per line.
    std::vector<App> apps{App{.path = a.string()}, App{.path = a.string()}, App{.path = b.string()}, App{.path = c.string()},
                          App{.path = (home.path() / "progs" / "none").string()}, App{.path = a.string() + "\nx"}};
    extract_app_icons(home.path(), apps);
    auto const key = icon_key(png);
    EXPECT_EQ(apps[0].icon, key);
    EXPECT_EQ(apps[1].icon, key);
    EXPECT_EQ(apps[2].icon, key);
    EXPECT_EQ(apps[3].icon, "");
    EXPECT_EQ(apps[4].icon, "");
    EXPECT_EQ(apps[5].icon, "");
    // Three lines for six apps: the repeated program is asked for once, and neither the missing
    // file nor the path with a line break reaches the producer.
    EXPECT_EQ(test::read_text(producer->record()), a.string() + "\n" + b.string() + "\n" + c.string() + "\n");
    EXPECT_EQ(read_cached_icon(home.path(), key), png);
    EXPECT_EQ(icon_data_url(home.path(), key), "data:image/png;base64,iVBORyBmYWtlIHBpY3R1cmU=");
    size_t files = 0;
    for (auto const& e : fs::directory_iterator(home.path() / "icons")) {
        ++files;
        EXPECT_FALSE(e.path().filename().string().starts_with("drawing-"));
    }
    EXPECT_EQ(files, 4u);  // one picture, three markers

    // Removing the record first makes its absence after the second run proof that the script was
    // not used again.
    fs::remove(producer->record());
    extract_app_icons(home.path(), apps);  // every program has its marker: no producer
    EXPECT_FALSE(fs::exists(producer->record()));
    EXPECT_EQ(apps[0].icon, key);

    // Moving the modification time forward by 10 s makes c count as changed without any waiting.
    // The record then names c alone, since the markers of a and b still hold.
    fs::last_write_time(c, fs::last_write_time(c) + 10s);  // a changed program is tried again
    test::write_file(c.string() + ".png", std::string(kMaxIconBytes + 1, 'x'));
    extract_app_icons(home.path(), apps);
    EXPECT_EQ(test::read_text(producer->record()), c.string() + "\n");
    EXPECT_EQ(apps[3].icon, "");  // over the size cap

    // A key must be exactly 32 lower-case hex digits. The second sample has 31 and the third is
    // upper case; the first would lead out of the icon folder if it were used as a file name.
    for (auto const* bad : {"../config", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789ABCDEF"})
        EXPECT_EQ(read_cached_icon(home.path(), bad), std::nullopt) << bad;
    EXPECT_EQ(icon_data_url(home.path(), "0123456789abcdef0123456789abcdef"), std::nullopt);
}

TEST_F(Apps, AProducerThatHangsOrFailsLeavesNothing) {
    auto const a = home.path() / "progs" / "a";
    test::write_file(a, "");
    test::write_file(a.string() + ".png", "picture");
    // The first body outlasts the 300 ms limit; the second swallows its input and exits with
    // status 3. Both rounds use the same program and home, so the second also depends on the first
    // leaving no marker behind.
    for (char const* body : {"sleep 5\n", "cat > /dev/null; exit 3\n"}) {
        set_icon_producer(std::make_shared<StandInProducer>(home.path() / "bad", body));
        std::vector<App> apps{App{.path = a.string()}};
        auto const start = std::chrono::steady_clock::now();
        extract_app_icons(home.path(), apps, {.producer_limit = 300ms});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(apps[0].icon, "");
        std::error_code ec;
        // With an error code, is_empty returns false for a missing folder, so the folder has to
        // exist and hold nothing. With no marker written, a failed run does not stop a later
        // attempt.
        EXPECT_TRUE(fs::is_empty(home.path() / "icons", ec)) << body;
    }
}

TEST(Mounts, FromAFixtureMountTable) {
    test::TempDir dir;
    // The optional fields before the lone "-" may be absent, as in rows 41 and 43, so type and
    // source are found from the dash rather than by a column number. Rows 22 and 45 are local file
    // systems, row 43 names no share and row 44 repeats row 40, which leaves three mounts. The
    // \040 is the kernel's octal escape for a space.
    std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /mnt/media rw,relatime shared:30 - cifs //NAS/Media rw,vers=3.1.1\n"
        "41 22 0:51 / /mnt/my\\040share rw - smb3 //files.local./Share/Sub/ rw\n"
        "42 22 0:52 / /mnt/data rw master:2 - nfs user@Files:/export/data rw\n"
        "43 22 0:53 / /mnt/data4 rw - nfs4 srv:/ rw\n"
        "44 22 0:50 / /mnt/media rw,relatime shared:30 - cifs //NAS/Media rw\n"
        "45 22 0:54 / /proc rw - proc proc rw\n";
    // Sixty more servers push the count to 63, past the cap, so the size check below tests the
    // cut.
    for (int i = 0; i < 60; ++i) table += fmt::format("{} 22 0:9 / /mnt/s{:02} rw - cifs //srv{:02}/x rw\n", 100 + i, i, i);
    test::write_file(dir.path() / "mountinfo", table);
    auto const mounts = network_mounts_from(dir.path() / "mountinfo");
    ASSERT_EQ(mounts.size(), kMaxMounts);
    // The result is ordered by server, not by table row: row 42 comes first and row 40 third.
    // Server and share are lowered, and the user name, the server's trailing dot and the share's
    // trailing slash are dropped, while the local path keeps its spelling.
    EXPECT_EQ(mounts[0], (Mount{"files", "export/data", "/mnt/data"}));
    EXPECT_EQ(mounts[1], (Mount{"files.local", "share/sub", "/mnt/my share"}));
    EXPECT_EQ(mounts[2], (Mount{"nas", "media", "/mnt/media"}));
    EXPECT_EQ(mounts[3], (Mount{"srv00", "x", "/mnt/s00"}));
    EXPECT_EQ(mount_json(mounts[2]).dump(), R"({"server":"nas","share":"media","path":"/mnt/media"})");
    EXPECT_TRUE(network_mounts_from(dir.path() / "missing").empty());
}

TEST(Mounts, RemoteNamesAndLines) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_remote_name("\\\\NAS\\Media"), (Pair{{"nas", "media"}}));
    EXPECT_EQ(parse_remote_name("https://nas/dav"), (Pair{{"nas", "dav"}}));
    EXPECT_EQ(parse_remote_name("\\\\host@SSL\\DavWWWRoot"), (Pair{{"ssl", "davwwwroot"}}));
    // A remote name needs both a server and a share. A single letter before a colon is read as a
    // drive, so "x:share" is not taken for an NFS source.
    for (auto const* none : {"\\\\server", "C:", "x:share", "plain words", "//srv//"})
        EXPECT_EQ(parse_remote_name(none), std::nullopt) << none;
    // Each line is a local name, a tab and a remote name, with an optional carriage return at the
    // end. A drive gains a backslash (Z: becomes Z:\). With no local name, the remote name itself
    // becomes the path, unchanged, while server and share are still normalised.
    auto const lines = parse_mount_lines("Z:\t\\\\NAS\\Media\r\n\t\\\\nas.local.\\Share\\Sub\\\nnothing here\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Mount{"nas", "media", "Z:\\"}));
    EXPECT_EQ(lines[1], (Mount{"nas.local", "share/sub", "\\\\nas.local.\\Share\\Sub\\"}));
}

}  // namespace
}  // namespace palvenor::helper
