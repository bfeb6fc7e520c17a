// ctest-label: tools
// The Antigravity agent server: what this computer answers (no build is published for it), and the
// install's steps with a release-table entry of the test's own served from a local server.
#include "helper/agent-host/src/tools/install/agy_acp.h"
#include "helper/agent-host/src/tools/install/npm_acp.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/tools/signin.h"
#include "test_support/archives.h"
#include "test_support/node_dist.h"
#include "test_support/serving.h"
#include "test_support/sha256.h"
#include "tests/agent/tools/tool_bench.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Runs the agent server install against the bench's home and checks both its answer and what it
// leaves on disk. One test expects a refusal for this computer. The other writes a table entry
// into the home's sources file, pointing at a local server that hands out crafted zips. It goes
// through refusals, then a success, then a repeat in one home, so the order matters: the success
// has to cope with what came before, and the repeat needs the finished install. An entry must be
// written before the install that is to use it.
Task<std::expected<fs::path, Error>> install(test::ToolBench& b) {
    co_return co_await ensure_agy_server(b.home(), install_work(*b.bench.state));
}

TEST(AgyServer, NotPublishedForThisComputer) {
    test::ToolBench b;
    auto const done = b.bench.run(install(b));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "Google publishes no Antigravity agent for this computer (linux x86_64).");
    EXPECT_FALSE(fs::exists(b.home() / "agy-acp-server"));
    // With an empty first argument the probe gives false and Unknown, not a definite answer about
    // the sign-in.
    EXPECT_EQ(probe_tool_signin({}, "antigravity", true), (ToolProbe{false, SigninState::Unknown}));
}

TEST(AgyServer, InstallStepsWithATableEntryOfItsOwn) {
    test::ToolBench b;
    auto const good = test::craft_archive(b.bench.dir() / "good.zip", R"(zf(z, "agy_acp_server", b"#!/bin/sh\n", 0o755)
zf(z, "resources/"))", true);
    // A readable zip whose binary sits one folder too deep: it has to be refused although its
    // checksum will be right.
    auto const nested = test::craft_archive(b.bench.dir() / "nested.zip", R"(zf(z, "bin/agy_acp_server", b"#!/bin/sh\n", 0o755))", true);
    // Atomic because the server's handler counts on another thread than the one that reads it
    // here.
    std::atomic<int> requests{0};
    httplib::Server server;
    // The captured name picks a file in the bench folder, so "missing" has none behind it and
    // becomes the 404 of the first refusal.
    server.Get(R"(/(\w+)\.zip)", [&](auto const& req, auto& res) {
        ++requests;
        auto const file = b.bench.dir() / (req.matches[1].str() + ".zip");
        if (!fs::exists(file)) {
            res.status = 404;
            return;
        }
        res.set_content(test::read_text(file), "application/zip");
    });
    test::ServingThread serving;
    int const port = serving.start(server);
    // Rewrites the whole sources file under this computer's platform key, so the next install sees
    // one archive and one checksum.
    auto entry = [&](std::string const& name, std::string const& sha256) {
        json::Value table = json::Value::object();
        table[agy_platform_key()] = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/" + name + ".zip"},
                                     {"sha256", sha256}};
        test::write_file(b.home() / std::string(kToolSourcesFile), json::Value{{"antigravity", table}}.dump());
    };
    auto const parent = b.home() / "agy-acp-server";
    auto const folder = parent / "1.2.1";

    struct Case {
        char const* archive;
        std::string sha256;
        char const* error;
    };
    // The made-up sums have the full 64 characters of a SHA-256, so "good" fails by value and not
    // by form. "nested" carries its true sum, to get past that check and fail after unpacking.
    Case const refusals[] = {
        {"missing", std::string(64, 'a'), "could not download the Antigravity agent: 404 Not Found"},
        {"good", std::string(64, 'a'), "the Antigravity agent download does not match its published checksum"},
        {"nested", test::sha256_hex(test::read_text(nested)),
         "the Antigravity agent archive did not contain its server binary"},
    };
    for (auto const& c : refusals) {
        entry(c.archive, c.sha256);
        auto const done = b.bench.run(install(b));
        ASSERT_FALSE(done) << c.archive;
        EXPECT_EQ(done.error().text, c.error);
        EXPECT_FALSE(fs::exists(folder / ".installed"));
        EXPECT_FALSE(fs::exists(parent / "agy-acp-server-1.2.1.zip.part"));
    }

    // A half-way install of this version, an older version and a stray file.
    test::write_file(folder / "agy_acp_server", "#!/bin/sh\n", true);
    test::write_file(parent / "1.1.0" / "agy_acp_server", "old");
    test::write_file(parent / "notes.txt", "kept");
    entry("good", test::sha256_hex(test::read_text(good)));
    auto const done = b.bench.run(install(b));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, folder / "agy_acp_server");
    // The marker tells a finished install from a half-way one: the folder prepared above had the
    // binary but no marker, and was installed anew.
    EXPECT_EQ(test::read_text(folder / ".installed"), "1.2.1");
    EXPECT_EQ(fs::status(*done).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::is_directory(folder / "resources"));
    Strings left;
    for (auto const& e : fs::directory_iterator(parent)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The older version is swept and the stray file is not, being no version folder. The lock file
    // stays after a success.
    EXPECT_EQ(left, (Strings{".install.lock", "1.2.1", "notes.txt"}));
    EXPECT_EQ(installed_agy_server(b.home()), folder / "agy_acp_server");

    int const before = requests;
    EXPECT_EQ(b.bench.run(install(b)), folder / "agy_acp_server");  // installed: no request at all
    EXPECT_EQ(requests, before);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
