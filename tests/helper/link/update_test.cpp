// ctest-label: cli
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/link/update.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/staging_file.h"
#include "platform/successor.h"
#include "platform/system.h"
#include "test_support/own_process.h"
#include "test_support/signed_builds.h"
#include "test_support/temp_dir.h"

using namespace std::chrono_literals;
using palvenor::fakes::FakeWorkspace;
using palvenor::json::Value;
namespace fs = std::filesystem;
namespace helper = palvenor::helper;
namespace platform = palvenor::platform;

namespace PALVENOR_TEST_UNIT {

using palvenor::test::make_keys;
using palvenor::test::sign;
using palvenor::test::trusted_for;
using Keys = palvenor::test::SigningKeys;
using Server = palvenor::test::BuildServer;

std::string read_all(fs::path const& path) { return palvenor::test::read_text(path); }
void write_all(fs::path const& path, std::string const& bytes) { palvenor::test::write_file(path, bytes); }

// Writes a shell script that stands in for a helper build. Owner permissions are set because a
// newly written file is not runnable, and AcceptsASignedBuildAndSwapsItIn compares against exactly
// these permissions.
void write_program(fs::path const& path, std::string const& body) {
    write_all(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Uses the helper's own hash function; its text form is what the offers carry as their checksum.
std::string sha256(std::string const& bytes) { return helper::secret_hash(bytes); }

// Sets up a program in a folder of its own, a home, a signing key and a server that offers builds.
// Most tests call serve() to publish a build and then run one of the update functions on
// `program`.
struct UpdateTest : ::testing::Test {
    palvenor::test::TempDir tmp;
    // Members are initialized in the order they are declared: home, bin, program and keys all use
    // a member above them, so they cannot be moved ahead of it.
    fs::path home = tmp.path() / "home";
    fs::path bin = tmp.path() / "bin";
    fs::path program = bin / "palvenor-helper";
    Keys keys = make_keys(tmp.path(), "release");
    // Checks use the public half of this test's own key pair, so serve() can produce signatures
    // that pass. The limits are short so that tests which run into them end in seconds.
    helper::UpdateSettings settings{.public_key = keys.public_text, .download_limit = 5000ms, .version_limit = 1000ms};
    Server server;

    void SetUp() override {
        // The update code remembers things for the whole process, such as the staged version.
        // Without this call, a test would see what an earlier one in the same process left.
        helper::forget_update_state();
        fs::create_directories(home);
        fs::create_directories(bin);
        // Same version as the running build, so an offer of 0.2.28 is newer by one step.
        write_program(program, "echo 'palvenor-helper 0.2.27'");
        ::unsetenv("PALVENOR_HELPER_SERVICE");
        ::setenv("PALVENOR_HELPER_HOME", home.c_str(), 1);
    }

    // Serves `bytes` signed by `by` with `trusted`, and answers its offer.
    helper::UpdateOffer serve(std::string const& bytes, std::string const& trusted, Keys const* by = nullptr,
                              bool legacy = false, std::string const& version = "0.2.28") {
        // The signature is published under the build's address with ".minisig" added, which is
        // where the update code looks for it. A later call replaces both, so one test can serve
        // several builds in turn.
        server.put("build", bytes);
        server.put("build.minisig", sign(tmp.path(), by ? *by : keys, bytes, trusted, legacy));
        // The kind is "binary" whatever the signed text says; tests for the app kind change it on
        // a copy. The checksum matches the bytes, so a test that wants a wrong one sets it
        // afterwards.
        return {.version = version, .kind = "binary", .url = server.url("build"), .sha256 = sha256(bytes)};
    }
};


TEST(UpdateVersions, ComparesNumbersInOrder) {
    struct Case {
        char const* a;
        char const* b;
        bool less;
    };
    // Versions compare number by number, and a shorter one is less when the numbers so far are
    // equal: 0.2 comes before 0.2.0. "+abc" adds no number, so 0.2.27+abc equals 0.2.27. Text
    // without a leading number parses to an empty list, which is less than any version with a
    // number.
    Case const cases[] = {
        {"0.2.27", "0.2.28", true},       {"0.2.28", "0.2.27", false},   {"0.2", "0.2.0", true},
        {"0.2.0", "0.2", false},          {"0.2.27", "0.2.27+abc", false}, {"0.2.27+abc", "0.2.27", false},
        {"0.9.9", "0.10.0", true},        {"0.10.0", "0.9.9", false},    {"", "0.0.1", true},
        {"", "", false},                  {"0.2.27", "0.2.27", false},   {"1.4.0-beta.3+build.9", "1.4.0.4", true},
        {"palvenor-helper 9.9", "0.0.1", true},  {"1.2.3.4.5", "1.2.3.4", false},
        {"99999999999999999999999.1", "2", true},
    };
    // In the last row the first piece overflows and is dropped, leaving {1}, which is less than
    // {2}.
    for (auto const& c : cases) EXPECT_EQ(helper::version_less(c.a, c.b), c.less) << c.a << " < " << c.b;

    using V = std::vector<std::uint64_t>;
    // At most four numbers are kept. In 1.4.0-beta.3+build.9 the word "beta" takes no place, so 3
    // becomes the fourth number and 9 is left out.
    EXPECT_EQ(helper::parse_version("0.2.27"), (V{0, 2, 27}));
    EXPECT_EQ(helper::parse_version("1.4.0-beta.3+build.9"), (V{1, 4, 0, 3}));
    EXPECT_EQ(helper::parse_version("palvenor-helper 0.2.27"), V{});
    // Leading blanks are skipped, and reading stops at the blank after the 1.
    EXPECT_EQ(helper::parse_version("  7.1 trailing words"), (V{7, 1}));
    // A piece too long for 64 bits is dropped but still counts among the four.
    EXPECT_EQ(helper::parse_version("1.99999999999999999999.3.4.5"), (V{1, 3, 4}));
}

TEST(UpdateOffers, KeepsOnlyUsableOffersOfTheAskedKind) {
    // A checksum is 64 hex digits; the rows with 63, 65 or a "g" miss that by one property each.
    std::string const sum(64, 'a');
    std::string const upper(64, 'A');
    struct Case {
        char const* name;
        Value answer;
        char const* kind;
        bool usable;
    };
    // Wraps an offer under the "update" key, as a workspace's answer has it.
    auto offer = [](Value update) { return Value{{"update", std::move(update)}}; };
    // Apart from the last two rows, each unusable row spoils one thing: the kind, the checksum,
    // the address scheme or the version. The last two have no "update" object to read.
    Case const cases[] = {
        {"whole", offer({{"version", "0.3"}, {"kind", "binary"}, {"url", "https://x/b"}, {"sha256", sum}}), "binary", true},
        {"upper-case sum", offer({{"version", "0.3"}, {"url", "https://x/b"}, {"sha256", upper}}), "binary", true},
        {"no kind is binary, not app", offer({{"version", "0.3"}, {"url", "https://x/b"}, {"sha256", sum}}), "app", false},
        {"63 digits", offer({{"version", "0.3"}, {"url", "https://x/b"}, {"sha256", sum.substr(1)}}), "binary", false},
        {"65 digits", offer({{"version", "0.3"}, {"url", "https://x/b"}, {"sha256", sum + "a"}}), "binary", false},
        {"not hex", offer({{"version", "0.3"}, {"url", "https://x/b"}, {"sha256", std::string(64, 'g')}}), "binary", false},
        {"ftp", offer({{"version", "0.3"}, {"url", "ftp://x/b"}, {"sha256", sum}}), "binary", false},
        {"ws", offer({{"version", "0.3"}, {"url", "ws://x/b"}, {"sha256", sum}}), "binary", false},
        {"no version", offer({{"url", "https://x/b"}, {"sha256", sum}}), "binary", false},
        {"version not text", offer({{"version", 3}, {"url", "https://x/b"}, {"sha256", sum}}), "binary", false},
        {"app asked", offer({{"version", "0.3"}, {"kind", "app"}, {"url", "https://x/b"}, {"sha256", sum}}), "app", true},
        {"no update key", Value{{"version", "0.3"}}, "binary", false},
        {"null", Value(nullptr), "binary", false},
    };
    for (auto const& c : cases) {
        auto got = helper::read_update_offer(c.answer, c.kind);
        EXPECT_EQ(got.has_value(), c.usable) << c.name;
        if (got) {
            // This also covers the upper-case row: its checksum must come out in lower case, or it
            // could not be compared as text with a computed one.
            EXPECT_EQ(got->sha256, sum) << c.name;
            // An offer without a kind must come out as "binary", so the field is filled in, not
            // left empty.
            EXPECT_EQ(got->kind, c.kind) << c.name;
        }
    }
}

TEST_F(UpdateTest, AcceptsASignedBuildAndSwapsItIn) {
    std::string const build = "#!/bin/sh\necho 'palvenor-helper 0.2.28'\n";
    // Several blanks or tabs between the words are fine.
    auto const offer = serve(build, fmt::format("palvenor-helper  0.2.28\t{}   universal binary", platform::system_key()));
    // The workspace's answer repeats the fields of the offer, so apply_update finds it by asking
    // and does not get it from the test.
    server.ws.set_update("binary", Value{{"update", Value{{"version", offer.version},
                                                          {"kind", "binary"},
                                                          {"url", offer.url},
                                                          {"sha256", offer.sha256}}}});
    std::string const secret = "update-secret";
    // The fake workspace has to know the secret before the client below uses it.
    server.ws.add_helper(secret);
    auto client = helper::api_client(server.ws.address(), secret).value();
    // Leaves a waiting version from an earlier run. The update must drop "version" and "folder"
    // but leave "other", which it does not know.
    write_all(home / helper::kUpdateFile, R"({"other": 1, "version": "9.9", "folder": "x"})");

    auto outcome = helper::apply_update(client, home, program, settings);
    EXPECT_EQ(outcome.kind, helper::UpdateOutcome::Kind::Done) << outcome.text;
    // The swap in three places: the new bytes under the program's name, the previous ones under
    // ".old", and no staging file left.
    EXPECT_EQ(read_all(program), build);
    EXPECT_EQ(read_all(bin / "palvenor-helper.old"), "#!/bin/sh\necho 'palvenor-helper 0.2.27'\n");
    EXPECT_FALSE(fs::exists(bin / ".palvenor-helper.new"));
    // The download has to be made runnable before it takes the program's name, or the next start
    // would fail.
    EXPECT_TRUE(fs::status(program).permissions() == fs::perms::owner_all);
    // This process still runs 0.2.27, while 0.2.28 now lies in the program's place, so a restart
    // would bring a newer build.
    EXPECT_EQ(helper::staged_version(), "0.2.28");
    EXPECT_TRUE(helper::newer_build_ready(program, settings));
    // The check was recorded, the waiting version cleared, other keys kept.
    auto file = helper::read_update_file(home);
    EXPECT_TRUE(file["checked"].is_number_unsigned());
    EXPECT_EQ(file["other"], 1);
    EXPECT_FALSE(file.contains("version"));
    EXPECT_FALSE(file.contains("folder"));

    // The same offer again is no longer newer: nothing is downloaded.
    auto const before = server.fetched("build");
    // Done is the answer both when an update was put in place and when there was nothing to do.
    // The fetch count below tells the two apart.
    EXPECT_EQ(helper::apply_update(client, home, program, settings).kind, helper::UpdateOutcome::Kind::Done);
    EXPECT_EQ(server.fetched("build"), before);

    // The next start removes the old file.
    helper::remove_old_program(program);
    EXPECT_FALSE(fs::exists(bin / "palvenor-helper.old"));
}

// Each row serves a build with one thing wrong and names the exact error. A refusal must leave the
// program, the staging name and the old name as they were.
TEST_F(UpdateTest, RefusesBuildsThatFailACheck) {
    std::string const build = "new build bytes";
    Keys const other = make_keys(tmp.path(), "other");
    std::string const good = trusted_for("0.2.28", "binary");
    struct Case {
        char const* name;
        // Run in the loop, not while the table is built. All rows publish under the same names, so
        // each must set up its own files just before its download.
        std::function<helper::UpdateOffer()> setup;
        std::string error;   // "{url}" stands for the build's address
    };
    // The words of the signed text are compared with the offer, so a correctly signed build cannot
    // be passed off as another version, kind or system. The error quotes the signed text in full.
    std::string const tc = "the update was offered as 0.2.28 binary and signed as ";
    Case const cases[] = {
        {"wrong sum",
         [&] {
             // serve() fills in a matching checksum, so it is replaced afterwards.
             auto o = serve(build, good);
             o.sha256 = std::string(64, '0');
             return o;
         },
         fmt::format("the download does not match its checksum ({})", sha256(build))},
        {"another key", [&] { return serve(build, good, &other); }, "the update is not signed with Palvenor's release key"},
        {"legacy form", [&] { return serve(build, good, nullptr, true); },
         "the update is not signed with Palvenor's release key"},
        {"another version", [&] { return serve(build, trusted_for("0.2.29", "binary")); },
         tc + "\"" + trusted_for("0.2.29", "binary") + "\""},
        {"another kind", [&] { return serve(build, trusted_for("0.2.28", "app")); },
         tc + "\"" + trusted_for("0.2.28", "app") + "\""},
        {"another system",
         [&] { return serve(build, "palvenor-helper 0.2.28 windows " + std::string(platform::arch_key()) + " binary"); },
         tc + "\"palvenor-helper 0.2.28 windows " + std::string(platform::arch_key()) + " binary\""},
        {"another architecture",
         [&] { return serve(build, fmt::format("palvenor-helper 0.2.28 {} arm64 binary", platform::system_key())); },
         tc + fmt::format("\"palvenor-helper 0.2.28 {} arm64 binary\"", platform::system_key())},
        {"a sixth word", [&] { return serve(build, good + " extra"); }, tc + "\"" + good + " extra\""},
        {"another product",
         [&] { return serve(build, fmt::format("other-tool 0.2.28 {} universal binary", platform::system_key())); },
         tc + fmt::format("\"other-tool 0.2.28 {} universal binary\"", platform::system_key())},
        {"oversized file",
         [&] { return serve(std::string(settings.file_cap + 1, 'x'), good); },
         "{url} is larger than it can be"},
        {"oversized signature",
         [&] {
             auto o = serve(build, good);
             // The signature is a download too and has its own cap, one byte less than what is
             // served here. The build's checksum is right, so the check does get as far as the
             // signature.
             server.put("build.minisig", std::string(settings.signature_cap + 1, 'x'));
             return o;
         },
         "the update has no signature to check ({url}.minisig is larger than it can be)"},
        {"no signature",
         [&] {
             auto o = serve(build, good);
             server.put("build.minisig", "");
             return o;
         },
         "the update's signature cannot be read"},
        {"garbled signature",
         [&] {
             // Has the four-line shape of a signature file, but the two data lines cannot be
             // decoded.
             auto o = serve(build, good);
             server.put("build.minisig", "untrusted comment: x\n!!!\ntrusted comment: y\nzzz\n");
             return o;
         },
         "the update's signature cannot be read"},
        {"missing download",
         [&] {
             auto o = serve(build, good);
             o.url = server.url("nothing-here");
             return o;
         },
         "could not download {url}: 404 Not Found"},
    };
    // Set before the loop because the "oversized file" row reads the cap when its setup runs: it
    // then serves 4097 bytes.
    settings.file_cap = 4096;
    for (auto const& c : cases) {
        auto const offer = c.setup();
        // Taken after setup and before the download, so that a difference comes from the download
        // alone.
        auto const sig_fetches = server.fetched("build.minisig");
        auto got = helper::download_update(offer, program, settings);
        ASSERT_FALSE(got) << c.name;
        std::string expected = c.error;
        // 5 is the length of "{url}". The address is known only once the server runs, so it is
        // filled in here.
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, offer.url);
        EXPECT_EQ(got.error().text, expected) << c.name;
        // Nothing was written; the program is as it was.
        EXPECT_EQ(read_all(program), "#!/bin/sh\necho 'palvenor-helper 0.2.27'\n") << c.name;
        EXPECT_FALSE(fs::exists(bin / ".palvenor-helper.new")) << c.name;
        EXPECT_FALSE(fs::exists(bin / "palvenor-helper.old")) << c.name;
        if (std::string(c.name) == "wrong sum") {
            // The checksum is compared before the signature is asked for: a build that fails it
            // causes no second request.
            EXPECT_EQ(server.fetched("build.minisig"), sig_fetches) << c.name;
        }
    }
    // A file of exactly the cap passes the size check.
    auto const full = serve(std::string(settings.file_cap, 'y'), good);
    // The cap is inclusive: 4096 bytes pass where 4097 were refused. This download succeeds, so
    // the program now holds these bytes.
    EXPECT_TRUE(helper::download_update(full, program, settings));

    // A build without a release key refuses every update.
    settings.public_key = std::string();
    // The build and its signature are in order, so the unreadable key is the sole reason for the
    // refusal.
    auto const again = serve(build, good);
    auto got = helper::download_update(again, program, settings);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("this helper's release key cannot be read: ")) << got.error().text;
}

TEST_F(UpdateTest, AFailedSwapLeavesTheRunningBuildInPlace) {
    std::string const original = read_all(program);
    auto const offer = serve("new build", trusted_for("0.2.28", "binary"));

    // The last rename fails: the old build goes back under the program's name.
    settings.rename = [](fs::path const& from, fs::path const& to) {
        // Fails just the step that moves the new build into place. The program has been moved
        // aside by then, and the real rename below serves both that move and the one that brings
        // it back.
        if (from.filename() == ".palvenor-helper.new") return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    // Called with the target and the offer directly, so no workspace is asked. It downloads,
    // checks and swaps, as download_update does.
    auto got = helper::record_installed_version({helper::UpdateTarget::Kind::Plain, program}, offer, settings);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("could not put the update in place: ")) << got.error().text;
    EXPECT_EQ(read_all(program), original);
    EXPECT_FALSE(fs::exists(bin / ".palvenor-helper.new"));
    // The staged version is set after a completed swap; set earlier, it would make the helper
    // restart into the build it already runs.
    EXPECT_EQ(helper::staged_version(), "");

    // The old name is taken by something that can be neither deleted nor replaced: the move fails.
    settings.rename = nullptr;
    // A folder with something in it cannot be removed by a plain delete or replaced by renaming a
    // file onto it. The swap then stops at its first move, with the program still in place.
    fs::create_directories(bin / "palvenor-helper.old" / "busy");
    got = helper::record_installed_version({helper::UpdateTarget::Kind::Plain, program}, offer, settings);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("could not move " + program.string() + " aside: ")) << got.error().text;
    EXPECT_EQ(read_all(program), original);
    EXPECT_FALSE(fs::exists(bin / ".palvenor-helper.new"));

    // A folder that cannot be written to.
    fs::remove_all(bin / "palvenor-helper.old");
    // Permission bits do not stop root, so the write would succeed and the check would mean
    // nothing.
    if (::geteuid() != 0) {
        fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
        got = helper::record_installed_version({helper::UpdateTarget::Kind::Plain, program}, offer, settings);
        // Restored before the ASSERT, which may return at once; the temporary folder could not be
        // emptied otherwise.
        fs::permissions(bin, fs::perms::owner_all);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text.starts_with("cannot write to " + (bin / ".palvenor-helper.new").string() + " ("))
            << got.error().text;
        // Retrying would not help in a folder the helper cannot write to, so the message says what
        // to do instead.
        EXPECT_TRUE(got.error().text.ends_with("): install the update the way the helper was installed"));
        EXPECT_EQ(read_all(program), original);
    }
}

TEST_F(UpdateTest, InstalledCopiesReportTheirVersionWithinALimit) {
    // Only a file named "uninstall.exe" marks an installed copy.
    EXPECT_FALSE(helper::installed_folder(program));
    // A folder with the marker's name does not count; below, an empty file does.
    fs::create_directories(bin / "uninstall.exe");
    EXPECT_FALSE(helper::installed_folder(program));
    fs::remove(bin / "uninstall.exe");
    write_all(bin / "uninstall.exe", "");
    EXPECT_EQ(helper::installed_folder(program), program);
    // A bare name has no folder to look in, so it is not an installed copy.
    EXPECT_FALSE(helper::installed_folder("palvenor-helper"));

    // The first program asked about is taken to be this build, without starting it.
    write_program(program, "echo started >> " + (tmp.path() / "runs").string() + "; echo 'palvenor-helper 0.2.30'");
    // The script would answer 0.2.30. Getting 0.2.27, with no "runs" file written, shows that it
    // was not started.
    EXPECT_EQ(helper::installed_version(program, settings), "0.2.27");
    EXPECT_FALSE(fs::exists(tmp.path() / "runs"));
    EXPECT_TRUE(helper::offer_is_newer(program, "0.2.28", settings));
    EXPECT_FALSE(helper::offer_is_newer(program, "0.2.27", settings));
    EXPECT_FALSE(helper::newer_build_ready(program, settings));

    // A replaced file is asked, once per modification time.
    auto const later = fs::last_write_time(program) + 5s;
    // The answer is remembered by modification time. Setting it 5 s ahead makes the change
    // certain, where a quick rewrite might keep the same time stamp.
    fs::last_write_time(program, later);
    EXPECT_EQ(helper::installed_version(program, settings), "0.2.30");
    // Answered from memory: "runs" holds one "started" line after both calls.
    EXPECT_EQ(helper::installed_version(program, settings), "0.2.30");
    EXPECT_EQ(read_all(tmp.path() / "runs"), "started\n");
    // Offers are now measured against the 0.2.30 on disk, not the running 0.2.27, so 0.2.28 would
    // be a step back.
    EXPECT_FALSE(helper::offer_is_newer(program, "0.2.28", settings));
    EXPECT_TRUE(helper::offer_is_newer(program, "0.2.31", settings));
    EXPECT_EQ(helper::newer_installed_version(program, settings), "0.2.30");
    EXPECT_TRUE(helper::newer_build_ready(program, settings));

    // A program that does not answer in time keeps the version known before.
    write_program(program, "exec sleep 30");
    // A third modification time, without which the remembered 0.2.30 would be returned and the
    // slow program never started.
    fs::last_write_time(program, later + 10s);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(helper::installed_version(program, settings), "0.2.30");
    // The version limit is 1 s and the program sleeps 30 s. 8 s leaves room for a slow machine and
    // still shows that the program was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(UpdateTest, InstalledTargetsUpdateTheirVersionRecordOnlyWhenThereIsOne) {
    write_all(bin / "uninstall.exe", "");
    // serve() marks its offer "binary" while the signed text says "app", so the copy's kind is
    // changed to agree with the signature.
    auto const offer = serve("v28", trusted_for("0.2.28", "app"));
    helper::UpdateOffer app = offer;
    app.kind = "app";
    ASSERT_TRUE(helper::record_installed_version({helper::UpdateTarget::Kind::Installed, program}, app, settings));
    // The record is kept up to date but not created: without one before the update, there is none
    // after it.
    EXPECT_FALSE(fs::exists(home / helper::kInstalledVersionFile));

    write_all(home / helper::kInstalledVersionFile, "0.2.27\n");
    // The version is passed as well, because it must agree with the one in the signed text.
    auto const next = serve("v29", trusted_for("0.2.29", "app"), nullptr, false, "0.2.29");
    app = next;
    app.kind = "app";
    ASSERT_TRUE(helper::record_installed_version({helper::UpdateTarget::Kind::Installed, program}, app, settings));
    // The record keeps its form, the version followed by a line end.
    EXPECT_EQ(read_all(home / helper::kInstalledVersionFile), "0.2.29\n");
    EXPECT_EQ(read_all(program), "v29");
    EXPECT_EQ(helper::staged_version(), "0.2.29");
}

TEST_F(UpdateTest, ChecksEveryPairedWorkspace) {
    // Writes a pairing by hand under a chosen folder name, so that the test can later remove one
    // workspace by that name.
    auto pair_with = [&](std::string const& slug, std::string const& address, std::string const& secret) {
        auto dir = home / "workspaces" / slug;
        fs::create_directories(dir);
        helper::Config config{.workspace = address, .helper_id = "h", .name = "box", .mode = "personal", .secret_store = "file"};
        ASSERT_TRUE(helper::save_config(dir, config));
        write_all(dir / "secret", secret);
    };
    std::string const secret = "check-secret";
    server.ws.add_helper(secret);
    // A loopback port where no server is expected, so the attempt fails quickly and without
    // leaving the machine.
    pair_with("a-unreachable", "http://127.0.0.1:9", secret);
    pair_with("b-answers", server.ws.address(), secret);

    helper::check_updates(home, program, settings);
    auto view = helper::update_state(home, program, [] { return false; }, settings);
    // One workspace could not be reached, but the other answered, and that is enough for the check
    // to count as successful.
    EXPECT_EQ(view["failed"], "");
    EXPECT_EQ(view["checking"], false);
    EXPECT_TRUE(view["checked"].is_number_unsigned());
    EXPECT_EQ(view["ready"], nullptr);
    EXPECT_EQ(view["can_check"], true);
    EXPECT_EQ(view["held"], false);
    std::vector<std::string> keys;
    for (auto const& [k, v] : view.items()) keys.push_back(k);
    // The order of the keys is compared too, so adding or moving one in update_state fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "blocked", "can_check", "checking", "failed", "held", "checked"}));

    // An offer that fails its checks is the last failure text.
    auto const offer = serve("bytes", trusted_for("0.2.28", "binary"));
    // The offer has no "kind" and is read as binary. Its checksum is well formed but wrong, so it
    // passes the reading of offers and fails after the download.
    server.ws.set_update("binary", Value{{"update", Value{{"version", "0.2.28"},
                                                          {"url", offer.url},
                                                          {"sha256", std::string(64, 'f')}}}});
    helper::check_updates(home, program, settings);
    view = helper::update_state(home, program, [] { return true; }, settings);
    // The text names the offered version and then gives the download's own error, with the
    // checksum that was actually computed.
    EXPECT_EQ(view["failed"], fmt::format("Could not update to 0.2.28: the download does not match its checksum ({})",
                                          sha256("bytes")));

    // A staged version waiting elsewhere shows as blocked while it is newer.
    write_all(home / helper::kUpdateFile, R"({"version": "0.3.0", "folder": "/opt/x"})");
    helper::restart_when_idle();
    view = helper::update_state(home, program, [] { return true; }, settings);
    // 0.3.0 is newer than the 0.2.27 known here, so the waiting version and its folder are passed
    // on from the update file.
    EXPECT_EQ(view["blocked"], (Value{{"version", "0.3.0"}, {"folder", "/opt/x"}}));
    EXPECT_EQ(view["held"], true);
    // The file written above replaced the one with the time of the last check, so there is no time
    // to show.
    EXPECT_EQ(view["checked"], nullptr);

    // No workspace reached.
    fs::remove_all(home / "workspaces" / "b-answers");
    // Only the unreachable pairing is left, so this time no workspace answers and the check as a
    // whole fails.
    helper::check_updates(home, program, settings);
    view = helper::update_state(home, program, [] { return false; }, settings);
    EXPECT_EQ(view["failed"], "Could not reach your workspaces.");
}

// The process's managed mark holds for good: a process of its own.
TEST_F(UpdateTest, ManagedCopiesWithoutAnInstallationDoNotAsk) {
    // The first pass hands the test to a new process and returns before the mark is set; the
    // checks below run in that process.
    if (!palvenor::test::in_own_process()) return palvenor::test::run_in_own_process();
    helper::mark_managed();
    // A managed copy without the marker file has no place it may update, so apply_update returns
    // Done without a request to the workspace.
    EXPECT_EQ(helper::managed_install_folder(program).kind, helper::UpdateTarget::Kind::Blocked);
    std::string const secret = "managed-secret";
    server.ws.add_helper(secret);
    auto client = helper::api_client(server.ws.address(), secret).value();
    EXPECT_EQ(helper::apply_update(client, home, program, settings).kind, helper::UpdateOutcome::Kind::Done);
    EXPECT_TRUE(server.ws.requests("GET", std::string(FakeWorkspace::kBase) + "/self/update").empty());
    EXPECT_EQ(helper::update_state(home, program, {}, settings)["can_check"], false);

    // With "uninstall.exe" beside it, it asks for the app kind.
    write_all(bin / "uninstall.exe", "");
    EXPECT_EQ(helper::managed_install_folder(program).kind, helper::UpdateTarget::Kind::Installed);
    // No update is set on the fake workspace, so the result does not matter here; the request that
    // was made is what is checked.
    helper::apply_update(client, home, program, settings);
    auto asked = server.ws.requests("GET", std::string(FakeWorkspace::kBase) + "/self/update");
    // Exactly one: the call made while the target was blocked must not have added a request.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query_value("kind"), "app");
}

TEST_F(UpdateTest, RestartsUnderTheServiceOrIntoASuccessor) {
    // Being set is what counts, even with an empty value: the function then returns 75 and starts
    // no successor. started_as_system_service, in contrast, wants the value "system".
    for (char const* value : {"system", "user", ""}) {
        ::setenv("PALVENOR_HELPER_SERVICE", value, 1);
        EXPECT_EQ(helper::start_updated_helper(program, settings), 75) << value;
    }
    ::unsetenv("PALVENOR_HELPER_SERVICE");

    // Without the variable it has to start the program itself; a missing file gives 1.
    EXPECT_EQ(helper::start_updated_helper(bin / "missing", settings), 1);

    // The successor starts with this process's arguments once this process has ended.
    auto const out = tmp.path() / "successor";
    // The forked process writes this file as its last act. If the successor finds it, it has
    // waited for that process to end.
    auto const ended = tmp.path() / "ended";
    // The script writes to a temporary name and renames it at the end, so the loop below cannot
    // read a half-written answer.
    write_program(program, fmt::format("if [ -e {} ]; then echo after; else echo before; fi > {}.tmp; "
                                       "for a in \"$@\"; do echo \"$a\"; done >> {}.tmp; mv {}.tmp {}",
                                       ended.string(), out.string(), out.string(), out.string(), out.string()));
    // The process being replaced has to end, and the test must not, so a child plays that part.
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int const code = helper::start_updated_helper(program, settings);
        // Gives a successor that does not wait enough time to run and write "before"; without the
        // pause, a wrong order could go unnoticed.
        std::this_thread::sleep_for(300ms);
        write_all(ended, "");
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // 0 means that the successor was started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The successor was started by the child, so waitpid cannot wait for it here. The loop looks
    // for its output for up to 100 times 50 ms, 5 s in all.
    for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
    std::string expected = "after\n";
    // The child was forked from this process and so has its arguments, which the successor must
    // receive one by one and in order.
    for (auto const& word : platform::own_arguments()) expected += word + "\n";
    EXPECT_EQ(read_all(out), expected);
}

TEST_F(UpdateTest, UpdateFileKeepsOtherKeysAndGoesWhenEmpty) {
    auto const path = home / helper::kUpdateFile;
    // Empty, cut off, or valid JSON that is not an object: all of them read as an empty object,
    // the same as a missing file.
    for (char const* unreadable : {"", "[1, 2]", "{broken", "\"text\""}) {
        write_all(path, unreadable);
        EXPECT_EQ(helper::read_update_file(home), Value::object()) << unreadable;
    }
    fs::remove(path);
    EXPECT_EQ(helper::read_update_file(home), Value::object());

    // "checked" stands between other keys to show that a new time is written in its old place,
    // without moving the keys around it.
    write_all(path, R"({"version": "0.3.0", "checked": 5, "folder": "/opt/x", "note": "kept"})");
    helper::record_update_check(home);
    auto object = helper::read_update_file(home);
    std::vector<std::string> keys;
    for (auto const& [k, v] : object.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "checked", "folder", "note"}));
    EXPECT_GT(object["checked"].get<std::uint64_t>(), 5u);
    // The file is written with an indent of two spaces and its keys in the order they had.
    EXPECT_TRUE(read_all(path).starts_with("{\n  \"version\": \"0.3.0\",\n"));

    // Removes what describes the waiting update. "note" is still there, so the file stays.
    helper::clear_staged_update(home);
    object = helper::read_update_file(home);
    EXPECT_FALSE(object.contains("version"));
    EXPECT_EQ(object["note"], "kept");

    // Both keys go here, and a file without keys is deleted, not left as an empty object.
    write_all(path, R"({"version": "0.3.0", "folder": "/opt/x"})");
    helper::clear_staged_update(home);
    EXPECT_FALSE(fs::exists(path));
    // No temporary file is left beside it.
    for (auto const& entry : fs::directory_iterator(home)) ADD_FAILURE() << entry.path();
}

TEST_F(UpdateTest, NeverWritesThroughAPlantedLink) {
    auto const offer = serve("#!/bin/sh\necho 'palvenor-helper 0.2.28'\n", trusted_for("0.2.28", "binary"));
    // Links at the new and the old name lead to files of someone else's.
    auto const victim = tmp.path() / "victim";
    auto const other = tmp.path() / "other";
    write_all(victim, "my notes");
    write_all(other, "other notes");
    // Opening this name for writing in the usual way would follow the link and overwrite the
    // victim.
    fs::create_symlink(victim, bin / ".palvenor-helper.new");
    fs::create_symlink(other, bin / "palvenor-helper.old");

    ASSERT_TRUE(helper::download_update(offer, program, settings));
    EXPECT_EQ(read_all(victim), "my notes");
    EXPECT_EQ(read_all(other), "other notes");
    // Making the new build runnable must not reach through the link either, so the victim's
    // permissions are checked as well as its bytes.
    EXPECT_TRUE(fs::status(victim).permissions() != fs::perms::owner_all);
    EXPECT_FALSE(fs::is_symlink(program));
    EXPECT_EQ(read_all(program), "#!/bin/sh\necho 'palvenor-helper 0.2.28'\n");
    // Renaming onto a link replaces the link itself, so the old build is a regular file here and
    // the link's target keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(bin / "palvenor-helper.old"));
    EXPECT_EQ(read_all(bin / "palvenor-helper.old"), "#!/bin/sh\necho 'palvenor-helper 0.2.27'\n");
    // symlink_status looks at the name without following it, so a link left behind would be seen
    // even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / ".palvenor-helper.new")));

    // A refused build removes the planted link too, and leaves what it led to alone.
    fs::create_symlink(victim, bin / ".palvenor-helper.new");
    auto refused = offer;
    // Fails at the checksum, after the staging name has been taken over, so cleaning up has to
    // deal with that name.
    refused.sha256 = std::string(64, '0');
    EXPECT_FALSE(helper::download_update(refused, program, settings));
    EXPECT_EQ(read_all(victim), "my notes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / ".palvenor-helper.new")));

    // The files the update records beside it are not written through links either.
    write_all(home / helper::kInstalledVersionFile, "0.2.27\n");
    fs::create_symlink(victim, home / helper::kUpdateFile);
    // The text behind the link is not JSON and reads as an empty object. The new file takes the
    // link's place instead of being written through it.
    helper::record_update_check(home);
    EXPECT_EQ(read_all(victim), "my notes");
    EXPECT_FALSE(fs::is_symlink(home / helper::kUpdateFile));
}

TEST_F(UpdateTest, ADownloadCutOffOrStalledLeavesNothingBehind) {
    // The server's handlers may still be running when the test body ends: they own what they use.
    auto const release = std::make_shared<std::atomic<bool>>(false);
    auto const build = std::make_shared<std::string const>(300'000, 'b');
    // Declares the whole build, sends part of it, then closes the connection.
    server.ws.route("GET", "/cut/build", [build](httplib::Request const&, httplib::Response& res) {
        // The length promised is 300,000 bytes and 100,000 are sent; returning false at the next
        // call ends the answer there.
        res.set_content_provider(build->size(), "application/octet-stream",
                                 [build](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     return sink.write(build->data(), 100'000);
                                 });
    });
    // Answers its head late, sends a first piece, then nothing until the test ends.
    server.ws.route("GET", "/stall/build", [build, release](httplib::Request const&, httplib::Response& res) {
        // Uses up 3 s of the limit before the head is sent.
        std::this_thread::sleep_for(3000ms);
        res.set_chunked_content_provider("application/octet-stream",
                                         [build, release](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write(build->data(), 70'000);
                                             auto const until = std::chrono::steady_clock::now() + 30s;
                                             // Ends when the test sets `release`, or after 30 s if
                                             // the test stops before that, so the handler cannot
                                             // hold up the server for good.
                                             while (!*release && std::chrono::steady_clock::now() < until)
                                                 std::this_thread::sleep_for(10ms);
                                             return false;
                                         });
    });
    // The checksum and signature match the whole build, so the transfer is the one thing that can
    // fail. Each part below only changes the address.
    auto offer = serve(*build, trusted_for("0.2.28", "binary"));
    std::string const original = read_all(program);

    offer.url = server.ws.address() + "/cut/build";
    auto cut = helper::download_update(offer, program, settings);
    ASSERT_FALSE(cut);
    // What follows the address depends on how the broken connection is reported, so it is not
    // compared.
    EXPECT_TRUE(cut.error().text.starts_with("could not download " + offer.url + ": ")) << cut.error().text;
    EXPECT_EQ(read_all(program), original);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / ".palvenor-helper.new")));

    // The limit is for the whole request: a head late in it leaves the body only the rest. While
    // the download waits, its file is private and not runnable.
    settings.download_limit = 4000ms;
    // The head comes at 3 s and the limit is 4 s, which leaves the body about 1 s.
    offer.url = server.ws.address() + "/stall/build";
    auto const start = std::chrono::steady_clock::now();
    std::expected<void, palvenor::Error> stalled;
    // Runs beside the test so that the staging file can be looked at while the download waits.
    // `stalled` is not read here until the thread has been joined.
    std::thread downloading([&] { stalled = helper::download_update(offer, program, settings); });
    auto const staged = bin / ".palvenor-helper.new";
    // Gives 0 while the file does not exist yet, so the loop can start before the download has
    // created it.
    auto const written = [&]() -> std::uintmax_t {
        std::error_code ec;
        auto const size = fs::file_size(staged, ec);
        return ec ? 0 : size;
    };
    // Returns as soon as the first piece is on disk; 12,000 times 5 ms is an upper bound of 60 s.
    // The checks after it must run before the limit is reached and the file removed.
    for (int i = 0; i < 12'000 && written() < 70'000; ++i) std::this_thread::sleep_for(5ms);
    // The piece is on disk while the rest is still awaited: bytes are written as they arrive, not
    // collected until the end.
    EXPECT_EQ(written(), 70'000u);
    EXPECT_EQ(fs::symlink_status(staged).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Joined before the first ASSERT below, since returning with a thread still joinable would end
    // the whole process.
    downloading.join();
    auto const took = std::chrono::steady_clock::now() - start;
    *release = true;
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text, "could not download " + offer.url + ": timed out reading the answer");
    // 6 s lies between the expected 4 s and the 7 s of a wrongly counted limit, with room for a
    // slow machine on either side.
    EXPECT_LT(took, 6000ms);   // a limit counted from the head would end it at 7 s
    EXPECT_EQ(read_all(program), original);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
}

TEST_F(UpdateTest, ADownloadWithoutDataForTheIdleLimitEndsThere) {
    // The default is checked as a value because waiting it out would take a minute; the downloads
    // below use 400 ms.
    EXPECT_EQ(helper::UpdateSettings{}.download_idle_limit, 60s);
    // The server's handlers may still be running when the test body ends: they own what they use.
    auto const release = std::make_shared<std::atomic<bool>>(false);
    // Sends a first piece at once, then nothing until the test ends.
    server.ws.route("GET", "/stall/build", [release](httplib::Request const&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [release](std::size_t offset, httplib::DataSink& sink) {
            // The temporary string lives until the end of the statement, so its bytes are valid
            // for the whole write.
            if (offset == 0) return sink.write(std::string(10'000, 'b').data(), 10'000);
            auto const until = std::chrono::steady_clock::now() + 60s;
            while (!*release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            return false;
        });
    });
    // Twenty pieces 50 ms apart: a second in all, far past the idle limit, with no gap near it.
    server.ws.route("GET", "/steady/build", [](httplib::Request const&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // `offset` counts the bytes sent so far: at 20,000 the twenty pieces are out, and
            // done() ends the answer properly, so it is not taken for a broken one.
            if (offset >= 20'000) {
                sink.done();
                return true;
            }
            // No wait before the first piece, so there are 19 gaps of 50 ms, about 950 ms.
            if (offset > 0) std::this_thread::sleep_for(50ms);
            return sink.write(std::string(1'000, 's').data(), 1'000);
        });
    });
    auto const stall_url = server.ws.address() + "/stall/build";
    auto const start = std::chrono::steady_clock::now();
    // The cap of 1 MiB and the total limit of 60 s are both far away, so the idle limit of 400 ms
    // is the one that can end this.
    auto stalled = helper::http_get_capped(stall_url, 1 << 20, 60s, 400ms);
    auto const took = std::chrono::steady_clock::now() - start;
    *release = true;
    ASSERT_FALSE(stalled);
    // The limit is given in seconds, so 400 ms appears as 0.4.
    EXPECT_EQ(stalled.error().text, "could not download " + stall_url + ": no data for 0.4 s");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 20s) << "ended by the idle limit, not the 60 s one";

    // The transfer takes more than twice the idle limit, but each piece starts the wait anew and
    // no gap comes near 400 ms. A limit on the total would fail here.
    auto steady = helper::http_get_capped(server.ws.address() + "/steady/build", 1 << 20, 60s, 400ms);
    ASSERT_TRUE(steady) << steady.error().text;
    EXPECT_EQ(*steady, std::string(20'000, 's'));
}

TEST_F(UpdateTest, TheNextStartRemovesWhatAnInterruptedUpdateLeft) {
    auto const staged = bin / ".palvenor-helper.new";
    std::string const original = read_all(program);
    // A file held by an update still running stays; once its writer is gone, it goes.
    {
        // Stands for an update in progress: while this object holds the file, a helper that starts
        // must leave it alone.
        auto held = platform::StagingFile::create(staged);
        ASSERT_TRUE(held) << held.error().text;
        ASSERT_TRUE(held->write("partial"));
        helper::remove_old_program(program);
        EXPECT_TRUE(fs::exists(staged));
        // A second update does not take the file from under the first.
        auto second = platform::StagingFile::create(staged);
        // Two updates would write into the same file, so the second is refused while the first
        // holds it.
        EXPECT_FALSE(second);
        // Without this, the file would be removed at the end of the scope and there would be no
        // leftover to test.
        held->keep();   // as a killed process leaves it
    }
    EXPECT_TRUE(fs::exists(staged));
    write_all(bin / "palvenor-helper.old", "old");
    // The hold ended with the scope, so the same call that spared the file now removes it,
    // together with the old build.
    helper::remove_old_program(program);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(bin / "palvenor-helper.old"));
    EXPECT_EQ(read_all(program), original);

    // A folder of that name is not ours to remove.
    fs::create_directories(staged / "inside");
    // Removing leftovers is limited to a file: a folder under the staging name stays, along with
    // what is in it.
    helper::remove_old_program(program);
    EXPECT_TRUE(fs::exists(staged / "inside"));
}
}  // namespace
