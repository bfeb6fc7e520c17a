/*
 * Turns the progress and the errors of a tool setup into what its listener and the person see. The
 * report functions build a small JSON detail and pass it through report_stage to the callback; the
 * failure functions match an Error's kind and pair a stable code with a sentence. The adapter's
 * mapping hands runtime kinds on to the runtime's, so a Node.js problem reads the same whichever
 * install met it.
 */
#include "helper/agent-host/src/tools/events.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/installed.h"

namespace palvenor::agent {
namespace {

// The text after the first ":"; the whole text without one.
std::string_view install_cause(std::string_view text) {
    // Only the first colon splits: "node_download_failed:proxy: refused" gives "proxy: refused".
    auto const colon = text.find(':');
    if (colon == std::string_view::npos) return text;
    return text.substr(colon + 1);
}

}  // namespace

void report_stage(SharedProgress const& progress, std::string const& stage, json::Value detail) {
    // Both the pointer and the function it holds may be empty, and calling an empty std::function
    // throws.
    if (progress && *progress) (*progress)(stage, detail);
}

json::Value install_detail(std::uint64_t bytes, std::uint64_t expected_size) {
    json::Value detail = json::Value::object();
    detail["bytes"] = bytes;
    // Whole units of 1,048,576 bytes, rounded down: 52,428,800 gives 50, and anything below one
    // unit gives 0.
    detail["size_mb"] = expected_size >> 20;
    return detail;
}

void report_runtime_progress(SharedProgress const& progress, std::uint64_t expected_size, std::uint64_t bytes) {
    report_stage(progress, "installing_runtime", install_detail(bytes, expected_size));
}

// The two sizes stand in the opposite order from report_runtime_progress. Both are the same
// integer type, so a swapped call still compiles.
void report_adapter_progress(SharedProgress const& progress, std::uint64_t folder_bytes, std::uint64_t expected_size) {
    report_stage(progress, "installing_adapter", install_detail(folder_bytes, expected_size));
}

json::Value start_wait_detail(Clock::duration waited) {
    json::Value detail = json::Value::object();
    // The cast cuts off fractions: 10.9 s is reported as 10.
    detail["waiting_s"] = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    return detail;
}

std::string start_wait_text(std::string_view name) {
    return fmt::format("still waiting for the {} agent adapter to start", name);
}

SetupFailure node_missing_failure(std::string_view name) {
    return setup_event("node_missing",
                       fmt::format("{}'s agent adapter needs Node.js, and this computer has none Palvenor can bring. "
                                   "Install Node from {}, then link.",
                                   name, kNodeSiteHost));
}

SetupFailure runtime_install_failure(std::string_view name, Error const& error) {
    if (is(error, InstallFailure::NodeUnsupported)) return node_missing_failure(name);
    return setup_event("runtime_download_failed",
                       fmt::format("The Node.js {}'s agent adapter runs on could not be installed: {}", name,
                                   install_cause(error.text)));
}

SetupFailure adapter_install_failure(std::string_view name, Error const& error) {
    if (is(error, InstallFailure::NpmMissing) || is(error, InstallFailure::NodeUnsupported))
        return node_missing_failure(name);
    // NodeUnsupported was answered above, so these two kinds end as runtime_download_failed with
    // their cause.
    if (is(error, InstallFailure::NodeUnpackFailed) || is(error, InstallFailure::NodeDownloadFailed))
        return runtime_install_failure(name, error);
    if (is(error, InstallFailure::AdapterDownloadStalled))
        return setup_event("adapter_download_stalled",
                           fmt::format("The {} agent adapter stopped downloading. Check the connection and link again.", name));
    if (is(error, InstallFailure::AdapterDownloadTimeout))
        return setup_event("adapter_download_timeout",
                           fmt::format("The {} agent adapter took too long to download. Link again to carry on.", name));
    // Errors of any other kind end here too, so their text must read well after the colon.
    return setup_event("adapter_download_failed",
                       fmt::format("The {} agent adapter could not be installed: {}", name, install_cause(error.text)));
}

std::string own_adapter_line(std::string_view brand) {
    std::string_view package = brand == "codex" ? kCodexPackage : kClaudePackage;
    if (auto const at = package.rfind('@'); at != std::string_view::npos && at > 0) package = package.substr(0, at);
    return fmt::format("To use an adapter of your own, put {} on PATH (for example: npm install -g {}), then link again.",
                       adapter_bin_name(brand), package);
}

}  // namespace palvenor::agent
