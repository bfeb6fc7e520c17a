// The `update` command.
#include <fmt/format.h>

#include "helper/src/api/api.h"
#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/link/update.h"
#include "platform/program.h"

namespace palvenor::helper {

// Asks every paired workspace for an update and installs the newest one offered. The offers are
// gathered first and the best is compared with the running program; only then does the command
// report, point to a download or record the update. A workspace that cannot be asked is passed
// over, so one failure does not keep another's offer from being used. Nothing is recorded before
// the last steps, which makes `check` a pure question.
int update_command(std::filesystem::path const& home, bool check) {
    auto const paired = paired_workspaces(home);
    if (paired.empty()) {
        print_err("This computer is not paired yet. Run: palvenor-helper pair <workspace>");
        return 2;
    }
    auto const program = platform::find_program_path();
    if (!program) {
        print_err(fmt::format("could not find this program: {}", program.error().text));
        return 1;
    }
    auto const target = managed_install_folder(*program);
    // Both the offer asked for and the reading of the answer depend on this kind. A Blocked target
    // also asks for "binary", though it is only told of the version below.
    std::string const kind = target.kind == UpdateTarget::Kind::Installed ? "app" : "binary";
    std::optional<UpdateOffer> kept;
    for (auto const& ws : paired) {
        auto secret = read_secret(ws.dir, ws.config);
        if (!secret) continue;
        auto client = api_client(ws.config.workspace, *secret);
        if (!client) {
            print_err(fmt::format("Could not ask {}: {}", ws.config.workspace,
                                  api_error_text(ApiError::unreachable(client.error().text))));
            continue;
        }
        auto answer = client->get_update(kind);
        if (!answer) {
            print_err(fmt::format("Could not ask {}: {}", ws.config.workspace, api_error_text(answer.error())));
            continue;
        }
        // The request worked, but this workspace has no update to offer.
        if (!*answer) continue;
        auto offer = read_update_offer(**answer, kind);
        if (!offer) continue;
        // Only a strictly newer offer replaces the kept one: of 1.2, 1.3 and 1.3 the second stays.
        if (!kept || version_less(kept->version, offer->version)) kept = std::move(*offer);
    }
    if (!kept || !offer_is_newer(*program, kept->version)) {
        print_out(fmt::format("This is the newest helper your workspaces offer: {}.", kVersionText));
        return 0;
    }
    if (check) {
        print_out(fmt::format("Version {} is available; this is {}.", kept->version, kVersionText));
        return 0;
    }
    if (target.kind == UpdateTarget::Kind::Blocked) {
        print_out(fmt::format(
            "Version {} is available. Download Palvenor Helper from Integrations > Palvenor Helper in Palvenor.",
            kept->version));
        return 0;
    }
    // Recorded before the staged update is cleared, so a failure here leaves that one in place.
    if (auto done = record_installed_version(target, *kept); !done) {
        print_err(fmt::format("Could not update: {}", done.error().text));
        return 1;
    }
    clear_staged_update(home);
    print_out(fmt::format("Updated to {}. {}", kept->version,
                          target.kind == UpdateTarget::Kind::Installed
                              ? "The app and its service start it the next time nothing is running."
                              : "A helper already running keeps its version until it starts again: restart it, or "
                                "its service."));
    return 0;
}

}  // namespace palvenor::helper
