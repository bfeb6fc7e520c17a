/*
 * Handles the steps around replacing the helper program: deleting the ".old" copy, asking the
 * workspace for an offer, and starting the program again with the arguments this process was
 * given. Failures are logged or dropped here, so callers see at most an exit code.
 */
#include "helper/src/update.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helper/src/log.h"
#include "platform/process.h"
#include "platform/program.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// This process's arguments after the program name.
std::vector<std::string> own_arguments() {
    // The kernel gives the arguments as raw bytes, each ended by a null character, so the whole
    // file is read unformatted.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            // Pushing at each null keeps empty arguments: "a", null, null, "b", null gives "a", ""
            // and "b".
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(current);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace

void remove_old_program(fs::path const& program) {
    std::error_code ec;
    fs::remove(fs::path(program.string() + ".old"), ec);
}

int start_updated_helper(fs::path const& program_folder) {
    // Under the service nothing is started here; the caller only gets the code 75.
    if (std::getenv("PALVENOR_HELPER_SERVICE")) return 75;
    auto const own = platform::program_path();
    // The new program is looked up under this program's own file name, with a fixed name when the
    // path is unknown.
    auto const name = own ? own->filename() : fs::path("palvenor-helper");
    platform::ProcessSpec spec;
    spec.argv.push_back((program_folder / name).string());
    for (auto& arg : own_arguments()) spec.argv.push_back(std::move(arg));
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Inherit;
    spec.err = platform::Stdio::Inherit;
    auto child = platform::spawn(spec);
    if (!child) {
        log_text(fmt::format("Could not start the updated helper: {}", child.error().text));
        return 1;
    }
    // The caller ends the process at once (without destructors), so the new helper is left running.
    static std::optional<platform::Child> started;
    // Moved into a static so that the Child is not destroyed when this function returns.
    started = std::move(*child);
    return 0;
}

void apply_update(ApiClient const& client, fs::path const&, fs::path const&) {
    // Installing downloads is the updater's; here the workspace is only asked, and an offer noted.
    auto offer = client.get_update("binary");
    // A failed request and an answer without an offer both pass silently.
    if (offer && *offer) log_text("A newer Palvenor Helper is offered; this helper does not install updates by itself yet.");
}

bool newer_build_ready(fs::path const&) { return false; }

}  // namespace palvenor::helper
