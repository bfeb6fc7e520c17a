// ctest-label: tools
// Tool preparation: its refusals and the stage each ends at, and Codex prepared on real npm (with
// the registry stand-in), first with npm on the search path, then on a computer without npm, where
// the Node.js runtime is brought from the distribution stand-in first.
#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/tools/prepare.h"

#include <fstream>

#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/tools/one_shot.h"
#include "test_support/node_dist.h"
#include "test_support/npm_registry.h"
#include "test_support/paired_home.h"
#include "test_support/processes.h"
#include "tests/agent/tools/tool_bench.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Also the name inside the ".installed" marker, which expect_installed_codex spells out by hand
// together with the version. A change here has to be made there too.
constexpr char const* kCodexPackage = "@agentclientprotocol/codex-acp";

// signin_failure is given ready-made probes, so this table runs no program and needs no bench. It
// pins the codes and the exact sentences a user reads.
TEST(PrepareTool, SigninJudgement) {
    struct Case {
        char const* brand;
        char const* name;
        ToolProbe probe;
        char const* code;  // nullptr: goes on
        char const* message;
    };
    auto const out = SigninState::SignedOut, in = SigninState::SignedIn, unknown = SigninState::Unknown;
    // A probe holds whether the program was found, then its sign-in state. The same state can end
    // differently by tool: a found Antigravity gets "key_missing" for both Unknown and SignedOut,
    // while Grok's Unknown gives "auth_unknown".
    Case const cases[] = {
        {"cursor", "Cursor", {false, unknown}, "cli_missing", "Cursor's command was not found on this computer."},
        {"antigravity", "Antigravity", {false, unknown}, "cli_missing",
         "Google publishes no Antigravity agent for this computer."},
        {"antigravity", "Antigravity", {true, unknown}, "key_missing", "Antigravity has no Gemini API key on this computer."},
        {"antigravity", "Antigravity", {true, out}, "key_missing", "Antigravity has no Gemini API key on this computer."},
        {"codex", "Codex", {true, out}, "auth_signed_out",
         "Codex is not signed in on this computer. Run `codex login` in your terminal, then link."},
        {"grok", "Grok Build", {true, unknown}, "auth_unknown",
         "Palvenor found Grok Build on this computer and could not read whether it is signed in. Run `grok models` in "
         "your terminal to see what it answers."},
        {"claude", "Claude Code", {true, out}, "auth_signed_out",
         "Claude Code is not signed in on this computer. Run `claude auth login` in your terminal, then link."},
        {"grok", "Grok Build", {false, in}, nullptr, nullptr},  // signed in counts, found or not
        {"codex", "Codex", {true, in}, nullptr, nullptr},
    };
    for (auto const& c : cases) {
        auto const failure = signin_failure(c.brand, c.name, c.probe);
        // A row with a null code must give no failure at all. ASSERT keeps the lines below from
        // reading a failure that is not there.
        ASSERT_EQ(failure.has_value(), c.code != nullptr) << c.brand;
        if (!failure) continue;
        EXPECT_EQ(failure->code, c.code) << c.brand;
        EXPECT_EQ(failure->message, c.message);
    }
}

// Each row breaks one precondition and lists the stages reported up to the refusal, so it also
// shows that no later stage was begun. A tool that is not known reports no stage.
TEST(PrepareTool, RefusalsEndAtTheirStage) {
    struct Case {
        char const* brand;
        // An empty function leaves the bench as it was made. The loop tests for that first,
        // because calling an empty std::function throws.
        std::function<void(test::ToolBench&)> arrange;
        char const* code;
        char const* message;  // the whole message, or its start when it ends in ": "
        Strings steps;
    };
    // Brands are matched with their case: "Claude" is refused as unknown, where the other rows use
    // lower-case brands. The last two rows have to pass the sign-in check first, or they would end
    // with a sign-in code instead of their own.
    Case const cases[] = {
        {"Claude", {}, "unknown_tool", "Palvenor does not know a coding tool called Claude.", {}},
        {"cursor", {}, "cli_missing", "Cursor's command was not found on this computer.", {"checking_auth"}},
        {"codex", [](auto& b) { b.codex(false); }, "auth_signed_out",
         "Codex is not signed in on this computer. Run `codex login` in your terminal, then link.", {"checking_auth"}},
        {"antigravity", [](auto& b) { b.bench.services->gemini_key = "k"; }, "cli_missing",
         "Google publishes no Antigravity agent for this computer.", {"checking_auth"}},
        {"codex",
         [](auto& b) {
             // Signed in on purpose: otherwise the row would end at "auth_signed_out" and never
             // reach the question of Node.js.
             b.codex(true);
             test::write_file(b.home() / std::string(kToolSourcesFile), R"({"node_dist": ""})");
         },
         "node_missing",
         "Codex's agent adapter needs Node.js, and this computer has none Palvenor can bring. Install Node from "
         "nodejs.org, then link.",
         {"checking_auth"}},
        {"grok",
         [](auto& b) {
             // The program exists but quits at once with 3, and the account file below lets the
             // sign-in check pass. The refusal can then only come from the start, which is why
             // "starting_adapter" is among the steps.
             test::write_file(b.bench.bin() / "grok", "#!/bin/sh\nexit 3\n", true);
             test::write_file(b.bench.dir() / "grok-auth.json", R"({"me": {"email": "me@example.com"}})");
         },
         "adapter_start_failed", "Grok Build is signed in, but its agent adapter could not start: ",
         {"checking_auth", "starting_adapter"}},
    };
    for (auto const& c : cases) {
        // A fresh bench for each row, so that one row's sign-in or files cannot decide the next.
        test::ToolBench b;
        if (c.arrange) c.arrange(b);
        test::Stages stages;
        auto const prepared = b.bench.run(prepare_tool(b.bench.services, c.brand, stages.callback(), b.bench.state), 120s);
        // ASSERT, since error() may be read only when the preparation failed. It leaves the whole
        // test, so the rows after a wrongly successful one are not run.
        ASSERT_FALSE(prepared) << c.brand;
        EXPECT_EQ(prepared.error().code, c.code) << c.brand;
        std::string const message = c.message;
        // What follows the colon is the reason for the failed start, which is not fixed text, so
        // only the beginning is compared. In this table that applies to the grok row alone.
        if (message.ends_with(": ")) EXPECT_TRUE(prepared.error().message.starts_with(message)) << prepared.error().message;
        else EXPECT_EQ(prepared.error().message, message);
        EXPECT_EQ(stages.steps(), c.steps) << c.brand;
    }
}

// The Codex adapter package: the SDK test agent, noting its process id and its requests.
void publish_codex_adapter(test::NpmRegistry& registry, test::ToolBench& b, fs::path const& npm) {
    // expect_installed_codex reads the process id back from this same path.
    auto const pid = b.bench.dir() / "adapter.pid";
    // The two variables are set before a dynamic import, because static imports are hoisted and
    // would run the agent before they exist. Paths go through a JSON dump, which quotes and
    // escapes them into valid JavaScript string literals. The version must agree with the
    // "codex-2.8.0" folder checked after the install.
    registry.publish(kCodexPackage, "2.8.0", "codex-acp",
                     "import fs from 'node:fs';\n"
                     "fs.writeFileSync(" + json::Value(pid.string()).dump() + ", String(process.pid));\n"
                     "process.env.ACP_TEST_AS = 'codex-npm';\n"
                     "process.env.ACP_TEST_RECORD = " + json::Value(b.bench.record_of("codex-npm").string()).dump() + ";\n"
                     "await import(" + json::Value(test::sdk_agent_script().string()).dump() + ");\n",
                     npm);
}

// The adapter folder as a finished install leaves it; the adapter answered and is gone again.
void expect_installed_codex(test::ToolBench& b) {
    // The folder is named by brand and version, so it moves whenever the published version does.
    auto const folder = b.home() / "acp-adapters" / "codex-2.8.0";
    auto const package = test::read_text(folder / "package.json");
    EXPECT_EQ(package, "{\n  \"name\": \"palvenor-acp-adapters\",\n  \"private\": true\n}\n");
    // The four lines take 2 + 35 + 18 + 2 bytes, newlines included. If the text above changes,
    // this sum changes with it.
    EXPECT_EQ(package.size(), 57u);
    EXPECT_EQ(test::read_text(folder / ".installed"), "@agentclientprotocol/codex-acp@2.8.0");
    // is_regular_file follows symbolic links, so the link npm makes in ".bin" passes as long as
    // its target is a file.
    EXPECT_TRUE(fs::is_regular_file(folder / "node_modules" / ".bin" / "codex-acp"));
    // Exactly one request means that the adapter was started once and asked nothing beyond the
    // handshake. A caller that prepares twice has to check this before the second run, as a
    // further start could add to the record.
    EXPECT_EQ(b.bench.methods("codex-npm"), Strings{"initialize"});
    pid_t pid = 0;
    // If the file is missing or holds no number, pid stays or becomes 0, and the next line stops
    // there before a process is looked up. That ASSERT leaves only this helper, not the test that
    // called it.
    std::ifstream(b.bench.dir() / "adapter.pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }, 10s));
}

// The npm install's reports: the announcement, then the folder's size as it grew.
void expect_adapter_reports(test::Stages& stages) {
    auto const adapter = stages.of("installing_adapter");
    // With a single report the loop below would compare nothing, and front and back would be the
    // same entry.
    ASSERT_GE(adapter.size(), 2u);
    EXPECT_EQ(adapter.front().detail.dump(), R"({"bytes":0,"size_mb":118})");
    // Each report is compared with the one before it. Equal sizes are allowed, as the folder need
    // not have grown between two looks, but it may not shrink. "size_mb" is the announced estimate
    // and stays at 118 throughout.
    for (std::size_t i = 1; i < adapter.size(); ++i) {
        EXPECT_EQ(adapter[i].detail["size_mb"], 118);
        EXPECT_GE(adapter[i].detail["bytes"].get<std::uint64_t>(), adapter[i - 1].detail["bytes"].get<std::uint64_t>());
    }
    EXPECT_GT(adapter.back().detail["bytes"].get<std::uint64_t>(), 0u);
}

TEST(PrepareTool, CodexOnRealNpmInstallsItsAdapterAndStartsIt) {
    test::ToolBench b;
    b.real_node_tools();
    // Signed in beforehand, so that the run gets past "checking_auth".
    b.codex(true);
    test::NpmRegistry registry(b.bench.dir());
    // Must outlive the preparation, since the npm started there takes its registry from this
    // environment.
    test::NpmRegistryEnv npm_env(registry, b.bench.dir());
    publish_codex_adapter(registry, b, b.bench.bin() / "npm");
    test::Stages stages;
    auto const prepared = b.bench.run(
        prepare_tool_blocking(b.home(), b.bench.services, "codex", stages.callback(), test::tool_limits()), 180s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    // No "installing_runtime" here: npm is already on the search path. The test without npm
    // expects that stage between the first two.
    EXPECT_EQ(stages.steps(), (Strings{"checking_auth", "installing_adapter", "starting_adapter"}));
    // Only the install stage carries figures; the first and last reports of a run have no detail.
    EXPECT_TRUE(stages.seen().front().detail.is_null());
    EXPECT_TRUE(stages.seen().back().detail.is_null());
    expect_adapter_reports(stages);
    expect_installed_codex(b);
}

// An adapter still starting after the start notice is said to be awaited once, as a second
// "starting_adapter" with the time waited; its start goes on to its own end. The stand-in answers only
// once that report has come (the report opens its gate), so the report is surely before the answer.
TEST(PrepareTool, AnAdapterSlowToStartIsSaidToBeAwaitedOnce) {
    auto limits = test::tool_limits();
    // Set before the bench is built, which is given the limits. One second keeps the test short
    // and is also the "waiting_s" expected below.
    limits.setup.start_notice = 1s;
    test::ToolBench b(limits);
    b.codex(true);
    auto const gate = b.bench.dir() / "answer-now";
    // The adapter holds back its answer to "initialize" until the gate file exists.
    b.bench.shim("codex-acp", {{"ACP_TEST_INIT_MODE", "gate:" + gate.string()}});
    test::Stages stages;
    auto const record = stages.callback();
    // The callback holds record and gate by reference, so both must stay alive until the run has
    // ended.
    auto const progress = std::make_shared<SetupProgress const>([&](std::string const& stage, json::Value const& detail) {
        (*record)(stage, detail);
        // The stage reports without detail leave the gate shut; the waiting report is the one that
        // opens it. Were that report never sent, the adapter would never answer and the
        // preparation could not succeed.
        if (!detail.is_null()) test::write_file(gate, "");
    });
    auto const began = Clock::now();
    auto const prepared = b.bench.run(prepare_tool(b.bench.services, "codex", progress, b.bench.state), 120s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto const starts = stages.of("starting_adapter");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(starts[0].detail.is_null());
    EXPECT_EQ(starts[1].detail.dump(), R"({"waiting_s":1})");
    // Counted from before the preparation, so the sign-in check is included and the bound holds on
    // a slow computer too.
    EXPECT_GE(starts[1].at - began, 1s);
    EXPECT_EQ(b.bench.methods("codex-acp"), Strings{"initialize"});
    EXPECT_EQ(start_wait_text("Codex"), "still waiting for the Codex agent adapter to start");
}

TEST(PrepareTool, WithoutNpmTheRuntimeComesFirstAndOnce) {
    test::ToolBench b;
    b.codex(true);
    // The pace stretches the download, so that reports fall within it and the spacing between them
    // can be measured below.
    test::NodeDist dist(b.bench.dir() / "dist", {.pace = 150ms});
    dist.serve_for(b.home());
    // Two leftovers with opposite ends: the older version's folder is to be removed, the file
    // "notes" to be left alone.
    fs::create_directories(b.home() / "node-runtime" / "v20.0.0" / "bin");
    test::write_file(b.home() / "node-runtime" / "notes", "kept");
    test::NpmRegistry registry(b.bench.dir());
    test::NpmRegistryEnv npm_env(registry, b.bench.dir());
    // The bench has no npm on its search path, yet the package has to be packed by a real one. It
    // is therefore looked for in the system's folders and handed over by its path, without
    // changing what the preparation finds.
    auto const real_npm = platform::find_program("npm", std::string("/usr/local/bin:/usr/bin:/bin"));
    ASSERT_TRUE(real_npm);
    publish_codex_adapter(registry, b, *real_npm);
    // The premise of the test: if npm could be found, the runtime stage would be skipped.
    ASSERT_FALSE(npm_available());

    test::Stages stages;
    auto prepared = b.bench.run(
        prepare_tool_blocking(b.home(), b.bench.services, "codex", stages.callback(), test::tool_limits()), 180s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(stages.steps(), (Strings{"checking_auth", "installing_runtime", "installing_adapter", "starting_adapter"}));
    auto const runtime = stages.of("installing_runtime");
    ASSERT_GE(runtime.size(), 3u);  // the announcement, a report within the download, the total
    EXPECT_EQ(runtime.front().detail.dump(), R"({"bytes":0,"size_mb":36})");
    EXPECT_EQ(runtime.back().detail.dump(), json::Value({{"bytes", dist.archive_size()}, {"size_mb", 36}}).dump());
    // The gaps next to the announcement and the closing total are left out, as those two need not
    // keep the spacing. With five reports, i takes 2 and 3; with the least allowed, three, the
    // loop checks nothing.
    for (std::size_t i = 2; i + 1 < runtime.size(); ++i) EXPECT_GE(runtime[i].at - runtime[i - 1].at, 100ms);
    expect_adapter_reports(stages);
    expect_installed_codex(b);

    auto const dir = node_runtime_dir(b.home(), node_platform()->platform);
    Strings roots;
    for (auto const& e : fs::directory_iterator(b.home() / "node-runtime")) roots.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order. Sorted, the name with the leading dot comes first.
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (Strings{".install.lock", "notes", "v24.22.2"}));  // no ".part", no older version
    // The marker lies beside the unpacked folder, in its parent, and holds the version without the
    // "v".
    EXPECT_EQ(test::read_text(dir.parent_path() / ".installed"), "24.22.2");
    EXPECT_FALSE(fs::exists(dir / "include"));
    EXPECT_FALSE(fs::exists(dir / "share"));
    EXPECT_EQ(test::read_text(dir / "lib" / "corepack" / "cli.js"), "// corepack stand-in\n");
    // The link is kept relative, as text, so it still resolves if the whole folder is moved.
    EXPECT_EQ(fs::read_symlink(dir / "bin" / "corepack"), "../lib/corepack/cli.js");
    // The mask drops the file type and leaves the permission bits: the program can be executed,
    // the plain file below cannot.
    EXPECT_EQ(fs::status(dir / "bin" / "node").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "README.md").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(runtime_bin_dir(), dir / "bin");

    // Once there, a second preparation finds both and downloads nothing.
    test::Stages again;
    prepared = b.bench.run(
        prepare_tool_blocking(b.home(), b.bench.services, "codex", again.callback(), test::tool_limits()), 120s);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(again.steps(), (Strings{"checking_auth", "starting_adapter"}));
    // Counted over both preparations, so the one request is that of the first.
    EXPECT_EQ(dist.archive_requests(), 1);
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
