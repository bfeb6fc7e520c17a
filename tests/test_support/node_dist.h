#pragma once
// A Node.js distribution stand-in on 127.0.0.1: the release folder of the runtime the agent host
// brings, holding a Node-like tar.xz for this computer (made with `tar -cJf`: bin/node, npm and npx
// running the real ones, include/, share/, lib/ and a relative link) and its SHASUMS256.txt; or a
// prepared archive in its place, served as the options say (a status, slowly, or stalling).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/tools/install/archive.h"
#include "platform/json.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/sdk_agent.h"
#include "test_support/serving.h"
#include "test_support/sha256.h"

namespace palvenor::test {

// The real npm's (or npx's) script, as the system's program links to it.
inline std::string real_npm_script(char const* tool) {
    auto const found = platform::find_program(tool, std::string("/usr/local/bin:/usr/bin:/bin"));
    if (!found) return {};
    std::error_code ec;
    return std::filesystem::canonical(*found, ec).string();
}

// The folder name of this computer's runtime ("node-v24.22.2-linux-x64").
inline std::string node_top_folder() {
    return "node-v" + std::string(agent::kNodeVersion) + "-" + agent::node_platform()->platform;
}

// Builds the Node-like tree under `dir`/<top folder> and packs it as `dir`/<archive name>.
inline std::filesystem::path make_node_like_archive(std::filesystem::path const& dir, bool with_node = true) {
    auto const top = dir / "tree" / node_top_folder();
    auto shim = [&](char const* name, std::string const& script) {
        write_file(top / "bin" / name,
                   "#!/bin/sh\nexec '" + node_program() + "' " + (script.empty() ? "" : "'" + script + "' ") + "\"$@\"\n",
                   true);
        std::filesystem::permissions(top / "bin" / name, std::filesystem::perms(0755));
    };
    if (with_node) shim("node", "");
    shim("npm", real_npm_script("npm"));
    shim("npx", real_npm_script("npx"));
    write_file(top / "lib" / "corepack" / "cli.js", "// corepack stand-in\n");
    std::filesystem::create_symlink("../lib/corepack/cli.js", top / "bin" / "corepack");
    write_file(top / "include" / "node" / "node.h", "// header\n");
    write_file(top / "share" / "doc" / "node" / "README.md", "docs\n");
    write_file(top / "README.md", "Node.js\n");
    auto const archive = dir / agent::node_archive_name(agent::node_platform()->platform);
    platform::ProcessOptions o;
    auto const tar = platform::find_program("tar", std::string("/usr/local/bin:/usr/bin:/bin"));
    o.argv = {tar ? tar->string() : std::string("tar"), "-C", (dir / "tree").string(), "-cJf", archive.string(), node_top_folder()};
    o.env = platform::current_environment();
    platform::env_set(*o.env, "PATH", "/usr/local/bin:/usr/bin:/bin");  // tar runs xz
    auto packed = platform::run(o, "", std::chrono::seconds(60));
    EXPECT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error().text);
    return archive;
}

struct NodeDistOptions {
    std::optional<std::filesystem::path> archive;   // served instead of the Node-like one
    bool with_node = true;                          // the Node-like archive carries bin/node
    std::optional<std::string> sums;                // SHASUMS256.txt as given, else the archive's line
    int archive_status = 200;
    std::chrono::milliseconds pace{0};              // the archive goes out in 8 pieces this far apart
    bool stall = false;                             // a few bytes, then nothing more
};

class NodeDist {
public:
    explicit NodeDist(std::filesystem::path dir, NodeDistOptions options = {}) : m_options(std::move(options)) {
        auto const archive = m_options.archive ? *m_options.archive : make_node_like_archive(dir, m_options.with_node);
        m_archive = read_text(archive);
        auto const name = agent::node_archive_name(agent::node_platform()->platform);
        std::string const folder = "/dist/v" + std::string(agent::kNodeVersion);
        m_sums = m_options.sums ? *m_options.sums
                                : "0000000000000000000000000000000000000000000000000000000000000000  node-v0-other.tar.xz\n" +
                                      sha256_hex(m_archive) + "  " + name + "\n";
        m_server.Get(folder + "/SHASUMS256.txt", [this](auto const&, auto& res) { res.set_content(m_sums, "text/plain"); });
        m_server.Get(folder + "/" + name, [this](auto const&, auto& res) {
            ++m_requests;
            res.status = m_options.archive_status;
            if (res.status != 200) return;
            if (m_options.stall) {
                res.set_chunked_content_provider("application/x-xz", [this](std::size_t, httplib::DataSink& sink) {
                    sink.write(m_archive.data(), std::min<std::size_t>(64, m_archive.size()));
                    while (!m_released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                });
                return;
            }
            if (m_options.pace.count() == 0) {
                res.set_content(m_archive, "application/x-xz");
                return;
            }
            res.set_content_provider(m_archive.size(), "application/x-xz",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         auto const piece = m_archive.size() / 8 + 1;
                                         if (offset > 0) std::this_thread::sleep_for(m_options.pace);
                                         sink.write(m_archive.data() + offset, std::min(piece, m_archive.size() - offset));
                                         return true;
                                     });
        });
        m_port = m_serving.start(m_server);
    }
    ~NodeDist() {
        m_released = true;
        m_serving.stop();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/dist"; }
    int archive_requests() const { return m_requests.load(); }
    std::size_t archive_size() const { return m_archive.size(); }
    // Points the downloads of an agent-state home at this stand-in.
    void serve_for(std::filesystem::path const& home) const {
        write_file(home / std::string(agent::kToolSourcesFile), json::Value{{"node_dist", base()}}.dump());
    }

private:
    NodeDistOptions m_options;
    std::string m_archive;
    std::string m_sums;
    httplib::Server m_server;
    ServingThread m_serving;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_released{false};
};

}  // namespace palvenor::test
