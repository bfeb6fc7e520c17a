/*
 * Installs an npm-published adapter and turns npm's outcome into a result or one failure sentence.
 * ensure_npm_adapter works out whether an install is needed, brings npm if it is missing, takes
 * the lock for the target folder and hands an NpmInstall to npm_install_adapter on the blocking
 * pool. That function empties the folder, runs npm on it, judges progress by the folder's size and
 * writes the installed marker only after the adapter's command is found. Later lookups go by the
 * marker, so a run that breaks off earlier counts as no install and the next one starts from an
 * empty folder.
 */
#include "helper/agent-host/src/tools/install/npm_acp.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/tools/install/node_rt.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace fs = std::filesystem;

namespace {

// The folder's own package file, so that npm installs into it and nowhere above it.
constexpr std::string_view kAdapterPackageJson = "{\n  \"name\": \"palvenor-acp-adapters\",\n  \"private\": true\n}\n";

std::unexpected<Error> folder_failure(int err) {
    return fail(fmt::format("could not prepare the adapter folder: {}", platform::os_error_text(err)));
}

// npm's own error lines without their mark: "npm error " (npm 7 and later) or "npm ERR! " (older).
std::vector<std::string_view> npm_error_lines(std::string_view npm_stderr) {
    // Lines without either mark are dropped, and at most one mark is cut from a line. The result
    // holds views, not copies, so the captured text must outlive it.
    std::vector<std::string_view> out;
    for (auto line : text::output_lines(npm_stderr)) {
        for (std::string_view const mark : {"npm error ", "npm ERR! "}) {
            if (!line.starts_with(mark)) continue;
            out.push_back(line.substr(mark.size()));
            break;
        }
    }
    return out;
}

// The connection failures npm reports by the system's or TLS's code, as a person reads them.
struct Unreachable {
    std::string_view code;
    std::string_view reason;
};
// The code has to match whole. One that is not listed can still be reported as a connection
// failure when npm also wrote a "network " line; the bare code then stands as the reason.
constexpr Unreachable kUnreachable[] = {
    {"ECONNREFUSED", "connection refused"},
    {"ENOTFOUND", "host not found (DNS)"},
    {"EAI_AGAIN", "the host name could not be looked up (DNS)"},
    {"EAI_FAIL", "the host name could not be looked up (DNS)"},
    {"ETIMEDOUT", "timed out"},
    {"ESOCKETTIMEDOUT", "timed out"},
    {"ERR_SOCKET_TIMEOUT", "timed out"},
    {"ECONNRESET", "connection reset"},
    {"ECONNABORTED", "connection aborted"},
    {"EHOSTUNREACH", "host unreachable"},
    {"ENETUNREACH", "network unreachable"},
    {"EPROTO", "the secure connection failed"},
    {"UNABLE_TO_GET_ISSUER_CERT_LOCALLY", "its certificate is not trusted here"},
    {"UNABLE_TO_VERIFY_LEAF_SIGNATURE", "its certificate is not trusted here"},
    {"SELF_SIGNED_CERT_IN_CHAIN", "its certificate is not trusted here"},
    {"DEPTH_ZERO_SELF_SIGNED_CERT", "its certificate is not trusted here"},
    {"CERT_HAS_EXPIRED", "its certificate has expired"},
    {"ERR_TLS_CERT_ALTNAME_INVALID", "its certificate names another host"},
};

// The name and the version of a package spec ("@scope/name@1.2.3"); no version when it has none.
std::pair<std::string_view, std::string_view> spec_parts(std::string_view spec) {
    auto const at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0) return {spec, {}};
    return {spec.substr(0, at), spec.substr(at + 1)};
}

// npm's whole output, line by line, into the host's log after the line that says what failed.
void log_npm_output(std::string_view package, platform::ExitStatus const& status, std::string_view out,
                    std::string_view err) {
    auto const ended =
        status.code >= 0 ? fmt::format("exit code {}", status.code) : fmt::format("signal {}", status.signal);
    host_log(fmt::format("[palvenor agent] npm could not install {} ({}); what it wrote:", package, ended));
    for (auto const* stream : {&err, &out})
        for (auto const line : text::output_lines(*stream))
            host_log(fmt::format("[palvenor npm] {}", redact_secrets(text::decode_utf8_lossy(line))));
}

}  // namespace

// The first "code " line decides and later ones are ignored. From "npm error code ECONNREFUSED"
// the mark is cut, then "code ", and the table turns the rest into "could not reach the npm
// registry: connection refused". ETARGET for a spec without a version has none to name, so it goes
// on to the checks below.
std::string npm_failure_sentence(std::string_view npm_stderr, std::string_view package, std::string_view log) {
    auto const lines = npm_error_lines(npm_stderr);
    std::string_view code;
    bool network = false;
    for (auto const line : lines) {
        if (code.empty() && line.starts_with("code ")) code = text::trim_white_space(line.substr(5));
        if (line.starts_with("network ")) network = true;
    }
    auto const [name, version] = spec_parts(package);
    if (code == "ETARGET" && !version.empty()) return fmt::format("npm has no version {} of {}", version, name);
    for (auto const& u : kUnreachable)
        if (code == u.code) return fmt::format("could not reach the npm registry: {}", u.reason);
    if (network && !code.empty()) return fmt::format("could not reach the npm registry: {}", code);
    return fmt::format("npm could not install {}: see {}", package, log);
}

std::expected<fs::path, Error> npm_install_adapter(NpmInstall const& install, ToolSetupLimits const& limits) {
    // Leftovers of a broken-off run go first, so that the size checks and the command lookup see
    // only what this run wrote.
    remove_tree(install.folder);
    std::error_code ec;
    fs::create_directories(install.folder, ec);
    if (ec) return folder_failure(ec.value());
    if (auto written = write_marker(install.folder / "package.json", kAdapterPackageJson); !written)
        return fail(fmt::format("could not prepare the adapter folder: {}", written.error().text));

    platform::ProcessOptions options;
    // The prefix ties npm to this folder, and --no-save leaves the package.json just written as it
    // is.
    options.argv = {install.npm.string(), "install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error",
                    "--prefix", install.folder.string(), install.package};
    auto env = platform::current_environment();
    // npm's launcher is itself a Node.js script that finds node through PATH, so the child needs
    // the search path that takes in the registered runtime folder.
    platform::env_set(env, "PATH", child_path());
    options.env = std::move(env);
    options.in = platform::Stdio::Null;
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Pipe;
    // Should this process die, npm does not go on writing a folder that the next install clears.
    options.ends_with_us = true;
    auto child = platform::spawn(options);
    if (!child) {
        auto text = child.error().text;
        // The spawn error can open with the same words and npm's full path; they are cut so that
        // the message says "could not start" once.
        auto const prefix = fmt::format("could not start {}: ", options.argv[0]);
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return fail(fmt::format("could not start npm: {}", text));
    }

    auto const started = Clock::now();
    auto last_growth = started;
    std::uint64_t largest = 0;
    platform::WatchOptions watch;
    watch.tick_every = std::chrono::ceil<std::chrono::milliseconds>(limits.npm_poll);
    watch.tick = [&] {
        auto const size = folder_size(install.folder);
        auto const now = Clock::now();
        // Only a new maximum counts as growth. With sizes 10, 8, 9 and 12 the stall clock restarts
        // at 10 and at 12 but not at 9, so files that npm deletes and writes again do not pass for
        // progress.
        if (size > largest) {
            last_growth = now;
            largest = size;
            report_adapter_progress(install.progress, size, install.expected_size);
        }
        // Returning false has npm stopped. The stall is first measured from the start, so an npm
        // that writes nothing at all is stopped too.
        return !(now - last_growth > limits.npm_stall || now - started > limits.npm_total);
    };
    auto const watched = platform::watch(*child, watch);
    switch (watched.end) {
        case platform::WatchEnd::Lost: return fail(fmt::format("npm could not be watched: {}", watched.error));
        case platform::WatchEnd::Stopped:
        case platform::WatchEnd::TimedOut:
            remove_tree(install.folder);
            // The end of the watch does not say which limit was hit, so the elapsed time decides;
            // when both have passed, the total wins.
            if (Clock::now() - started > limits.npm_total)
                return fail(InstallFailure::AdapterDownloadTimeout, "adapter_download_timeout");
            return fail(InstallFailure::AdapterDownloadStalled, "adapter_download_stalled");
        case platform::WatchEnd::Exited: break;
    }
    if (!watched.status.success()) {
        remove_tree(install.folder);
        log_npm_output(install.package, watched.status, watched.out, watched.err);
        auto const log = host_log_file();
        return fail(fmt::format(
            "npm_failed:{}", npm_failure_sentence(watched.err, install.package,
                                                  log.empty() ? std::string("the helper's log") : log.string())));
    }
    // A successful exit shows only that npm finished, not that the package brought the expected
    // command, so that is checked before the folder is marked.
    auto const command = adapter_command_in(install.folder, install.brand);
    if (!command)
        return fail(
            fmt::format("npm_failed:the adapter package has no {} command", adapter_bin_name(install.brand)));
    if (auto marked = write_marker(installed_marker(install.folder), install.package); !marked)
        return fail(fmt::format("could not finish the install: {}", marked.error().text));
    report_adapter_progress(install.progress, folder_size(install.folder), install.expected_size);
    auto const own = install.folder.filename().string();
    auto const prefix = fmt::format("{}-", install.brand);
    // Other versions go only now that the new one is marked, so a failed install leaves them in
    // place. With "codex-2.8.0" as its own name, "codex-2.7.0" is removed, while folders of other
    // brands and the lock files, whose names start with a dot, do not match the prefix.
    remove_folders_in(install.folder.parent_path(), [&](std::string const& name) {
        return name != own && name.starts_with(prefix) && text::is_valid_utf8(name);
    });
    return *command;
}

// The result points at the state's pool without owning it, so the state must outlive its use.
InstallWork install_work(AgentState& state) { return InstallWork{&state.pool, state.limits.setup}; }

Task<std::expected<void, Error>> ensure_npm_adapter(std::string brand, std::string configured,
                                                    SharedProgress progress, AgentStateHandle state) {
    using Done = std::expected<void, Error>;
    if (brand == "grok" || brand == "cursor") co_return Done{};
    if (!text::trim_white_space(configured).empty()) co_return Done{};
    if (adapter_present(*state, brand, configured)) co_return Done{};
    auto const work = install_work(*state);
    if (auto runtime = co_await ensure_node_runtime(state->home, nullptr, work); !runtime)
        co_return std::unexpected(runtime.error());
    // ensure_node_runtime succeeds with either program, so npm may still be missing here. With npx
    // alone no install is needed, since npx fetches and runs packages by itself.
    if (!locate_program("npm", paths::OpenTool::claude_code) && locate_program("npx", paths::OpenTool::claude_code)) co_return Done{};
    auto const package = adapter_package(brand, claude_adapter_version(*state).version);
    if (installed_adapter_bin(state->home, brand, package)) co_return Done{};
    auto const npm = locate_program("npm", paths::OpenTool::claude_code);
    if (!npm) co_return fail(InstallFailure::NpmMissing, "npm_missing");

    auto const folder = adapter_install_dir(state->home, brand, package);
    // The lock file lies beside the folder, as ".codex-2.8.0.lock" next to "codex-2.8.0", because
    // npm_install_adapter deletes the whole folder and would take a lock inside it along.
    auto held = co_await lock_install(state->pool, folder.parent_path() / fmt::format(".{}.lock", folder.filename().string()),
                                      work.limits.install_wait);
    if (!held) co_return fail(fmt::format("could not prepare the adapter folder: {}", held.error().text));
    // Another install of this folder may have finished while this one waited.
    if (installed_adapter_bin(state->home, brand, package)) {
        held->keep();
        co_return Done{};
    }
    NpmInstall install{.npm = *npm,
                       .folder = folder,
                       .brand = brand,
                       .package = package,
                       .expected_size = adapter_download_size(brand),
                       .progress = progress};
    auto installed = co_await run_blocking(
        state->pool, [install = std::move(install), limits = work.limits]() -> std::expected<fs::path, Error> {
            try {
                return npm_install_adapter(install, limits);
            } catch (std::exception const& e) {
                return fail(fmt::format("the adapter install could not run: {}", e.what()));
            }
        });
    if (!installed) co_return std::unexpected(installed.error());
    held->keep();
    co_return Done{};
}

}  // namespace palvenor::agent
