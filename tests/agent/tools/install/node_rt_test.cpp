// ctest-label: tools
// The Node.js runtime install against the distribution stand-in, on a search path without npm: what
// it refuses (and leaves behind), when it has nothing to do, and two installs at once.
#include "helper/agent-host/src/tools/install/node_rt.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "test_support/archives.h"
#include "test_support/node_dist.h"
#include "tests/agent/tools/tool_bench.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Task<std::expected<void, Error>> install(test::ToolBench& b) {
    co_return co_await ensure_node_runtime(b.home(), nullptr, InstallWork{&b.bench.state->pool, b.bench.state->limits.setup});
}

TEST(NodeRuntime, PublishedChecksumOfTheExactFile) {
    std::string const a(64, 'a'), b(64, 'B');
    // The first line names a longer file that begins with the wanted name, so a loose match would
    // give the sum of "a". The second has the "*" of binary mode, a CRLF ending and capital
    // digits, and the answer comes back in lower case.
    auto const sums = a + "  node-v24.22.2-linux-x64.tar.xz.sig\n" + b + " *node-v24.22.2-linux-x64.tar.xz\r\n";
    EXPECT_EQ(published_sha256(sums, "node-v24.22.2-linux-x64.tar.xz"), std::string(64, 'b'));
    // The beginning of a listed name is no match.
    EXPECT_EQ(published_sha256(sums, "node-v24.22.2-linux-x64.tar"), std::nullopt);
    // The name fits, but "abc" is too short for a SHA-256, so the line counts as having no sum.
    EXPECT_EQ(published_sha256("abc  node-v24.22.2-linux-x64.tar.xz\n", "node-v24.22.2-linux-x64.tar.xz"), std::nullopt);
}

TEST(NodeRuntime, RefusalsLeaveNoMarkerAndNothingOutside) {
    auto const top = test::node_top_folder();
    auto const name = node_archive_name(node_platform()->platform);
    struct Case {
        test::NodeDistOptions options;
        std::string entries;  // a crafted archive instead of the Node-like one
        std::string error;
        // Cases that name no kind fail at the download; those whose archive is the trouble
        // override it.
        InstallFailure kind = InstallFailure::NodeDownloadFailed;
    };
    // A list that lacks the wanted file is refused with the same words as a wrong sum: no checksum
    // never means no check. The crafted archives start with a proper bin/node, so it is their
    // second entry that is refused. In the first of them, the two ".." after the top folder undo
    // that folder and then climb one level out.
    std::vector<Case> cases = {
        {{.sums = std::string(64, '0') + "  " + name + "\n"}, "",
         "node_download_failed:the Node.js runtime download does not match its published checksum"},
        {{.sums = std::string(64, '0') + "  node-v24.22.2-other.tar.xz\n"}, "",
         "node_download_failed:the Node.js runtime download does not match its published checksum"},
        {{.archive_status = 404}, "", "node_download_failed:could not download the Node.js runtime: 404 Not Found"},
        {{.stall = true}, "", "node_download_failed:the Node.js runtime download broke off: no data for 0.3 s"},
        {{.with_node = false}, "", "node_unpack_failed:the Node.js archive did not carry its node command",
         InstallFailure::NodeUnpackFailed},
        {{}, "f(t, '" + top + "/bin/node', b'#!/bin/sh\\n', 0o755)\nf(t, '" + top + "/../../evil')",
         "node_unpack_failed:the archive holds an entry outside its folder: " + top + "/../../evil",
         InstallFailure::NodeUnpackFailed},
        {{}, "f(t, '" + top + "/bin/node', b'#!/bin/sh\\n', 0o755)\nl(t, '" + top + "/bin/npm', '/usr/bin/npm')",
         "node_unpack_failed:the archive holds a link that leads outside its folder: " + top + "/bin/npm",
         InstallFailure::NodeUnpackFailed},
    };
    for (auto& c : cases) {
        test::ToolBench b;
        // The crafted file has to be in the options before NodeDist is made from them.
        if (!c.entries.empty()) c.options.archive = test::craft_archive(b.bench.dir() / "crafted.tar.xz", c.entries);
        test::NodeDist dist(b.bench.dir() / "dist", c.options);
        dist.serve_for(b.home());
        auto const done = b.bench.run(install(b), 60s);
        ASSERT_FALSE(done) << c.error;
        EXPECT_EQ(done.error().text, c.error);
        // Checked apart from the text, so that the error's kind and its wording cannot drift
        // apart.
        EXPECT_TRUE(is(done.error(), c.kind)) << c.error;
        EXPECT_FALSE(fs::exists(node_runtime_root(b.home()) / ".installed")) << c.error;
        EXPECT_FALSE(fs::exists(b.home() / "node-runtime" / "node-v24.22.2.part")) << c.error;
        EXPECT_FALSE(fs::exists(b.home() / "evil"));
        // The folder one step above the unpacking, where the climbing entry would have landed.
        EXPECT_FALSE(fs::exists(b.home() / "node-runtime" / "evil"));
        EXPECT_EQ(runtime_bin_dir(), std::nullopt);  // nothing registered
    }
    // An empty answer has no checksum worth checking either.
    test::ToolBench b;
    test::write_file(b.bench.dir() / "empty", "");
    test::NodeDist dist(b.bench.dir() / "dist", {.archive = b.bench.dir() / "empty"});
    dist.serve_for(b.home());
    EXPECT_EQ(b.bench.run(install(b), 60s).error().text, "node_download_failed:the Node.js runtime download was empty");
}

TEST(NodeRuntime, NothingToDoWhenNpmIsHereOrTheRuntimeIsInstalled) {
    test::ToolBench b;
    test::NodeDist dist(b.bench.dir() / "dist");
    dist.serve_for(b.home());
    test::write_file(b.bench.bin() / "npx", "#!/bin/sh\n", true);  // npx alone will do
    ASSERT_TRUE(b.bench.run(install(b)));
    EXPECT_EQ(runtime_bin_dir(), std::nullopt);
    fs::remove(b.bench.bin() / "npx");
    // The lookup that found npx may be remembered; without this the removed file could still count
    // as present.
    b.bench.forget_lookups();
    // A finished install found in the home: registered, nothing fetched.
    auto const dir = node_runtime_dir(b.home(), node_platform()->platform);
    test::write_file(dir / "bin" / "node", "#!/bin/sh\n", true);
    // The marker together with bin/node is what makes the folder a finished install.
    test::write_file(node_runtime_root(b.home()) / ".installed", "24.22.2");
    ASSERT_TRUE(b.bench.run(install(b)));
    EXPECT_EQ(runtime_bin_dir(), dir / "bin");
    EXPECT_EQ(dist.archive_requests(), 0);
}

TEST(NodeRuntime, TwoInstallsAtOnceDownloadOnce) {
    test::ToolBench b;
    // The slowed answer keeps the first download going while the second install starts. Without an
    // overlap the second would just find a finished install, and a count of one would prove
    // little.
    test::NodeDist dist(b.bench.dir() / "dist", {.pace = 50ms});
    dist.serve_for(b.home());
    auto both = [&]() -> Task<int> {
        // Shared with the detached coroutine, so the result has a place to go even if this one
        // ends first. An empty optional means the first install is still running.
        auto first = std::make_shared<std::optional<std::expected<void, Error>>>();
        asio::co_spawn(co_await asio::this_coro::executor, [&b, first]() -> Task<void> { *first = co_await install(b); },
                       asio::detached);
        auto second = co_await install(b);
        while (!first->has_value()) co_await sleep_for(10ms);
        // Gives 2 only if both succeeded, so one success beside one failure does not pass.
        co_return (**first && second) ? 2 : 0;
    };
    EXPECT_EQ(b.bench.run(both(), 60s), 2);
    // One request for two successes: the second install waited for the first and used its result.
    EXPECT_EQ(dist.archive_requests(), 1);
    EXPECT_EQ(runtime_bin_dir(), node_runtime_dir(b.home(), node_platform()->platform) / "bin");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
