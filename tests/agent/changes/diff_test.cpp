// ctest-label: changes
#include "helper/agent-host/src/changes/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvenor;
using namespace palvenor::agent;

namespace palvenor::agent {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// ChangedFile. A failed comparison then shows, for example, "{k.txt +3 -0}" in place of raw bytes.
inline void PrintTo(ChangedFile const& f, std::ostream* os) {
    *os << "{" << f.path << " +" << f.added << " -" << f.removed << (f.binary ? " binary" : "") << (f.cut ? " cut" : "")
        << "}";
}
}  // namespace palvenor::agent

namespace PALVENOR_TEST_UNIT {

ChangesRecord parsed(std::string_view diff) { return parse_unified_diff("branch", "task/x", "main", "b1", "h1", diff); }

// A section of exactly `size` bytes for `path`: its header, one hunk line, then added lines of "+x...".
std::string section_of(std::string const& path, std::size_t size) {
    std::string out = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n@@ -0,0 +1 @@\n";
    while (out.size() + 64 <= size) out += "+" + std::string(62, 'x') + "\n";
    // Fills the section to the exact size. For "k.txt" and 200, the opening takes 65 bytes and two
    // full lines bring it to 193, so the last line is 7 bytes with five "y", three added lines in
    // all. At least 2 bytes must remain here, otherwise the unsigned subtraction wraps around.
    out += "+" + std::string(size - out.size() - 2, 'y') + "\n";
    return out;
}

// The opening of section_of() without its hunk line, which is what remains in the kept text of a
// section that was cut.
std::string header_of(std::string const& path) {
    return "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n";
}

TEST(DiffParsing, SectionsGiveTheirPathsCountsAndFlags) {
    struct Case {
        char const* name;
        std::string diff;
        std::vector<ChangedFile> files;
    };
    // Renames, mode changes and binary files have no "---" and "+++" lines, so their path must
    // come from other header lines. A deleted file has /dev/null as its new side and is listed
    // under its old path. Once a hunk has begun, only the first character of a line counts: "+++
    // b/other" is an added line and "--- a/other" a removed one, so m.txt keeps its name and gets
    // 2 and 1.
    Case const cases[] = {
        {"a modified file",
         "diff --git a/src/app.c b/src/app.c\nindex 1..2 100644\n--- a/src/app.c\n+++ b/src/app.c\n@@ -1,2 +1,3 @@\n"
         " keep\n+one\n+two\n-gone\n",
         {{"src/app.c", 2, 1, false, false}}},
        {"new and deleted files",
         "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n"
         "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n",
         {{"new.txt", 1, 0, false, false}, {"old.txt", 0, 1, false, false}}},
        {"a pure rename",
         "diff --git a/a.txt b/b.txt\nsimilarity index 100%\nrename from a.txt\nrename to b.txt\n",
         {{"b.txt", 0, 0, false, false}}},
        {"a binary file",
         "diff --git a/img/logo.png b/img/logo.png\nindex 1..2 100644\nBinary files a/img/logo.png and b/img/logo.png differ\n",
         {{"img/logo.png", 0, 0, true, false}}},
        {"a mode change",
         "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n", {{"run.sh", 0, 0, false, false}}},
        {"lines that look like headers inside a hunk",
         "diff --git a/m.txt b/m.txt\n--- a/m.txt\n+++ b/m.txt\n@@ -1,2 +1,2 @@\n+++ b/other\n--- a/other\n+\n"
         "\\ No newline at end of file\n@@ -9 +9 @@\n \n",
         {{"m.txt", 2, 1, false, false}}},
        {"CRLF line ends", "diff --git a/w.txt b/w.txt\r\n--- a/w.txt\r\n+++ b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
         {{"w.txt", 1, 1, false, false}}},
        {"no section", "warning: something\nnot a diff\n", {}},
        {"text before the first section is dropped", "junk\n" + section_of("k.txt", 200), {{"k.txt", 3, 0, false, false}}},
    };
    for (auto const& c : cases) {
        auto const record = parsed(c.diff);
        EXPECT_EQ(record.files, c.files) << c.name;
        EXPECT_EQ(record.source, "branch");
        EXPECT_EQ(record.head_sha, "h1");
        EXPECT_EQ(record.earlier, 0u);
    }
    // A kept diff is the diff itself; a section without a last line end gets one.
    auto const modified = cases[0].diff;
    EXPECT_EQ(parsed(modified).diff, modified);
    EXPECT_EQ(parsed(modified.substr(0, modified.size() - 1)).diff, modified);
    EXPECT_EQ(parsed("no diff\n").diff, "");
}

TEST(DiffParsing, LongSectionsAreCutAndTheKeptTextStaysWithinItsLimit) {
    // A 600,000-byte section: its header lines are kept, its counts cover all of it.
    auto const big = section_of("big.txt", 600'000);
    auto const cut = parsed(big);
    ASSERT_EQ(cut.files.size(), 1u);
    EXPECT_TRUE(cut.files[0].cut);
    // The four lines taken off are the three header lines and the hunk line; each other line of
    // the section is an added one.
    EXPECT_EQ(cut.files[0].added, static_cast<std::uint64_t>(std::count(big.begin(), big.end(), '\n') - 4));
    EXPECT_EQ(cut.diff, header_of("big.txt"));

    // Eight sections of 500,000 bytes are kept (4,000,000 bytes), the ninth is cut, a later 100,000 kept.
    std::string diff;
    // After eight sections, 4,194,304 - 4,000,000 = 194,304 bytes are left. f8 and f9 do not fit
    // and leave only their headers, but the 100,000 bytes of "small" still do, so one cut section
    // must not end the keeping.
    for (int i = 0; i < 10; ++i) diff += section_of("f" + std::to_string(i), 500'000);
    diff += section_of("small", 100'000);
    auto const many = parsed(diff);
    ASSERT_EQ(many.files.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(many.files[i].cut, i >= 8) << i;
    EXPECT_FALSE(many.files[10].cut);
    EXPECT_EQ(many.diff, diff.substr(0, 4'000'000) + header_of("f8") + header_of("f9") + section_of("small", 100'000));
    EXPECT_LE(many.diff.size(), 0x400000u);

    // Header lines of cut sections are kept only while they fit: every file is still listed.
    DiffLimits const tight{.section = 100, .kept = 300};
    // Each 150-byte section is over the section limit of 100, so only headers can be kept. A
    // header for "file-0" is 55 bytes: five make 275, and a sixth would make 330, past 300.
    std::string headers;
    for (int i = 0; i < 10; ++i) headers += section_of("file-" + std::to_string(i), 150);
    auto const listed = parse_unified_diff("branch", "", "", "", "", headers, tight);
    ASSERT_EQ(listed.files.size(), 10u);
    EXPECT_LE(listed.diff.size(), 300u);
    std::string five;
    for (int i = 0; i < 5; ++i) five += header_of("file-" + std::to_string(i));
    EXPECT_EQ(listed.diff, five);
}

TEST(DiffParsing, ADiffFedInPiecesOfAnySizeGivesOneRecord) {
    std::string diff = "preamble\n";
    diff += section_of("a.txt", 700) + section_of("big", 600'000) + section_of("c.txt", 300);
    diff += "diff --git a/d.bin b/d.bin\nBinary files a/d.bin and b/d.bin differ\ndiff --git a/e b/e\r\nold mode 1\r\n";
    diff += "diff --git a/last b/last\n--- a/last\n+++ b/last\n@@ -1 +1 @@\n-x\n+y";
    auto const whole = parsed(diff);
    // Pieces of one byte split every line and marker, 7 bytes split them at shifting points, and
    // 65536 bytes can hold several sections at once. The big section spans many pieces at each
    // size, so its cut must not depend on where a piece ends.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        DiffParser parser;
        for (std::size_t at = 0; at < diff.size(); at += piece) parser.feed(std::string_view(diff).substr(at, piece));
        // The last line, "+y", has no line end, so only finish() can tell the parser that it is
        // complete. It has to come before the results are taken.
        parser.finish();
        EXPECT_EQ(parser.take_diff(), whole.diff) << piece;
        EXPECT_EQ(parser.take_files(), whole.files) << piece;
    }
    // The preamble adds no entry, so the six are a.txt, big, c.txt, d.bin, e and last.
    ASSERT_EQ(whole.files.size(), 6u);
    EXPECT_TRUE(whole.files[1].cut);
    EXPECT_EQ(whole.files[5], (ChangedFile{"last", 1, 1, false, false}));
}

TEST(DiffParsing, TheRecordAsJsonKeepsItsKeyOrder) {
    auto record = parsed(section_of("a.txt", 200));
    // Set by hand, since parsing a single diff leaves it at 0.
    record.earlier = 2;
    auto const value = changes_record_json(record);
    std::vector<std::string> keys;
    for (auto const& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "branch", "base", "base_sha", "head_sha", "diff", "files", "earlier"}));
    EXPECT_EQ(json::write_compact(value["files"]), R"([{"path":"a.txt","added":3,"removed":0,"binary":false,"cut":false}])");
    EXPECT_EQ(value["earlier"], 2);
}

TEST(KeyMatching, TextsMentionKeysOnlyAsWholeWords) {
    struct Case {
        char const* text;
        char const* key;
        bool mentions;
    };
    // Letter case is ignored and separators are interchangeable, so "abc/123" is found in
    // "task-ABC-123". A letter before the key or a further digit after it rules a spot out, but
    // the search goes on: "abc-1234 then abc-123" matches at its second spot. An empty key matches
    // nothing.
    Case const cases[] = {
        {"feature/abc-123-login", "ABC-123", true}, {"abc-1234", "ABC-123", false},
        {"xabc-123", "ABC-123", false},             {"task-ABC-123", "abc/123", true},
        {"abc-1234 then abc-123", "ABC-123", true}, {"anything", "", false},
        {"ABC-123", "ABC-123", true},               {"", "ABC-1", false},
    };
    for (auto const& c : cases) EXPECT_EQ(mentions_key(c.text, c.key), c.mentions) << c.text << " / " << c.key;
}

TEST(KeyMatching, BranchNamesGiveTheirTaskKeys) {
    struct Case {
        char const* name;
        std::vector<std::string> keys;
    };
    // Keys come out in upper case with a hyphen, in the order of the name, so "a_1.b_2" gives A-1
    // and B-2. The part before the number must start with a letter ("2024-01" is no key, "v2-10"
    // is), exactly one separator may stand between them, and the number must end there, which
    // rules out "abc-12x".
    Case const cases[] = {
        {"feature/abc-123-fix", {"ABC-123"}}, {"abc-12-def-34", {"ABC-12", "DEF-34"}}, {"v2-10", {"V2-10"}},
        {"2024-01-fix", {}},                  {"abc--123", {}},                       {"abc-12x", {}},
        {"task-abc-7", {"ABC-7"}},            {"main", {}},                           {"a_1.b_2", {"A-1", "B-2"}},
    };
    for (auto const& c : cases) EXPECT_EQ(branch_task_keys(c.name), c.keys) << c.name;
}

}  // namespace PALVENOR_TEST_UNIT
