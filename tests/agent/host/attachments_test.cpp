// ctest-label: relay agent
#include "helper/agent-host/src/relay/staging.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "agent/host/jobs_fixture.h"
#include "test_support/files.h"
#include "test_support/serving.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using test::JobsBench;

// The staged name joins the record, which is the second segment after /api/files/, to the cleaned
// file name. Putting the record in front keeps equal file names from different records apart.
TEST(AttachmentStaging, NamesOfStagedFiles) {
    struct Case {
        char const* path;
        std::string name;
        // No value means that the path or the name is refused.
        std::optional<std::string> staged;
    };
    // Unsuitable characters become underscores, and dots and spaces are stripped from the start. A
    // tab is replaced, not stripped, so "\t.\x01name" turns into "_._name" and its dot survives
    // because it no longer leads. The record is never repaired: a space or a dot in it refuses the
    // whole path. A cleaned name may have 150 characters, not 151.
    Case const cases[] = {
        {"/api/files/coll/rec1/stored.png", "a.png", "attachments/rec1-a.png"},
        {"  /api/files/coll/rec_1-B/x  ", "report v2.pdf", "attachments/rec_1-B-report v2.pdf"},
        {"/api/files/rec1", "a.png", std::nullopt},             // one segment only
        {"/api/files/coll/rec 1/x", "a.png", std::nullopt},     // a space in the record
        {"/api/files/coll/rec.1/x", "a.png", std::nullopt},     // a dot in the record
        {"/api/files/coll//x", "a.png", std::nullopt},          // an empty record
        {"/api/files/coll/rec1/x", "..secret", "attachments/rec1-secret"},
        {"/api/files/coll/rec1/x", "r\xc3\xa9sum\xc3\xa9.txt", "attachments/rec1-r_sum_.txt"},
        {"/api/files/coll/rec1/x", "a/b\\c:d", "attachments/rec1-a_b_c_d"},
        {"/api/files/coll/rec1/x", " . . ", std::nullopt},       // only dots and spaces
        {"/api/files/coll/rec1/x", std::string(150, 'n'), "attachments/rec1-" + std::string(150, 'n')},
        {"/api/files/coll/rec1/x", std::string(151, 'n'), std::nullopt},
        {"/api/files/coll1/rec_42/photo.png", "My photo (1).png", "attachments/rec_42-My photo _1_.png"},
        {"/api/files/coll1", "a.png", std::nullopt},             // ends after the collection
        {"/api/files/", "a.png", std::nullopt},
        {"/api/files/coll/rec1", ".env", "attachments/rec1-env"},  // no stored name
        {"/api/files/coll/rec1/x", "...", std::nullopt},
        {"/api/files/coll/rec1/x", "\t.\x01name", "attachments/rec1-_._name"},
    };
    for (auto const& c : cases) EXPECT_EQ(attachment_path(c.path, c.name), c.staged) << c.path << " " << c.name;
    EXPECT_EQ(attachment_file_name(" .env "), "env");
    // This step only replaces characters and strips nothing. Each character outside the kept set
    // gives one underscore however many bytes it has: two for each accented letter, four for the
    // emoji.
    EXPECT_EQ(file_safe_name("r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80-_.pdf"), "r_sum_ _-_.pdf");
}

TEST(AttachmentStaging, RefusalsBeforeAnyDownload) {
    JobsBench b;
    // The session's folder is named here but not created, so the last check can tell whether a
    // refused call made it.
    b.add_session("s1", b.dir.path() / "work");
    struct Case {
        char const* session;
        char const* path;
        char const* name;
        char const* error;
    };
    // Two dots in a row refuse a path even inside a segment, as in "r..x". "/api/files/r" passes
    // that check but has no record segment, so it fails later, as an invalid file name.
    Case const cases[] = {
        {"s1", "/api/file", "a", "only workspace file paths can be staged"},
        {"s1", "/v1/files/c/r/x", "a", "only workspace file paths can be staged"},
        {"s1", "/api/files/c/r..x/y", "a", "only workspace file paths can be staged"},
        {"s1", "/api/files/c/r/../../x", "a", "only workspace file paths can be staged"},
        {"s1", "/api/files/r", "a", "invalid file name"},
        {"s1", "/api/files/c/r/x", "...", "invalid file name"},
        {"nobody", "/api/files/c/r/x", "a", "unknown agent session"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(b.run(b.jobs->stage_attachments(c.session, c.path, c.name)).error().text, c.error) << c.path;
    // No refused call may reach the server, not even the one whose path and name are fine but
    // whose session is unknown.
    EXPECT_TRUE(b.api.log_of("GET", "/api/files/").empty());
    EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "work"));
}

TEST(AttachmentStaging, StagesUpToTheLimitAndNothingBeyond) {
    JobsBench b;
    auto const work = b.dir.path() / "work";
    b.add_session("s1", work);
    // This is 100 * 1024 * 1024 bytes. The limit itself is still accepted; one byte more is
    // refused.
    std::size_t const limit = 104'857'600;
    b.api.put_file("/api/files/c/big/f", std::string(limit, 'x'));
    b.api.put_file("/api/files/c/bigger/f", std::string(limit + 1, 'y'));

    // 100 MiB crosses the loopback twice: generous limits for a loaded machine.
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/bigger/f", "f.bin"), 130'000ms).error().text,
              "file is too large to stage");
    // The size is settled before the folder is created, so a refused download leaves no empty
    // "attachments" behind.
    EXPECT_FALSE(std::filesystem::exists(work / "attachments")) << "nothing written";

    // The spaces around the path are trimmed before the request, as the logged path below shows.
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", " /api/files/c/big/f ", "f.bin"), 130'000ms).value(),
              "attachments/big-f.bin");
    EXPECT_EQ(std::filesystem::file_size(work / "attachments" / "big-f.bin"), limit);
    auto gets = b.api.log_of("GET", "/api/files/");
    // The refused download made a request too, so the accepted one is the second entry. The
    // assertion stops the test before gets[1] could be read out of range.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].path, "/api/files/c/big/f");
    EXPECT_EQ(gets[1].header("Authorization"), b.client->copy_session().token) << "the bare token";

    // No file was put at this path, and the server's status is passed on in the error text.
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/none/f", "f.bin")).error().text, "download failed (404)");
}

// Another local server: another origin.
struct OtherServer {
    httplib::Server server;
    test::ServingThread serving;
    int port = 0;
    // Guards authorizations, which the server's threads fill while the test's thread reads it.
    std::mutex mutex;
    std::vector<std::string> authorizations;  // one per request, "-" for none
    OtherServer() {
        // The pattern matches every path, so whichever GET arrives is recorded and answered.
        server.Get(".*", [this](httplib::Request const& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                authorizations.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
            }
            res.set_content("from elsewhere", "application/octet-stream");
        });
        port = serving.start(server);
    }
    ~OtherServer() { serving.stop(); }  // before the members its answers use go
    // An absolute URL, as a redirect to another origin needs; the port is part of the origin.
    std::string url(std::string const& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

TEST(AttachmentStaging, RedirectsKeepTheTokenAtHome) {
    JobsBench b;
    OtherServer other;
    auto const work = b.dir.path() / "work";
    b.add_session("s1", work);
    b.api.put_file("/api/files/c/home/f", "at home");
    // A hop within the workspace keeps the token; a hop elsewhere goes without it.
    b.api.script("GET", "/api/files/c/r1/f", {.status = 302, .headers = {{"Location", "/api/files/c/home/f"}}});
    // The name comes from the record in the path asked for, r1, and not from the redirect's
    // target, whose record is "home".
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/r1/f", "a.txt")).value(), "attachments/r1-a.txt");
    EXPECT_EQ(test::read_text(work / "attachments" / "r1-a.txt"), "at home");
    EXPECT_EQ(b.api.log_of("GET", "/api/files/c/home/f").at(0).header("Authorization"), b.client->copy_session().token);

    b.api.script("GET", "/api/files/c/r2/f", {.status = 302, .headers = {{"Location", other.url("/stored/f")}}});
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/r2/f", "b.txt")).value(), "attachments/r2-b.txt");
    EXPECT_EQ(test::read_text(work / "attachments" / "r2-b.txt"), "from elsewhere");
    {
        std::lock_guard lock(other.mutex);
        // Exactly one request arrived, and it had no Authorization header at all, not merely an
        // empty one.
        EXPECT_EQ(other.authorizations, std::vector<std::string>{"-"});
    }

    // Five hops are followed, a sixth is not.
    for (int i = 0; i < 6; ++i)
        b.api.script("GET", fmt::format("/api/files/c/loop{}/f", i),
                     {.status = 307, .headers = {{"Location", fmt::format("/api/files/c/loop{}/f", i + 1)}}}, 2);
    // Each loop address redirects twice, once for each run below, so loop5 redirects both times
    // and "five" is not what the first run stages.
    b.api.put_file("/api/files/c/loop5/f", "five");
    b.api.put_file("/api/files/c/loop6/f", "six");
    // From loop1 the hops lead to loop2, 3, 4, 5 and 6: five in all, ending at the stored "six".
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/loop1/f", "c")).value(), "attachments/loop1-c");
    EXPECT_EQ(test::read_text(work / "attachments" / "loop1-c"), "six");
    // Starting at loop0 adds one hop: the fifth reaches loop5, whose redirect to loop6 would be
    // the sixth.
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/loop0/f", "d")).error().text,
              "download failed: too many redirects");
}

TEST(AttachmentStaging, LinksAreNeverFollowed) {
    JobsBench b;
    auto const work = b.dir.path() / "work";
    auto const elsewhere = b.dir.path() / "elsewhere";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(elsewhere);
    b.add_session("s1", work);
    b.api.put_file("/api/files/c/r1/f", "new bytes");

    // A linked "attachments" folder is refused; nothing lands where it points.
    std::filesystem::create_directory_symlink(elsewhere, work / "attachments");
    auto refused = b.run(b.jobs->stage_attachments("s1", "/api/files/c/r1/f", "a.txt"));
    // The error may be read only when there is no value, so the test stops here if the call
    // succeeded.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("could not create attachments dir: ")) << refused.error().text;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    // A link at the staged name is replaced by the file; its target keeps its bytes.
    std::filesystem::remove(work / "attachments");
    // The removal above took away the link itself, not the folder it pointed to, so "elsewhere"
    // can still hold the target file.
    std::filesystem::create_directories(work / "attachments");
    test::write_file(elsewhere / "target", "keep me");
    std::filesystem::create_symlink(elsewhere / "target", work / "attachments" / "r1-a.txt");
    EXPECT_EQ(b.run(b.jobs->stage_attachments("s1", "/api/files/c/r1/f", "a.txt")).value(), "attachments/r1-a.txt");
    EXPECT_FALSE(std::filesystem::is_symlink(work / "attachments" / "r1-a.txt"));
    // Writing through the link would have put the new bytes into the target. Both checks together
    // show that the name was replaced, not opened.
    EXPECT_EQ(test::read_text(work / "attachments" / "r1-a.txt"), "new bytes");
    EXPECT_EQ(test::read_text(elsewhere / "target"), "keep me");
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work / "attachments"), {}), 1);
}

}  // namespace
}  // namespace palvenor::agent
