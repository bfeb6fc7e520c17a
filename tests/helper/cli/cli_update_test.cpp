// ctest-label: cli
// `update` as a real process: which workspace's offer wins, what is said, and a signed build put in
// place of an installed copy.
#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "test_support/helper_process.h"
#include "helper/src/home/secret.h"
#include "test_support/paired_home.h"
#include "test_support/signed_builds.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using fakes::FakeWorkspace;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Runs the helper as a separate process against fake workspaces and compares its exit code, stdout
// and stderr with exact text. A temporary home holds the pairings, each fake workspace is given an
// offer, and the next run has to fetch that offer again, so the order of the set-up calls decides
// what a run sees. The first two tests stop at the comparison of versions, so their offers carry a
// filler address and checksum. The last one serves a real signed file and follows it from download
// to the replaced program.
Value offer(std::string const& version) {
    return Value{{"update", {{"version", version}, {"kind", "binary"}, {"url", "http://127.0.0.1:9/palvenor-helper"},
                             {"sha256", std::string(64, 'a')}}}};
}


TEST(CliUpdate, CheckSaysWhichOfferIsNewest) {
    test::TempDir home;
    test::HelperEnv const env{.home = home.path()};
    // With no pairing in the home there is nobody to ask: the message goes to stderr and the exit
    // code is 2, not the 1 of a failed update.
    auto const nothing = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(nothing.status.code, 2);
    EXPECT_EQ(nothing.err, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");

    FakeWorkspace one;
    FakeWorkspace two;
    test::write_pairing(home.path(), one.address(), one.add_helper("pvh_one"), "pvh_one");
    // Both pairings go into the same home, so one run has to ask both workspaces and merge their
    // answers.
    test::write_pairing(home.path(), two.address(), two.add_helper("pvh_two"), "pvh_two");
    auto const none = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(none.status.code, 0) << none.err;
    EXPECT_EQ(none.out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");

    one.set_update("binary", offer("0.2.30"));
    two.set_update("binary", offer("0.3.0"));
    auto const newer = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(newer.status.code, 0) << newer.err;
    EXPECT_EQ(newer.out, "Version 0.3.0 is available; this is 0.2.27 (d169d76).\n");

    // The workspace with the best offer now fails, so the answer drops from 0.3.0 to 0.2.30. One
    // failure is reported on stderr and leaves the exit code at 0.
    two.script("GET", "/v1/helpers/self/update", fakes::Scripted::detail(500, "down for now"));
    auto const partly = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(partly.status.code, 0);
    EXPECT_EQ(partly.out, "Version 0.2.30 is available; this is 0.2.27 (d169d76).\n");
    EXPECT_EQ(partly.err, "Could not ask " + two.address() + ": the workspace answered 500: down for now\n");

    // An offer below the running version does not count: 0.2.1 against 0.2.27 reads the same as no
    // offer.
    one.set_update("binary", offer("0.2.1"));
    two.set_update("binary", std::nullopt);
    auto const older = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(older.out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
}

TEST(CliUpdate, ACopyNotInstalledOnlySaysWhereToGetTheNewBuild) {
    test::TempDir home;
    FakeWorkspace ws;
    test::write_pairing(home.path(), ws.address(), ws.add_helper("pvh_b"), "pvh_b");
    ws.set_update("binary", offer("0.3.0"));
    // Without `--check` a newer version still exits 0 here, and stdout points to the download
    // place instead of reporting an update.
    auto const result = test::run_helper({"update"}, {.home = home.path()});
    EXPECT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Version 0.3.0 is available. Download Palvenor Helper from Integrations > Palvenor Helper in Palvenor.\n");
}

TEST(CliUpdate, AnInstalledCopyTakesASignedBuild) {
    auto const keys = test::build_release_keys();
    if (!keys) GTEST_SKIP() << "this build checks updates against a release key the tests cannot sign with";
    test::TempDir tmp;
    auto const home = tmp.path() / "home";
    auto const program = test::installed_copy(tmp.path() / "bin");
    test::BuildServer server;
    test::write_pairing(home, server.ws.address(), server.ws.add_helper("pvh_i"), "pvh_i");
    std::string const build = "#!/bin/sh\necho 'palvenor-helper 0.2.28'\n";
    server.put("build", build);
    // The signature covers the same bytes and names the same version and kind as the offer, so the
    // refusal below comes from the checksum alone.
    server.put("build.minisig", test::sign(tmp.path(), *keys, build, test::trusted_for("0.2.28", "app")));
    auto app_offer = [&](std::string const& sum) {
        return Value{{"update", {{"version", "0.2.28"}, {"kind", "app"}, {"url", server.url("build")}, {"sha256", sum}}}};
    };

    // A download that does not match its sum changes nothing.
    server.ws.set_update("app", app_offer(std::string(64, '0')));
    auto const refused = test::run_helper({"update"}, {.home = home}, std::chrono::seconds(20), program);
    EXPECT_EQ(refused.status.code, 1);
    // The sum in the message is that of the bytes received, not the zeros that were offered.
    EXPECT_EQ(refused.err, "Could not update: the download does not match its checksum (" + helper::secret_hash(build) + ")\n");
    // The installed copy may be the same file as the built helper or a separate copy; for a
    // separate copy only the size is compared.
    EXPECT_TRUE(std::filesystem::equivalent(program, test::helper_program()) ||
                std::filesystem::file_size(program) == std::filesystem::file_size(test::helper_program()));

    server.ws.set_update("app", app_offer(helper::secret_hash(build)));
    // This runs the installed copy itself, so its answer of 0.2.27 also shows that the refused
    // download did not replace it.
    auto const check = test::run_helper({"update", "--check"}, {.home = home}, std::chrono::seconds(20), program);
    EXPECT_EQ(check.out, "Version 0.2.28 is available; this is 0.2.27 (d169d76).\n");
    auto const updated = test::run_helper({"update"}, {.home = home}, std::chrono::seconds(20), program);
    EXPECT_EQ(updated.status.code, 0) << updated.err;
    EXPECT_EQ(updated.out, "Updated to 0.2.28. The app and its service start it the next time nothing is running.\n");
    EXPECT_EQ(test::read_text(program), build);
    // The replaced program stays beside the new one under the `.old` name, recognised by its size.
    EXPECT_EQ(std::filesystem::file_size(program.parent_path() / "palvenor-helper.old"),
              std::filesystem::file_size(test::helper_program()));
    // Only the app kind was asked for.
    for (auto const& asked : server.ws.requests("GET", std::string(FakeWorkspace::kBase) + "/self/update"))
        EXPECT_EQ(asked.query_value("kind"), "app");
}
}  // namespace
