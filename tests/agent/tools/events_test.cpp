// ctest-label: tools
// The setup events' vocabulary: the brands' texts, the stage details and the installers' texts
// turned into failures by their kinds.
#include "helper/agent-host/src/tools/events.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/brand_login.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// Pins the words a user sees during setup, which have to match to the letter. It goes from the
// fixed names and commands of each brand, through the JSON detail sent with each install stage, to
// the code and message made from an installer's error. Each test is a table or a short list of
// calls with no state shared between them. For failures, the kind attached to an error picks the
// code, and the error's text supplies at most the detail at the end of the message.
TEST(SetupEvents, BrandTextsMatchExactly) {
    struct Case {
        char const* brand;
        char const* name;
        char const* login;
        char const* status;
    };
    // A null means that no text is expected. Antigravity has a name but no commands, and the last
    // two rows show that neither another case nor a trailing space is accepted.
    Case const cases[] = {
        {"claude", "Claude Code", "claude auth login", "claude auth status"},
        {"codex", "Codex", "codex login", "codex login status"},
        {"cursor", "Cursor", "agent login", "agent status"},
        {"grok", "Grok Build", "grok login", "grok models"},
        {"antigravity", "Antigravity", nullptr, nullptr},
        {"Claude", nullptr, nullptr, nullptr},
        {"codex ", nullptr, nullptr, nullptr},
    };
    // Turns a missing text into "-", so that the optional results and the table's null pointers
    // can be compared as plain strings.
    auto text = [](std::optional<std::string> const& t) { return t ? *t : std::string("-"); };
    for (auto const& c : cases) {
        EXPECT_EQ(text(brand_display_name(c.brand)), c.name ? c.name : "-") << c.brand;
        EXPECT_EQ(text(brand_login_command(c.brand)), c.login ? c.login : "-") << c.brand;
        EXPECT_EQ(text(brand_status_command(c.brand)), c.status ? c.status : "-") << c.brand;
    }
}

TEST(SetupEvents, InstallDetailIsWholeMebibytesRoundedDown) {
    // The bytes so far are passed on as they are, while the total is divided by 2^20: 37748736 /
    // 1048576 is 36.
    EXPECT_EQ(install_detail(0, 37'748'736).dump(), R"({"bytes":0,"size_mb":36})");
    // One byte short of 2 MiB still gives 1, since the division drops the remainder.
    EXPECT_EQ(install_detail(5, (std::uint64_t{2} << 20) - 1).dump(), R"({"bytes":5,"size_mb":1})");
    std::vector<std::string> seen;
    // The callback writes to seen by reference, so seen is declared first and outlives it.
    auto progress = std::make_shared<SetupProgress const>(
        [&](std::string const& stage, json::Value const& detail) { seen.push_back(stage + " " + detail.dump()); });
    // Mind the argument order: the runtime report takes the total first and then the bytes so far,
    // while the adapter report below takes the bytes first. Both are plain numbers, so swapping
    // them would still compile.
    report_runtime_progress(progress, 37'748'736, 1024);
    report_adapter_progress(progress, 7, 123'731'968);
    report_stage(nullptr, "checking_auth");  // nobody listens: nothing happens
    // Only two entries are expected, because the call without a listener adds none. The adapter's
    // 123731968 bytes are exactly 118 MiB.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(installing_runtime {"bytes":1024,"size_mb":36})",
                                              R"(installing_adapter {"bytes":7,"size_mb":118})"}));
}

TEST(SetupEvents, InstallerTextsBecomeFailures) {
    struct Case {
        bool adapter;  // through adapter_install_failure, else runtime_install_failure
        Error error;
        char const* code;
        char const* message;
    };
    // Makes an error that carries a kind beside its text; the rows built from a bare Error have
    // none.
    auto of = [](InstallFailure kind, char const* text) { return with_kind(Error{text}, kind); };
    // Must be declared before the cases and outlive them, since they keep only a pointer to its
    // characters.
    std::string const node_missing =
        "Codex's agent adapter needs Node.js, and this computer has none Palvenor can bring. Install Node from "
        "nodejs.org, then link.";
    // Without a more specific kind, the detail is what follows the first colon, or the whole text
    // if there is none. Later colons stay, as in "runtime: 404 Not Found", and so does a space
    // after the first, hence the two spaces before "denied". Stalled, timed-out and node-missing
    // errors have fixed messages, so "lost" does not appear. A failed unpacking of Node keeps its
    // runtime code even when it comes through the adapter's function.
    Case const cases[] = {
        {true, of(InstallFailure::NodeUnpackFailed, "node_unpack_failed:the Node.js archive did not carry its node command"),
         "runtime_download_failed",
         "The Node.js Codex's agent adapter runs on could not be installed: the Node.js archive did not carry its node "
         "command"},
        {true, of(InstallFailure::NodeUnsupported, "node_unsupported"), "node_missing", node_missing.c_str()},
        {false, of(InstallFailure::NodeUnsupported, "node_unsupported"), "node_missing", node_missing.c_str()},
        {true, of(InstallFailure::NpmMissing, "npm_missing"), "node_missing", node_missing.c_str()},
        {true, of(InstallFailure::AdapterDownloadStalled, "adapter_download_stalled"), "adapter_download_stalled",
         "The Codex agent adapter stopped downloading. Check the connection and link again."},
        {true, of(InstallFailure::AdapterDownloadStalled, "adapter_download_stalled:lost"), "adapter_download_stalled",
         "The Codex agent adapter stopped downloading. Check the connection and link again."},
        {true, of(InstallFailure::AdapterDownloadTimeout, "adapter_download_timeout"), "adapter_download_timeout",
         "The Codex agent adapter took too long to download. Link again to carry on."},
        {true, Error{"npm_failed:the adapter package has no codex-acp command"}, "adapter_download_failed",
         "The Codex agent adapter could not be installed: the adapter package has no codex-acp command"},
        {true, Error{"no colon at all"}, "adapter_download_failed",
         "The Codex agent adapter could not be installed: no colon at all"},
        {true, Error{"could not prepare the adapter folder: denied"}, "adapter_download_failed",
         "The Codex agent adapter could not be installed:  denied"},
        {true, Error{"node_unsupportedly:x"}, "adapter_download_failed", "The Codex agent adapter could not be installed: x"},
        // The words of a code without its kind decide nothing.
        {true, Error{"npm_missing"}, "adapter_download_failed", "The Codex agent adapter could not be installed: npm_missing"},
        {false, Error{"node_unsupported"}, "runtime_download_failed",
         "The Node.js Codex's agent adapter runs on could not be installed: node_unsupported"},
        {false,
         of(InstallFailure::NodeDownloadFailed, "node_download_failed:could not download the Node.js runtime: 404 Not Found"),
         "runtime_download_failed",
         "The Node.js Codex's agent adapter runs on could not be installed: could not download the Node.js runtime: 404 "
         "Not Found"},
        {false, Error{"something else"}, "runtime_download_failed",
         "The Node.js Codex's agent adapter runs on could not be installed: something else"},
    };
    for (auto const& c : cases) {
        // The first argument is the display name, which goes into the message as given.
        auto const f = c.adapter ? adapter_install_failure("Codex", c.error) : runtime_install_failure("Codex", c.error);
        // The error's text is printed on failure, as the rows have no name to tell them apart.
        EXPECT_EQ(f.code, c.code) << c.error.text;
        EXPECT_EQ(f.message, c.message) << c.error.text;
    }
}

// The way past an adapter npm could not install names the program the setup looks for on PATH and the
// package without this build's pinned version.
TEST(SetupEvents, TheWayPastAFailedAdapterInstallNamesTheProgramAndItsPackage) {
    // Takes the brand's id, not the display name used for the failures above. The program cannot
    // be formed from the id by one rule: codex gives codex-acp, but claude gives claude-agent-acp.
    EXPECT_EQ(own_adapter_line("codex"),
              "To use an adapter of your own, put codex-acp on PATH (for example: npm install -g "
              "@agentclientprotocol/codex-acp), then link again.");
    EXPECT_EQ(own_adapter_line("claude"),
              "To use an adapter of your own, put claude-agent-acp on PATH (for example: npm install -g "
              "@agentclientprotocol/claude-agent-acp), then link again.");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
