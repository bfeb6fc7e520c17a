// ctest-label: adapters
#include "helper/agent-host/src/agent/adapters/prompt.h"

#include <sodium.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "tests/agent/adapters/adapter_fixture.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

constexpr char const* kTooOld = "Claude Code 2.0.1 does not support this model: version 2.1.0 or newer is required";

// An npm registry stand-in: the Claude adapter's package document and the tarballs `npm pack` made.
class Registry {
public:
    explicit Registry(std::filesystem::path dir) : m_dir(std::move(dir)) {
        m_server.Get(R"(/(@agentclientprotocol(%2[fF]|/)claude-agent-acp))", [this](auto const&, auto& res) {
            std::lock_guard lock(m_mutex);
            if (m_latest.empty()) {
                res.status = 404;
                res.set_content(R"({"error":"not found"})", "application/json");
                return;
            }
            json::Value versions = json::Value::object();
            for (auto const& [version, file] : m_tarballs) {
                versions[version] = {{"name", "@agentclientprotocol/claude-agent-acp"},
                                     {"version", version},
                                     {"bin", {{"claude-agent-acp", "bin.mjs"}}},
                                     {"dist", {{"tarball", base() + "/tarballs/" + version + ".tgz"},
                                               {"integrity", integrity(test::read_text(file))}}}};
            }
            json::Value doc = {{"name", "@agentclientprotocol/claude-agent-acp"},
                               {"dist-tags", {{"latest", m_latest}}},
                               {"versions", versions}};
            res.set_content(doc.dump(), "application/json");
        });
        m_server.Get(R"(/tarballs/([^/]+)\.tgz)", [this](auto const& req, auto& res) {
            std::lock_guard lock(m_mutex);
            auto it = m_tarballs.find(req.matches[1].str());
            if (it == m_tarballs.end()) {
                res.status = 404;
                return;
            }
            res.set_content(test::read_text(it->second), "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Registry() {
        m_server.stop();
        m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Packs an adapter package of `version` whose program starts the SDK test agent (recording as "npx-claude").
    void publish(std::string const& version, std::filesystem::path const& record, std::filesystem::path const& npm) {
        auto const pkg = m_dir / ("pkg-" + version);
        test::write_file(pkg / "package.json",
                         json::Value{{"name", "@agentclientprotocol/claude-agent-acp"},
                                     {"version", version},
                                     {"bin", {{"claude-agent-acp", "bin.mjs"}}}}
                             .dump());
        test::write_file(pkg / "bin.mjs",
                         "#!/usr/bin/env node\n"
                         "process.env.ACP_TEST_AS = 'npx-claude';\n"
                         "process.env.ACP_TEST_VERSION = '" + version + "';\n"
                         "process.env.ACP_TEST_RECORD = '" + record.string() + "';\n"
                         "delete process.env.ACP_TEST_TOO_OLD;\n"
                         "await import('" + test::sdk_agent_script().string() + "');\n",
                         true);
        platform::ProcessOptions o;
        o.argv = {npm.string(), "pack", "--pack-destination", m_dir.string()};
        o.cwd = pkg;
        auto packed = platform::run(o, "", 120s);
        ASSERT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error().text);
        std::lock_guard lock(m_mutex);
        m_tarballs[version] = m_dir / ("agentclientprotocol-claude-agent-acp-" + version + ".tgz");
        m_latest = version;
    }
    void set_latest(std::string v) {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(v);
    }

private:
    static std::string integrity(std::string const& bytes) {
        unsigned char hash[crypto_hash_sha512_BYTES];
        crypto_hash_sha512(hash, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha512_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
        return std::string("sha512-") + b64;
    }
    std::filesystem::path m_dir;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, std::filesystem::path> m_tarballs;
    std::string m_latest;
};

// The bench with real node, npm and npx on the programs' path and npm set to the stand-in.
struct UpgradeBench {
    explicit UpgradeBench(AdapterLimits limits = test::fast_limits()) : bench(limits) {
        for (auto const* tool : {"node", "npm", "npx", "sh"}) {
            auto real = platform::find_program(tool, std::string("/usr/local/bin:/usr/bin:/bin"));
            if (real) std::filesystem::create_symlink(*real, bench.bin() / tool);
        }
        ::setenv("NPM_CONFIG_REGISTRY", (registry.base() + "/").c_str(), 1);
        ::setenv("NPM_CONFIG_CACHE", (bench.dir() / "npm-cache").c_str(), 1);
        ::setenv("NPM_CONFIG_USERCONFIG", (bench.dir() / "npmrc").c_str(), 1);
        ::setenv("NPM_CONFIG_UPDATE_NOTIFIER", "false", 1);
        ::setenv("NPM_CONFIG_FETCH_RETRIES", "0", 1);
        ::setenv("NPM_CONFIG_AUDIT", "false", 1);
        ::setenv("NPM_CONFIG_FUND", "false", 1);
        bench.shim("claude-agent-acp", {{"ACP_TEST_TOO_OLD", "1"}});
    }
    ~UpgradeBench() {
        for (auto const* v : {"NPM_CONFIG_REGISTRY", "NPM_CONFIG_CACHE", "NPM_CONFIG_USERCONFIG", "NPM_CONFIG_FETCH_RETRIES"})
            ::unsetenv(v);
    }
    std::string open(AgentSpec spec = {"claude", "", ""}) {
        auto opened = bench.run(new_session(*bench.state, {.folder = bench.dir(), .spec = spec}));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? (*opened)["session_id"].get<std::string>() : std::string();
    }
    std::expected<json::Value, std::string> prompt(std::string const& id, std::string text = "stream 1") {
        return bench.run(prompt_with_adapter_upgrade(*bench.state, id, text, std::nullopt), 180s);
    }
    void publish(std::string const& version) { registry.publish(version, bench.record_of("npx-claude"), bench.bin() / "npm"); }

    test::AdapterBench bench;
    Registry registry{bench.dir()};
};

std::string upgrade_error(std::string const& reason) {
    return std::string(kTooOld).insert(0, "agent error -32603: ") + " Palvenor could not update the local agent adapter: " +
           reason + ".";
}


TEST(PromptUpgrade, TooOldMessageRecognised) {
    auto m = parse_model_too_new(std::string("x ") + kTooOld);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "2.0.1");
    EXPECT_EQ(m->second, "2.1.0");
    for (auto const* no : {"Claude Code  does not support this model: version 2 or newer is required",
                           "Claude Code 2 does not support this model: version  or newer is required",
                           "claude code 2 does not support this model: version 3 or newer is required", ""})
        EXPECT_FALSE(parse_model_too_new(no)) << no;
}

TEST(PromptUpgrade, PinsTheNewestAdapterReopensAndAnswers) {
    UpgradeBench u;
    u.publish("0.110.0");
    auto const id = u.open();
    auto const neighbour = u.open();
    auto answered = u.prompt(id);
    ASSERT_TRUE(answered) << answered.error() << testing::PrintToString(test::HostLogs::get().take());
    EXPECT_EQ((*answered)["stopReason"], "end_turn");
    EXPECT_EQ(test::read_text(u.bench.home() / "adapter-pins.json"), "{\n  \"claude\": \"0.110.0\"\n}");
    auto const starts = u.bench.starts("npx-claude");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["ACP_TEST_VERSION"], "0.110.0");
    auto const methods = u.bench.methods("npx-claude");
    EXPECT_EQ(methods, (Strings{"initialize", "session/load", "session/prompt"}));
    auto const lines = test::HostLogs::get().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[palvenor agent] Claude adapter moved 0.109.0 -> 0.110.0 (model needs a newer Claude Code)"),
              lines.end());
    // The adapter's own "too old" chunk never reached the host's events.
    auto const seen = test::events_until(u.bench.io, u.bench.events, [](auto const& e) {
        return std::any_of(e.begin(), e.end(), [](auto const& s) { return s.find("chunk 1") != std::string::npos; });
    }, 10s);
    for (auto const& e : seen) EXPECT_EQ(e.find("does not support"), std::string::npos) << e;
    // The other session of the replaced adapter comes back on its next prompt.
    auto again = u.prompt(neighbour);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(u.bench.starts("npx-claude").size(), 1u);
}

TEST(PromptUpgrade, EveryReasonItCannot) {
    auto limits = test::fast_limits();
    limits.npm_query = 15s;  // a real npm view answers the stand-in well within it
    UpgradeBench u(limits);
    u.publish("0.109.0");
    auto const id = u.open();
    // Not newer than what the adapter runs.
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("no newer adapter is published yet (latest is 0.109.0)"));
    // The registry does not know the package.
    u.registry.set_latest("");
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("the npm registry could not be reached"));
    // npm's odd answers, from a recording stand-in.
    auto const npm = u.bench.bin() / "npm";
    std::filesystem::remove(npm);
    struct Case {
        char const* script;
        std::string reason;
    } const cases[] = {
        {"echo '\"0.110.0-a/../../evil\"'", "npm returned an unexpected version `0.110.0-a/../../evil`"},
        {"echo ''", "npm returned an unexpected version ``"},
        {"echo latest", "npm returned an unexpected version `latest`"},
        {"exec /bin/sleep 600", "the npm registry did not answer in time"},
    };
    for (auto const& c : cases) {
        test::write_file(npm, std::string("#!/bin/sh\n") + c.script + "\n", true);
        auto const began = Clock::now();
        EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error(c.reason)) << c.script;
        EXPECT_LT(Clock::now() - began, 90s);
    }
    std::filesystem::remove(npm);
    EXPECT_EQ(test::error_of(u.prompt(id)), upgrade_error("npm is not installed"));
    set_tool_paths(*u.bench.state, {(u.bench.bin() / "claude-agent-acp").string(), "", "", "", ""});
    EXPECT_EQ(test::error_of(u.prompt(id)),
              upgrade_error("the adapter path set in Settings is too old for this model - update that install or clear "
                            "the override"));
    EXPECT_FALSE(std::filesystem::exists(u.bench.home() / "adapter-pins.json"));
    // Codex is never upgraded: its error passes unchanged and npm is not asked.
    u.bench.shim("codex-acp", {{"ACP_TEST_TOO_OLD", "1"}});
    auto const codex = u.open({"codex", "", ""});
    test::write_file(npm, "#!/bin/sh\necho asked >> '" + (u.bench.dir() / "npm-asked").string() + "'\necho 9.9.9\n", true);
    EXPECT_EQ(test::error_of(u.prompt(codex)), std::string("agent error -32603: ") + kTooOld);
    EXPECT_FALSE(std::filesystem::exists(u.bench.dir() / "npm-asked"));
}

TEST(PromptUpgrade, ABusyNeighbourKeepsItsAdapterAndConcurrentUpgradesBothAnswer) {
    UpgradeBench u;
    u.publish("0.110.0");
    auto const a = u.open();
    auto const b = u.open();
    // b runs a long prompt on the old adapter: a's upgrade pins but does not stop it.
    auto const gate = u.bench.dir() / "gate";
    auto held = test::start(u.bench.io, prompt_with_adapter_upgrade(*u.bench.state, b, "block " + gate.string(), std::nullopt));
    ASSERT_TRUE(test::run_until(u.bench.io, [&] {
        auto m = u.bench.methods("claude-agent-acp");
        return std::count(m.begin(), m.end(), "session/prompt") == 1;
    }, 30s));
    EXPECT_EQ(test::error_of(u.prompt(a)),
              upgrade_error("another chat is still working in the adapter; the newer adapter is pinned for its next start"));
    EXPECT_EQ(claude_adapter_version(*u.bench.state), (ClaudeVersion{"0.110.0", true}));
    EXPECT_TRUE(u.bench.starts("npx-claude").empty());
    test::write_file(gate, "go");
    ASSERT_TRUE(test::run_until(u.bench.io, [&] { return held->has_value(); }, 30s));
    // The old adapter answered b's prompt with its too-old error, then b upgraded it.
    ASSERT_TRUE(**held) << (**held).error();

    // Two sessions of a fresh old adapter refused at once both end answered by one new adapter.
    UpgradeBench v;
    v.publish("0.110.0");
    auto const x = v.open();
    auto const y = v.open();
    auto px = test::start(v.bench.io, prompt_with_adapter_upgrade(*v.bench.state, x, "stream 1", std::nullopt));
    auto py = test::start(v.bench.io, prompt_with_adapter_upgrade(*v.bench.state, y, "stream 1", std::nullopt));
    ASSERT_TRUE(test::run_until(v.bench.io, [&] { return px->has_value() && py->has_value(); }, 180s));
    EXPECT_TRUE(**px) << (**px).error();
    EXPECT_TRUE(**py) << (**py).error();
    EXPECT_EQ(v.bench.starts("npx-claude").size(), 1u);
}
}  // namespace
