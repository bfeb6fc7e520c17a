/*
 * Derives install folders and download addresses from the home folder, the pinned versions and
 * this computer's platform, and probes the disk for finished installs. An install counts only when
 * its marker and its program are both there. Download sources start from the built-in values, over
 * which `tool_sources` lays the entries of an optional JSON file that pass its checks; the address
 * functions then take that result. A lookup that finds nothing answers none.
 */
#include "helper/agent-host/src/agent/installed.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/open_link.h"
#include "workspace-paths/url.h"

namespace palvenor::agent {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kNodeDownloadSize = 37'748'736;
constexpr std::string_view kNodeDist = "https://nodejs.org/dist";
constexpr std::string_view kAgyReleases = "https://dl.google.com/agy-extensions/releases";

// Only lower-case digits pass, so a digest from the sources file is lowered before it gets here.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

fs::path installed_marker(fs::path const& folder) { return folder / ".installed"; }

bool is_plain_file(fs::path const& path) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link to a regular file answers false. A path
    // that is missing or cannot be read also answers false, without an exception.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

fs::path adapter_install_dir(fs::path const& home, std::string_view brand, std::string_view package) {
    auto const at = package.rfind('@');
    std::string version = at == std::string_view::npos ? std::string("latest") : std::string(package.substr(at + 1));
    for (char& c : version) {
        bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        // Path separators are replaced too, so the version cannot add a folder level: "1.0/x"
        // becomes "1.0_x".
        if (!keep) c = '_';
    }
    return home / "acp-adapters" / fmt::format("{}-{}", brand, version);
}

std::string adapter_bin_name(std::string_view brand) { return brand == "codex" ? "codex-acp" : "claude-agent-acp"; }

std::optional<fs::path> adapter_command_in(fs::path const& folder, std::string_view brand) {
    std::string const name = adapter_bin_name(brand);
    auto const bin = folder / "node_modules" / ".bin";
    std::error_code ec;
    // Unlike `is_plain_file`, this check follows links, which npm commonly puts in .bin. The name
    // without an extension wins when both exist.
    for (auto const& candidate : {bin / name, bin / (name + ".cmd")})
        if (fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> installed_adapter_bin(fs::path const& home, std::string_view brand, std::string_view package) {
    auto const dir = adapter_install_dir(home, brand, package);
    // An install that was broken off may already have its command in place; without the marker it
    // is not reported.
    if (!is_plain_file(installed_marker(dir))) return std::nullopt;
    return adapter_command_in(dir, brand);
}

std::uint64_t adapter_download_size(std::string_view brand) {
    return brand == "codex" ? 123'731'968 : 255'852'544;
}

std::uint64_t folder_size(fs::path const& folder, std::size_t max_entries) {
    std::uint64_t total = 0;
    std::size_t seen = 0;
    // Folders still to be read wait on this stack, so deep trees do not cost call depth.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        auto const dir = std::move(pending.back());
        pending.pop_back();
        // A fresh error code for each folder: a failure to open or step ends that folder only, and
        // the walk goes on with the next one.
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // Folders and links count towards the limit as well as files. Past it the sum so far
            // is returned: with a limit of 2, a third entry is no longer added.
            if (++seen > max_entries) return total;
            std::error_code kind_ec;
            // The type of the entry itself is asked for, so a link to a parent folder cannot send
            // the walk in circles.
            auto const kind = it->symlink_status(kind_ec).type();
            if (kind_ec) continue;
            if (kind == fs::file_type::directory) {
                pending.push_back(it->path());
            } else if (kind != fs::file_type::symlink) {
                std::error_code size_ec;
                auto const size = it->file_size(size_ec);
                if (!size_ec) total += size;
            }
        }
    }
    return total;
}

bool usable_download_address(std::string_view url) {
    auto parsed = paths::parse_url(url);
    if (!parsed || !parsed->has_host()) return false;
    if (parsed->scheme() == "https") return true;
    // The whole host name is compared, so one that merely begins with "localhost" does not pass
    // over http.
    auto const host = parsed->hostname();
    return parsed->scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

ToolSources builtin_tool_sources() {
    ToolSources sources;
    sources.node_dist = std::string(kNodeDist);
    // Google publishes no digest beside its archive; without a pinned one it is not downloaded.
    sources.antigravity.push_back(AgyRelease{
        .platform = "windows-x86_64",
        .url = fmt::format("{}/windows/agy-acp-server-{}-windows-x86_64.zip", kAgyReleases, kAgyServerVersion),
        .sha256 = ""});
    return sources;
}

ToolSources tool_sources(fs::path const& home) {
    auto sources = builtin_tool_sources();
    auto const file = home / kToolSourcesFile;
    auto text = platform::read_file_or_missing(file);
    // A failed read and a missing file both keep the built-in sources without a log line; content
    // that is there but unusable is logged below.
    if (!text || !*text) return sources;
    auto not_read = [&] {
        host_log(fmt::format("agent host: {} is not a JSON object; the built-in download addresses are used",
                             file.string()));
        return sources;
    };
    if (!text::is_valid_utf8(**text)) return not_read();
    auto parsed = json::read_strict(**text);
    if (!parsed || !parsed->is_object()) return not_read();
    auto ignored = [&](std::string_view what) {
        host_log(fmt::format("agent host: {} in {} is ignored: an address must be https, or http to this computer",
                             what, file.string()));
    };
    if (auto const* dist = json::member(*parsed, "node_dist"); dist && dist->is_string()) {
        auto const value = dist->get<std::string>();
        // An empty value is accepted and switches the Node.js addresses off, since both address
        // functions answer none without a base.
        if (value.empty() || usable_download_address(value)) sources.node_dist = value;
        else ignored("node_dist");
    }
    if (auto const* table = json::member(*parsed, "antigravity"); table && table->is_object()) {
        for (auto const& [platform_key, entry] : table->items()) {
            auto const url = json::string_or_empty(entry, "url");
            auto const sha256 = text::ascii_lower(json::string_or_empty(entry, "sha256"));
            // Address and digest must both hold. A refused entry is logged and skipped, so an
            // earlier entry for that platform stays in force.
            if (!usable_download_address(url) || !is_sha256_hex(sha256)) {
                ignored(fmt::format("antigravity.{}", platform_key));
                continue;
            }
            // Removed before the new one is added, because `agy_release` takes the first usable
            // match and would otherwise still pick the old entry.
            std::erase_if(sources.antigravity, [&](AgyRelease const& r) { return r.platform == platform_key; });
            sources.antigravity.push_back(AgyRelease{platform_key, url, sha256});
        }
    }
    return sources;
}

std::optional<NodeBuild> node_platform() {
    // None here also makes the size, both addresses and `installed_node` answer none.
    if (platform::system_key() != "linux") return std::nullopt;
    auto const arch = platform::arch_key();
    if (arch == "x86_64") return NodeBuild{"linux-x64", kNodeDownloadSize};
    if (arch == "aarch64") return NodeBuild{"linux-arm64", kNodeDownloadSize};
    return std::nullopt;
}

std::optional<std::uint64_t> node_download_size() {
    auto build = node_platform();
    if (!build) return std::nullopt;
    return build->download_size;
}

std::string node_archive_name(std::string_view platform) {
    return fmt::format("node-v{}-{}.tar.xz", kNodeVersion, platform);
}

std::optional<std::string> node_download_url(ToolSources const& sources) {
    auto build = node_platform();
    if (!build || sources.node_dist.empty()) return std::nullopt;
    return fmt::format("{}/v{}/{}", paths::trim_slashes(sources.node_dist), kNodeVersion,
                       node_archive_name(build->platform));
}

std::optional<std::string> node_checksums_url(ToolSources const& sources) {
    if (!node_platform() || sources.node_dist.empty()) return std::nullopt;
    return fmt::format("{}/v{}/SHASUMS256.txt", paths::trim_slashes(sources.node_dist), kNodeVersion);
}

fs::path node_runtime_root(fs::path const& home) { return home / "node-runtime" / fmt::format("v{}", kNodeVersion); }

fs::path node_runtime_dir(fs::path const& home, std::string_view platform) {
    return node_runtime_root(home) / fmt::format("node-v{}-{}", kNodeVersion, platform);
}

fs::path node_installed_marker(fs::path const& root) { return installed_marker(root); }

std::optional<fs::path> installed_node(fs::path const& home) {
    auto const build = node_platform();
    if (!build) return std::nullopt;
    auto const dir = node_runtime_dir(home, build->platform);
    // The marker lies in the version root, beside the archive's top folder, while the program is
    // inside that folder. The inner folder is the one returned.
    if (!is_plain_file(node_installed_marker(node_runtime_root(home))) || !is_plain_file(dir / "bin" / "node"))
        return std::nullopt;
    return dir;
}

std::string agy_platform_key() { return fmt::format("{}-{}", platform::system_key(), platform::arch_key()); }

std::optional<AgyRelease> agy_release(ToolSources const& sources) {
    auto const key = agy_platform_key();
    // Checked again here because built-in entries do not pass through the checks in
    // `tool_sources`. An unusable match is passed over and the search goes on.
    for (auto const& r : sources.antigravity)
        if (r.platform == key && usable_download_address(r.url) && is_sha256_hex(r.sha256)) return r;
    return std::nullopt;
}

std::optional<std::string> agy_download_url(ToolSources const& sources) {
    auto release = agy_release(sources);
    if (!release) return std::nullopt;
    return release->url;
}

fs::path agy_install_dir(fs::path const& home) { return home / "agy-acp-server" / std::string(kAgyServerVersion); }

std::optional<fs::path> installed_agy_server(fs::path const& home) {
    auto const dir = agy_install_dir(home);
    if (!is_plain_file(installed_marker(dir))) return std::nullopt;
    auto const program = dir / std::string(kAgyServerProgram);
    // The marker alone is not enough: the program may have been removed since, and a link in its
    // place does not count.
    if (!is_plain_file(program)) return std::nullopt;
    return program;
}

}  // namespace palvenor::agent
