/*
 * Makes sure a Node.js runtime is there for the agent adapters, downloading one when neither npm
 * nor an installed runtime is found. The install runs under a lock on the folder that holds the
 * runtimes: fetch the checksum list, pick the archive's digest from it, download against that
 * digest, unpack, check, trim and mark. The network transfers and the unpacking run on the
 * blocking pool while the coroutine waits. Failures come back with a prefix naming the stage, and
 * the lock is kept only once a usable runtime is in place.
 */
#include "helper/agent-host/src/tools/install/node_rt.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/files.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNodeLabel = "Node.js runtime";
// 1 << 20 is 1,048,576 bytes, the most that is accepted for the checksum list.
constexpr std::size_t kChecksumListCap = 1 << 20;

// The text after the colon is the cause, as in "node_download_failed:could not download the ...".
std::unexpected<Error> download_failure(std::string_view text) {
    return fail(InstallFailure::NodeDownloadFailed, fmt::format("node_download_failed:{}", text));
}
std::unexpected<Error> unpack_failure(std::string_view text) {
    return fail(InstallFailure::NodeUnpackFailed, fmt::format("node_unpack_failed:{}", text));
}

// Registers the installed runtime's programs for lookups and child processes.
void register_node(fs::path const& dir) { set_runtime_bin_dir(dir / "bin"); }

}  // namespace

// Finds the digest listed for exactly this file name, in lines of the form digest, blanks, name.
// Lines of another shape are passed over; the first line with the right name decides, and the
// answer is empty when none has it.
std::optional<std::string> published_sha256(std::string_view sums, std::string_view file) {
    while (!sums.empty()) {
        auto const end = sums.find('\n');
        auto line = sums.substr(0, end);
        // The last line may lack a newline. Without this case end + 1 would wrap to 0 and the same
        // text would be read for ever.
        sums = end == std::string_view::npos ? std::string_view() : sums.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto const gap = line.find_first_of(" \t");
        // The first blank has to sit at index 64, right after 64 digest characters. A line without
        // a blank gives npos and is skipped too.
        if (gap != 64) continue;
        auto name = line.substr(gap);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        if (!name.empty() && name.front() == '*') name.remove_prefix(1);  // binary mode marker
        if (name != file) continue;
        std::string digest(line.substr(0, 64));
        for (char& c : digest) {
            // Lower-cased because the download expects lower-case digits: 'B' becomes 66 - 65 + 97
            // = 98, 'b'. Any other character makes the digest unusable and ends the search.
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        return digest;
    }
    return std::nullopt;
}

// The parameters are taken by value, so they live in the coroutine's frame across each co_await.
Task<std::expected<void, Error>> ensure_node_runtime(fs::path home, SharedProgress progress, InstallWork work) {
    if (npm_available()) co_return std::expected<void, Error>{};
    if (auto dir = installed_node(home)) {
        register_node(*dir);
        co_return std::expected<void, Error>{};
    }
    auto const build = node_platform();
    auto const sources = tool_sources(home);
    auto const url = node_download_url(sources);
    auto const sums_url = node_checksums_url(sources);
    // Checked before the lock is taken, so an unsupported platform leaves no folder or lock file
    // behind; the dereferences further down rely on it.
    if (!build || !url || !sums_url) co_return fail(InstallFailure::NodeUnsupported, "node_unsupported");

    auto const root = node_runtime_root(home);
    auto const parent = root.parent_path();
    auto held = co_await lock_install(*work.pool, parent / ".install.lock", work.limits.install_wait);
    if (!held)
        co_return unpack_failure(fmt::format("could not prepare the runtime folder: {}", held.error().text));
    // Another install may have finished while this one waited.
    if (auto dir = installed_node(home)) {
        // This install made nothing itself, but without keep its lock would take the lock file
        // away as if it had failed.
        held->keep();
        register_node(*dir);
        co_return std::expected<void, Error>{};
    }

    auto const limits = work.limits;
    auto const archive_name = node_archive_name(build->platform);
    auto sums = co_await run_blocking(*work.pool, [sums_url = *sums_url, limits] {
        return fetch_text(sums_url, "Node.js runtime checksums", kChecksumListCap, limits);
    });
    if (!sums) co_return download_failure(sums.error().text);
    auto const digest = published_sha256(*sums, archive_name);
    if (!digest)
        co_return download_failure(fmt::format("the {} download does not match its published checksum", kNodeLabel));

    // The ".part" file lies beside the runtime's folder, so clearing that folder does not touch
    // it, and the lock keeps a second install from writing the same file.
    ArchiveDownload download{.url = *url,
                             .file = parent / fmt::format("node-v{}.part", kNodeVersion),
                             .label = std::string(kNodeLabel),
                             .sha256 = *digest,
                             .on_progress = [progress, size = build->download_size](std::uint64_t bytes) {
                                 report_runtime_progress(progress, size, bytes);
                             }};
    auto fetched = co_await run_blocking(*work.pool, [download = std::move(download), limits] {
        return download_archive(download, limits);
    });
    if (!fetched) co_return download_failure(fetched.error().text);

    // Clears what an earlier, broken-off install may have left, so its files cannot mix with the
    // new ones. It happens only after the download has passed its check.
    remove_tree(root);
    auto unpacked = co_await run_blocking(*work.pool, [file = fetched->file.path(), root]() -> std::expected<void, Error> {
        // An exception is turned into an error here, so it reaches the caller as an unpack failure
        // like the others.
        try {
            auto done = unpack_archive(file, root);
            if (!done) return std::unexpected(done.error());
            return {};
        } catch (std::exception const& e) {
            return fail(fmt::format("unpacking the Node.js runtime failed: {}", e.what()));
        }
    });
    // Done before the result is looked at, so the archive goes after a failed unpack too.
    fetched->file.discard();  // the ".part" file goes
    if (!unpacked) co_return unpack_failure(unpacked.error().text);

    auto const dir = node_runtime_dir(home, build->platform);
    if (!is_plain_file(dir / "bin" / "node"))
        co_return unpack_failure("the Node.js archive did not carry its node command");
    remove_tree(dir / "include");
    remove_tree(dir / "share");
    // Written after the node check and the trimming, so a failure in the unpack or the check
    // leaves no new marker.
    if (auto marked = write_marker(node_installed_marker(root), kNodeVersion); !marked)
        co_return unpack_failure(fmt::format("could not finish the install: {}", marked.error().text));
    host_log(fmt::format("[palvenor agent] Node.js {} brought for the agent adapters", kNodeVersion));
    // Only the folder just filled stays; its sibling folders go. The lock file is not a folder, so
    // it is not touched.
    auto const kept = root.filename().string();
    remove_folders_in(parent, [&](std::string const& name) { return name != kept; });
    // Every co_return before this on a failure drops the lock without keep, which removes the lock
    // file.
    held->keep();
    register_node(dir);
    co_return std::expected<void, Error>{};
}

}  // namespace palvenor::agent
