#pragma once
// Builds signed with the real `minisign` and served by the fake workspace: key pairs made by the tool,
// signatures with a chosen trusted comment, the release key of this test build (made in the build
// folder), and a download place on the fake workspace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "platform/process.h"
#include "platform/system.h"
#include "test_support/files.h"

namespace palvenor::test {

// A minisign key pair: the secret key file and the public key's text.
struct SigningKeys {
    std::filesystem::path secret;
    std::string public_text;
};

// Runs a program that must succeed; answers its standard output.
inline std::string run_ok(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    auto ran = platform::run(options, {}, std::chrono::seconds(10));
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().text);
    return ran ? ran->out : std::string();
}

// A new key pair "<name>.key" / "<name>.pub" in `dir`, without a password.
inline SigningKeys make_keys(std::filesystem::path const& dir, std::string const& name) {
    SigningKeys k{dir / (name + ".key"), {}};
    auto const pub = dir / (name + ".pub");
    run_ok({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", k.secret.string()});
    k.public_text = read_text(pub);
    return k;
}

// The key pair this test build trusts for updates (made when the build was configured), or none when
// the build has a real release key or was configured without minisign.
inline std::optional<SigningKeys> build_release_keys() {
    auto const dir = std::filesystem::path(PALVENOR_BINARY_DIR) / "test-release-key";
    std::error_code ec;
    if (!std::filesystem::exists(dir / "release.key", ec)) return std::nullopt;
    return SigningKeys{dir / "release.key", read_text(dir / "release.pub")};
}

// The signature file's text for `bytes` with the trusted comment `trusted` (prehashed, or the legacy
// form with `legacy`); `dir` holds the scratch files.
inline std::string sign(std::filesystem::path const& dir, SigningKeys const& keys, std::string const& bytes,
                        std::string const& trusted, bool legacy = false) {
    auto const file = dir / "to-sign";
    auto const sig = dir / "to-sign.minisig";
    write_file(file, bytes);
    std::vector<std::string> argv{"minisign", "-S", "-s", keys.secret.string(), "-m", file.string(), "-x",
                                  sig.string(), "-t", trusted};
    if (legacy) argv.push_back("-l");
    run_ok(argv);
    return read_text(sig);
}

// The trusted comment a release of `version` and `kind` for this system carries.
inline std::string trusted_for(std::string const& version, std::string const& kind) {
    return fmt::format("palvenor-helper {} {} {} {}", version, platform::system_key(), platform::arch_key(), kind);
}

// The fake workspace with a download place: "/files/<name>" and its signature "/files/<name>.minisig".
struct BuildServer {
    fakes::FakeWorkspace ws;
    std::mutex lock;
    std::map<std::string, std::string> files;

    BuildServer() {
        ws.route("GET", R"(/files/(.+))", [this](httplib::Request const& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
    }
    void put(std::string const& name, std::string bytes) {
        std::lock_guard guard(lock);
        files[name] = std::move(bytes);
    }
    std::string url(std::string const& name) const { return ws.address() + "/files/" + name; }
    std::size_t fetched(std::string const& name) { return ws.requests("GET", "/files/" + name).size(); }
};

}  // namespace palvenor::test
