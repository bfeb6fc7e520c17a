/*
 * Makes passes over one runner set until its runners have ended, or for as long as the process
 * lives under the service. The environment variable PALVENOR_HELPER_SERVICE decides which. A
 * workspace choice that fails ends the command before the set is built; an empty home does so only
 * outside the service, which waits for a pairing instead.
 */
#include "helper/src/link/run_command.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/link/interrupt.h"
#include "helper/src/link/service.h"

namespace palvenor::helper {

namespace {
constexpr std::string_view kServedElsewhere =
    "Another helper on this computer already takes jobs from these workspaces: stop it first.";

// A string_view need not end in a null byte, so its length goes along as the precision.
void to_stderr(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }
}  // namespace

int run_command(std::filesystem::path const& home, std::optional<std::string> const& workspace,
                RunCommandOptions const& options) {
    bool const under_service = std::getenv("PALVENOR_HELPER_SERVICE") != nullptr;
    open_log(home, under_service ? Quiet::Yes : Quiet::No);

    std::optional<std::filesystem::path> only;
    if (workspace) {
        auto chosen = pick_workspace(home, std::string_view(*workspace));
        if (!chosen) {
            to_stderr(chosen.error().text);
            return pick_failure_code(chosen.error());
        }
        only = chosen->dir.dir;
    } else if (!under_service && paired_workspaces(home).empty()) {
        auto const unreadable = unreadable_pairing(home);
        to_stderr(unreadable ? unreadable->text : std::string(kNotPaired));
        return unreadable ? 1 : 2;
    }

    if (options.interrupt_handler) (void)install_interrupt_handler(home, options.set.runner.services.kill_running_actions);

    auto const mode = started_as_system_service() ? ServeMode::only_shared : ServeMode::all;
    auto set = new_run_context(home, mode, only, options.set);
    bool waiting_said = false;
    for (;;) {
        // The pass comes before run_finished, which takes a set without runners as ended: asked
        // first, it would end the run before anything had started.
        auto const active = start_runners(*set);
        if (!under_service) {
            auto [finished, code] = run_finished(*set);
            if (finished) {
                if (code == 4) to_stderr(kServedElsewhere);
                return code;
            }
        } else if (active == 0) {
            // Said once per spell of waiting: a pass with an active runner clears the flag, so a
            // later spell is logged again.
            if (!waiting_said) log_text("No workspace to take jobs from yet: waiting for one to be paired.");
            waiting_said = true;
        } else {
            waiting_said = false;
        }
        std::this_thread::sleep_for(options.pass);
    }
}

}  // namespace palvenor::helper
