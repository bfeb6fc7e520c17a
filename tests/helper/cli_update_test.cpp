// ctest-label: cli
// `update` as a real process: which workspace's offer wins and what is said.
#include <gtest/gtest.h>

#include "fakes/workspace.h"
#include "test_support/helper_process.h"
#include "test_support/paired_home.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using fakes::FakeWorkspace;
using json::Value;

namespace {

Value offer(std::string const& version) {
    return Value{{"update", {{"version", version}, {"kind", "binary"}, {"url", "http://127.0.0.1:9/palvenor-helper"},
                             {"sha256", std::string(64, 'a')}}}};
}

}  // namespace

TEST(CliUpdate, CheckSaysWhichOfferIsNewest) {
    test::TempDir home;
    test::HelperEnv const env{.home = home.path()};
    auto const nothing = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(nothing.status.code, 2);
    EXPECT_EQ(nothing.err, "This computer is not paired yet. Run: palvenor-helper pair <workspace>\n");

    FakeWorkspace one;
    FakeWorkspace two;
    test::write_pairing(home.path(), one.address(), one.add_helper("pvh_one"), "pvh_one");
    test::write_pairing(home.path(), two.address(), two.add_helper("pvh_two"), "pvh_two");
    auto const none = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(none.status.code, 0) << none.err;
    EXPECT_EQ(none.out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");

    one.set_update("binary", offer("0.2.30"));
    two.set_update("binary", offer("0.3.0"));
    auto const newer = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(newer.status.code, 0) << newer.err;
    EXPECT_EQ(newer.out, "Version 0.3.0 is available; this is 0.2.27 (d169d76).\n");

    two.script("GET", "/v1/helpers/self/update", fakes::Scripted::detail(500, "down for now"));
    auto const partly = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(partly.status.code, 0);
    EXPECT_EQ(partly.out, "Version 0.2.30 is available; this is 0.2.27 (d169d76).\n");
    EXPECT_EQ(partly.err, "Could not ask " + two.address() + ": the workspace answered 500: down for now\n");

    one.set_update("binary", offer("0.2.1"));
    two.set_update("binary", std::nullopt);
    auto const older = test::run_helper({"update", "--check"}, env);
    EXPECT_EQ(older.out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
}
