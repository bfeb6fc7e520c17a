/*
 * Answers where the host's own installs lie under its home and whether they are complete. The
 * three lookups build the path of a versioned folder, ask for its ".installed" marker and then for
 * the program itself, and give nothing when either is missing, so a half-written folder is not
 * handed out.
 */
#include "helper/agent-host/src/tools/installed.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace palvenor::agent {
namespace {
namespace fs = std::filesystem;

bool regular_file(fs::path const& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of a marker or program counts as
    // missing, and so does a path that cannot be read.
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

std::string_view platform_key() {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}
}  // namespace

fs::path adapter_install_dir(fs::path const& home, std::string_view brand, std::string_view package) {
    auto const at = package.rfind('@');
    std::string_view const version = at == std::string_view::npos || at == 0 ? "latest" : package.substr(at + 1);
    return home / "acp-adapters" / fmt::format("{}-{}", brand, version);
}

std::optional<fs::path> installed_adapter_bin(fs::path const& home, std::string_view brand, std::string_view package) {
    auto const dir = adapter_install_dir(home, brand, package);
    if (!regular_file(dir / ".installed")) return std::nullopt;
    std::string const name = brand == "codex" ? "codex-acp" : "claude-agent-acp";
    auto const bin = dir / "node_modules" / ".bin";
    // npm puts links to the packages' launchers there.
    std::error_code ec;
    // Unlike regular_file, this check follows links, so a launcher link whose target is gone is
    // not returned.
    for (auto const& candidate : {bin / name, bin / (name + ".cmd")})
        if (fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> installed_node(fs::path const& home) {
    auto const root = home / "node-runtime" / fmt::format("v{}", kNodeVersion);
    auto const dir = root / fmt::format("node-v{}-{}", kNodeVersion, platform_key());
    if (!regular_file(root / ".installed") || !regular_file(dir / "bin" / "node")) return std::nullopt;
    return dir;
}

std::optional<fs::path> installed_agy_server(fs::path const& home) {
    auto const dir = home / "agy-acp-server" / std::string(kAgyServerVersion);
    if (!regular_file(dir / ".installed")) return std::nullopt;
    auto const program = dir / "agy_acp_server";
    if (!regular_file(program)) return std::nullopt;
    return program;
}

}  // namespace palvenor::agent
