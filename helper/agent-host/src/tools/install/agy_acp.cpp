/*
 * Installs the pinned Antigravity server under an install lock and returns its program's path. The
 * work runs in a fixed order: download, clear the version folder, unpack, check for the program,
 * write the marker, then remove other versions. An early return on failure leaves the lock unkept,
 * so its destructor tidies up.
 */
#include "helper/agent-host/src/tools/install/agy_acp.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/installed.h"
#include "platform/files.h"
#include "platform/system.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

Task<std::expected<fs::path, Error>> ensure_agy_server(fs::path home, InstallWork work) {
    if (auto installed = installed_agy_server(home)) co_return *installed;
    auto const release = agy_release(tool_sources(home));
    if (!release)
        co_return fail(fmt::format("Google publishes no Antigravity agent for this computer ({} {}).",
                                              platform::system_key(), platform::arch_key()));
    auto const folder = agy_install_dir(home);
    auto const parent = folder.parent_path();
    auto prepare_failure = [](std::string_view cause) {
        return fail(fmt::format("could not prepare the install folder: {}", cause));
    };
    auto held = co_await lock_install(*work.pool, parent / ".install.lock", work.limits.install_wait);
    if (!held) co_return prepare_failure(held.error().text);
    // Looked up again under the lock, since another install may have finished during the wait.
    if (auto installed = installed_agy_server(home)) {
        held->keep();
        co_return *installed;
    }

    ArchiveDownload download{.url = release->url,
                             .file = parent / fmt::format("agy-acp-server-{}.zip.part", kAgyServerVersion),
                             .label = "Antigravity agent",
                             .sha256 = release->sha256,
                             .on_progress = {}};
    // The lambda owns its copies, as it runs on a pool thread.
    auto fetched = co_await run_blocking(*work.pool, [download = std::move(download), limits = work.limits] {
        return download_archive(download, limits);
    });
    if (!fetched) co_return std::unexpected(fetched.error());
    // Clears leftovers of an unpacking that was cut short. It comes after the download, so a
    // failed download leaves the folder as it was.
    remove_tree(folder);
    auto unpacked = co_await run_blocking(*work.pool, [file = fetched->file.path(), folder]() -> std::expected<void, Error> {
        try {
            return unpack_archive(file, folder);
        } catch (std::exception const& e) {
            return fail(fmt::format("unpacking the Antigravity agent failed: {}", e.what()));
        }
    });
    // Done before the result is checked, so it happens on failure as well.
    fetched->file.discard();  // the ".part" file goes
    if (!unpacked) co_return std::unexpected(unpacked.error());
    auto const program = folder / std::string(kAgyServerProgram);
    if (!is_plain_file(program))
        co_return fail("the Antigravity agent archive did not contain its server binary");
    if (auto marked = write_marker(installed_marker(folder), kAgyServerVersion); !marked)
        co_return fail(fmt::format("could not finish the install: {}", marked.error().text));
    auto const own = folder.filename().string();
    // Older versions go only once this one is marked. Only folders are considered, so the lock
    // file beside them stays.
    remove_folders_in(parent, [&](std::string const& name) { return name != own; });
    held->keep();
    co_return program;
}

}  // namespace palvenor::agent
