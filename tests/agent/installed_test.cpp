// ctest-label: tools
// Where the installs live and come from: the adapter folder's name, the size of a growing folder,
// and the download addresses a home's "tool-sources.json" may set.
#include "helper/agent-host/src/agent/installed.h"

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// The folder name is the brand, a dash and the version after the package's last "@". The "@" that
// opens a scope is not a version mark, and a package without a version gets "latest". In the last
// case "+" and "/" become "_" while dots stay, so "1.0.0+build/../x" remains one folder name and
// cannot step out of acp-adapters.
TEST(Installed, AdapterFolderNamesAndTheirCommands) {
    struct Case { char const* brand; char const* package; char const* folder; };
    Case const cases[] = {
        {"codex", "@agentclientprotocol/codex-acp@2.8.0", "codex-2.8.0"},
        {"claude", "@agentclientprotocol/claude-agent-acp@0.110.1", "claude-0.110.1"},
        {"codex", "codex-acp", "codex-latest"},
        {"claude", "pkg@1.0.0+build/../x", "claude-1.0.0_build_.._x"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(adapter_install_dir("/h", c.brand, c.package), fs::path("/h/acp-adapters") / c.folder) << c.package;
    EXPECT_EQ(adapter_bin_name("codex"), "codex-acp");
    // A brand other than "codex" gets the claude command here.
    EXPECT_EQ(adapter_bin_name("cursor"), "claude-agent-acp");

    test::TempDir home;
    auto const folder = adapter_install_dir(home.path(), "claude", "p@1");
    test::write_file(folder / "node_modules" / ".bin" / "claude-agent-acp.cmd", "x");
    // The command file alone does not count as an install: it may be there before the install has
    // finished, so the marker decides.
    EXPECT_FALSE(installed_adapter_bin(home.path(), "claude", "p@1"));  // no marker yet
    test::write_file(installed_marker(folder), "p@1");
    EXPECT_EQ(installed_adapter_bin(home.path(), "claude", "p@1"), folder / "node_modules" / ".bin" / "claude-agent-acp.cmd");
    // With both files present the plain command is preferred; the ".cmd" one was found above
    // because it stood alone.
    test::write_file(folder / "node_modules" / ".bin" / "claude-agent-acp", "x");
    EXPECT_EQ(installed_adapter_bin(home.path(), "claude", "p@1"), folder / "node_modules" / ".bin" / "claude-agent-acp");
}

TEST(Installed, FolderSizeCountsFilesNotLinksAndStopsAtItsLimit) {
    test::TempDir dir;
    auto const measured = dir.path() / "measured";
    test::write_file(measured / "a", std::string(100, 'a'));
    test::write_file(measured / "sub" / "b", std::string(20, 'b'));
    test::write_file(dir.path() / "outside" / "big", std::string(5000, 'c'));
    fs::create_symlink(dir.path() / "outside" / "big", measured / "sub" / "link");
    fs::create_directory_symlink(dir.path() / "outside", measured / "sub" / "folder-link");
    // 100 + 20 bytes. The 5000-byte file can be reached through the file link and through the
    // folder link, so following either would give at least 5120.
    EXPECT_EQ(folder_size(measured), 120u);
    // Only an upper bound is checked, because the folder's own order decides which file the walk
    // meets first.
    EXPECT_LT(folder_size(measured, 2), 120u);  // the walk stops at its limit
    EXPECT_EQ(folder_size(dir.path() / "missing"), 0u);
}

TEST(Installed, DownloadAddressesOnlyOverHttpsOrToThisComputer) {
    struct Case { char const* url; bool usable; };
    Case const cases[] = {
        {"https://nodejs.org/dist", true},     {"http://127.0.0.1:8080/dist", true},
        {"http://localhost/dist", true},       {"http://[::1]:9/dist", true},
        {"http://nodejs.org/dist", false},     {"http://127.0.0.2/dist", false},
        {"ftp://nodejs.org/dist", false},      {"file:///tmp/dist", false},
        {"not an address", false},
    };
    for (auto const& c : cases) EXPECT_EQ(usable_download_address(c.url), c.usable) << c.url;

    test::TempDir home;
    // The new home has no "tool-sources.json" yet, so these are the built-in values.
    auto const builtin = tool_sources(home.path());
    EXPECT_EQ(builtin.node_dist, "https://nodejs.org/dist");
    EXPECT_EQ(node_download_url(builtin),
              "https://nodejs.org/dist/v24.22.2/node-v24.22.2-" + node_platform()->platform + ".tar.xz");
    EXPECT_EQ(node_checksums_url(builtin), "https://nodejs.org/dist/v24.22.2/SHASUMS256.txt");
    EXPECT_FALSE(agy_release(builtin));  // Google publishes a build for windows-x86_64 only

    // Empties the log, so that the count below covers the next read of the table alone.
    test::HostLogs::get().take();
    std::string const digest(64, 'c');
    json::Value table = json::Value::object();
    table[agy_platform_key()] = {{"url", "http://example.com/agy.zip"}, {"sha256", digest}};  // not over https
    // A usable address under another platform's key must not be offered here, and it adds no log
    // line.
    table["other-arch"] = {{"url", "https://example.com/agy.zip"}, {"sha256", digest}};
    test::write_file(home.path() / "tool-sources.json",
                     json::Value{{"node_dist", "http://mirror.example/dist"}, {"antigravity", table}}.dump());
    auto const ignored = tool_sources(home.path());
    EXPECT_EQ(ignored.node_dist, "https://nodejs.org/dist");
    EXPECT_FALSE(agy_release(ignored));
    // One line is for node_dist and one for this platform's antigravity address.
    EXPECT_EQ(test::HostLogs::get().take().size(), 2u);  // each ignored value says so

    // The digest is written in capitals and must read back in lower case.
    table[agy_platform_key()] = {{"url", "https://example.com/agy.zip"}, {"sha256", std::string(64, 'C')}};
    // An empty node_dist differs from a refused one: it switches the Node download off instead of
    // falling back to the built-in address.
    test::write_file(home.path() / "tool-sources.json", json::Value{{"node_dist", ""}, {"antigravity", table}}.dump());
    auto const set = tool_sources(home.path());
    EXPECT_FALSE(node_download_url(set));  // none offered
    ASSERT_TRUE(agy_release(set));
    EXPECT_EQ(agy_release(set)->sha256, digest);
    EXPECT_EQ(agy_download_url(set), "https://example.com/agy.zip");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
