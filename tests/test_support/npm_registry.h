#pragma once
// An npm registry stand-in on 127.0.0.1 for any package: the package documents and the tarballs
// that `npm pack` made of fixture packages whose program starts the SDK test agent; a local port that
// refuses connections, where no registry answers; and the npm settings that point a real npm at
// either (its own cache and configuration, no retries).
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/json.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/refusing_port.h"
#include "test_support/sdk_agent.h"
#include "test_support/serving.h"

namespace palvenor::test {

class NpmRegistry {
public:
    explicit NpmRegistry(std::filesystem::path dir) : m_dir(std::move(dir)) {
        m_server.Get(R"(/tarballs/([^/]+)\.tgz)", [this](auto const& req, auto& res) {
            std::lock_guard lock(m_mutex);
            auto it = m_files.find(req.matches[1].str());
            if (it == m_files.end()) {
                res.status = 404;
                return;
            }
            ++m_tarball_requests;
            res.set_content(read_text(it->second), "application/octet-stream");
        });
        m_server.Get(R"(/(.+))", [this](auto const& req, auto& res) {
            // npm asks for a scoped package as "@scope%2fname".
            std::string name;
            auto const raw = req.matches[1].str();
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw.compare(i, 3, "%2f") == 0 || raw.compare(i, 3, "%2F") == 0) {
                    name += '/';
                    i += 2;
                } else {
                    name += raw[i];
                }
            }
            std::lock_guard lock(m_mutex);
            auto it = m_packages.find(name);
            if (it == m_packages.end() || it->second.latest.empty()) {
                res.status = 404;
                res.set_content(R"({"error":"not found"})", "application/json");
                return;
            }
            json::Value versions = json::Value::object();
            for (auto const& [version, v] : it->second.versions)
                versions[version] = {{"name", name},
                                     {"version", version},
                                     {"bin", {{v.bin, "bin.mjs"}}},
                                     {"dist", {{"tarball", base() + "/tarballs/" + v.file_key + ".tgz"},
                                               {"integrity", integrity(read_text(m_files.at(v.file_key)))}}}};
            json::Value doc = {{"name", name}, {"dist-tags", {{"latest", it->second.latest}}}, {"versions", versions}};
            res.set_content(doc.dump(), "application/json");
        });
        m_port = m_serving.start(m_server);
    }
    ~NpmRegistry() { m_serving.stop(); }  // before the members its answers use go
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Packs `name`@`version` whose program `bin` runs `script` (an ES module body run by node) and
    // serves it as the latest version.
    void publish(std::string const& name, std::string const& version, std::string const& bin, std::string const& script,
                 std::filesystem::path const& npm) {
        auto const key = std::to_string(m_packed++);
        auto const pkg = m_dir / ("pkg-" + key);
        write_file(pkg / "package.json",
                   json::Value{{"name", name}, {"version", version}, {"bin", {{bin, "bin.mjs"}}}}.dump());
        write_file(pkg / "bin.mjs", "#!/usr/bin/env node\n" + script, true);
        auto const out = m_dir / ("packed-" + key);
        std::filesystem::create_directories(out);
        platform::ProcessOptions o;
        o.argv = {npm.string(), "pack", "--pack-destination", out.string()};
        o.cwd = pkg;
        o.env = platform::current_environment();
        platform::env_set(*o.env, "PATH", npm.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
        auto packed = platform::run(o, "", std::chrono::seconds(120));
        ASSERT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error().text);
        std::filesystem::path tarball;
        for (auto const& e : std::filesystem::directory_iterator(out)) tarball = e.path();
        std::lock_guard lock(m_mutex);
        m_files[key] = tarball;
        m_packages[name].versions[version] = Version{bin, key};
        m_packages[name].latest = version;
    }
    // A package whose program is the SDK test agent, its cues exported first (recording as `as`).
    void publish_sdk_agent(std::string const& name, std::string const& version, std::string const& bin,
                           std::map<std::string, std::string> const& cues, std::filesystem::path const& npm) {
        std::string script;
        for (auto const& [k, v] : cues) script += "process.env." + k + " = " + json::Value(v).dump() + ";\n";
        script += "await import(" + json::Value(sdk_agent_script().string()).dump() + ");\n";
        publish(name, version, bin, script, npm);
    }
    void set_latest(std::string const& name, std::string version) {
        std::lock_guard lock(m_mutex);
        m_packages[name].latest = std::move(version);
    }
    int tarball_requests() {
        std::lock_guard lock(m_mutex);
        return m_tarball_requests;
    }

private:
    struct Version {
        std::string bin;
        std::string file_key;
    };
    struct Package {
        std::map<std::string, Version> versions;
        std::string latest;
    };
    static std::string integrity(std::string const& bytes) {
        unsigned char hash[crypto_hash_sha512_BYTES];
        crypto_hash_sha512(hash, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha512_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
        return std::string("sha512-") + b64;
    }
    std::filesystem::path m_dir;
    httplib::Server m_server;
    ServingThread m_serving;
    int m_port = 0;
    std::mutex m_mutex;
    int m_packed = 0;
    int m_tarball_requests = 0;
    std::map<std::string, std::filesystem::path> m_files;
    std::map<std::string, Package> m_packages;
};

// A real npm's settings for one test: the stand-in (or any address) as its registry, a cache and
// configuration of its own in `dir`, no retries, no audit, fund or update notices.
class NpmRegistryEnv {
public:
    NpmRegistryEnv(NpmRegistry const& registry, std::filesystem::path const& dir) : NpmRegistryEnv(registry.base(), dir) {}
    NpmRegistryEnv(std::string const& base, std::filesystem::path const& dir)
        : m_registry((base + "/")),
          m_cache((dir / "npm-cache").string()),
          m_config((dir / "npmrc").string()),
          m_vars{{"NPM_CONFIG_REGISTRY", m_registry.c_str()}, {"NPM_CONFIG_CACHE", m_cache.c_str()},
                 {"NPM_CONFIG_USERCONFIG", m_config.c_str()}, {"NPM_CONFIG_UPDATE_NOTIFIER", "false"},
                 {"NPM_CONFIG_FETCH_RETRIES", "0"},           {"NPM_CONFIG_AUDIT", "false"},
                 {"NPM_CONFIG_FUND", "false"}} {}

private:
    std::string m_registry, m_cache, m_config;
    ScopedEnv m_vars[7];
};

}  // namespace palvenor::test
