#include "helper/agent-host/src/tools/install/npm_acp.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/tools/install/node_rt.h"
#include "helper/agent-host/src/tools/installed.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

// The folder's own package file, so that npm installs into it and nowhere above it.
constexpr std::string_view kAdapterPackageJson = "{\n  \"name\": \"palvenor-acp-adapters\",\n  \"private\": true\n}\n";

std::unexpected<std::string> folder_failure(int err) {
    return std::unexpected(fmt::format("could not prepare the adapter folder: {}", platform::os_error_text(err)));
}

}  // namespace

std::string npm_failure_lines(std::string_view stderr_text) {
    std::string joined;
    std::string_view rest = stderr_text;
    for (int line = 0; line < 3 && !rest.empty(); ++line) {
        auto const end = rest.find('\n');
        auto text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (line > 0) joined += ' ';
        joined += text;
    }
    return text::trimmed(joined);
}

std::expected<fs::path, std::string> npm_install_adapter(NpmInstall const& install, ToolSetupLimits const& limits) {
    remove_tree(install.folder);
    std::error_code ec;
    fs::create_directories(install.folder, ec);
    if (ec) return folder_failure(ec.value());
    if (auto written = write_marker(install.folder / "package.json", kAdapterPackageJson); !written)
        return std::unexpected(fmt::format("could not prepare the adapter folder: {}", written.error()));

    platform::ProcessOptions options;
    options.argv = {install.npm.string(), "install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error",
                    "--prefix", install.folder.string(), install.package};
    auto env = platform::current_environment();
    platform::env_set(env, "PATH", child_path());
    options.env = std::move(env);
    options.in = platform::Stdio::Null;
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    if (!child) {
        auto text = child.error().text;
        auto const prefix = fmt::format("could not start {}: ", options.argv[0]);
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return std::unexpected(fmt::format("could not start npm: {}", text));
    }

    auto const started = Clock::now();
    auto last_growth = started;
    std::uint64_t largest = 0;
    platform::WatchOptions watch;
    watch.tick_every = std::chrono::ceil<std::chrono::milliseconds>(limits.npm_poll);
    watch.tick = [&] {
        auto const size = folder_size(install.folder);
        auto const now = Clock::now();
        if (size > largest) {
            last_growth = now;
            largest = size;
            report_adapter_progress(install.progress, size, install.expected_size);
        }
        return !(now - last_growth > limits.npm_stall || now - started > limits.npm_total);
    };
    auto const watched = platform::watch(*child, watch);
    switch (watched.end) {
        case platform::WatchEnd::Lost: return std::unexpected(fmt::format("npm could not be watched: {}", watched.error));
        case platform::WatchEnd::Stopped:
        case platform::WatchEnd::TimedOut:
            remove_tree(install.folder);
            if (Clock::now() - started > limits.npm_total) return std::unexpected(std::string("adapter_download_timeout"));
            return std::unexpected(std::string("adapter_download_stalled"));
        case platform::WatchEnd::Exited: break;
    }
    if (!watched.status.success()) {
        remove_tree(install.folder);
        auto const lines = text::is_valid_utf8(watched.err) ? npm_failure_lines(watched.err) : std::string();
        return std::unexpected(fmt::format("npm_failed:{}", lines));
    }
    auto const command = adapter_command_in(install.folder, install.brand);
    if (!command)
        return std::unexpected(
            fmt::format("npm_failed:the adapter package has no {} command", adapter_bin_name(install.brand)));
    if (auto marked = write_marker(installed_marker(install.folder), install.package); !marked)
        return std::unexpected(fmt::format("could not finish the install: {}", marked.error()));
    report_adapter_progress(install.progress, folder_size(install.folder), install.expected_size);
    auto const own = install.folder.filename().string();
    auto const prefix = fmt::format("{}-", install.brand);
    remove_folders_in(install.folder.parent_path(), [&](std::string const& name) {
        return name != own && name.starts_with(prefix) && text::is_valid_utf8(name);
    });
    return *command;
}

InstallWork install_work(AgentState& state) { return InstallWork{&state.pool, state.limits.setup}; }

Task<std::expected<void, std::string>> ensure_npm_adapter(std::string brand, std::string configured,
                                                          SharedProgress progress, AgentStateHandle state) {
    using Done = std::expected<void, std::string>;
    if (brand == "grok" || brand == "cursor") co_return Done{};
    if (!text::trim_white_space(configured).empty()) co_return Done{};
    if (adapter_present(*state, brand, configured)) co_return Done{};
    auto const work = install_work(*state);
    if (auto runtime = co_await ensure_node_runtime(state->home, nullptr, work); !runtime)
        co_return std::unexpected(runtime.error());
    if (!locate_program("npm", paths::OpenTool::claude_code) && locate_program("npx", paths::OpenTool::claude_code)) co_return Done{};
    auto const package = adapter_package(brand, claude_adapter_version(*state).version);
    if (installed_adapter_bin(state->home, brand, package)) co_return Done{};
    auto const npm = locate_program("npm", paths::OpenTool::claude_code);
    if (!npm) co_return std::unexpected(std::string("npm_missing"));

    auto const folder = adapter_install_dir(state->home, brand, package);
    {
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (ec) co_return folder_failure(ec.value());
    }
    auto held = co_await lock_install(state->pool, folder.parent_path() / fmt::format(".{}.lock", folder.filename().string()),
                                      work.limits.install_wait);
    if (!held) co_return std::unexpected(fmt::format("could not prepare the adapter folder: {}", held.error()));
    // Another install of this folder may have finished while this one waited.
    if (installed_adapter_bin(state->home, brand, package)) co_return Done{};
    NpmInstall install{.npm = *npm,
                       .folder = folder,
                       .brand = brand,
                       .package = package,
                       .expected_size = adapter_download_size(brand),
                       .progress = progress};
    auto installed = co_await run_blocking(
        state->pool, [install = std::move(install), limits = work.limits]() -> std::expected<fs::path, std::string> {
            try {
                return npm_install_adapter(install, limits);
            } catch (std::exception const& e) {
                return std::unexpected(fmt::format("the adapter install could not run: {}", e.what()));
            }
        });
    if (!installed) co_return std::unexpected(installed.error());
    co_return Done{};
}

}  // namespace palvenor::agent
