// The `pair` and `unpair` commands.
#include <atomic>

#include <fmt/format.h>

#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/link/interrupt.h"
#include "helper/src/link/job.h"
#include "helper/src/link/pairing.h"
#include "helper/src/link/runner_services.h"

namespace palvenor::helper {

namespace {

std::string helper_text(json::Value const& helper, char const* key) {
    if (!helper.is_object()) return {};
    auto const it = helper.find(key);
    return it != helper.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

int pair_command(std::filesystem::path const& home, Command::Pair const& pair_args, PairingTimings const& wait) {
    std::optional<std::string_view> name;
    if (pair_args.name) name = *pair_args.name;
    auto pending = pair(home, pair_args.workspace, name, "personal");
    if (!pending) {
        auto const& text = pending.error().text;
        print_err(text);
        return text.find("is not a web address") != std::string::npos || text.find("Name the workspace") != std::string::npos
                   ? 2
                   : 1;
    }
    // Ctrl-C from when the code is shown ends the wait, not the process: the pairing stays pending
    // for the next `pair` to take over. The handler is the one `run` goes on with once paired.
    std::atomic<bool> interrupted{false};
    divert_interrupts(interrupted);
    (void)install_interrupt_handler(home, real_runner_services().kill_running_actions);

    if (pending->notice) print_out(*pending->notice);
    print_out("");
    print_out(fmt::format("Pair this computer with {}", pending->workspace));
    print_out("");
    print_out(fmt::format("    {}", pending->code));
    print_out("");
    print_out("Enter the code in Palvenor under Integrations > Palvenor Helper, or open:");
    print_out(fmt::format("    {}", pending->approve_url));
    print_out("The code lasts 10 minutes.");
    print_out("");
    if (!pair_args.no_browser) (void)open_approval_page(*pending);

    // A failed look is logged once for each run of failures, then the wait goes on.
    bool failed_before = false;
    auto const outcome = wait_for_pairing(*pending, interrupted, [&](PairingCheck const& look) {
        bool const failed = look.state == PairingCheck::State::Failed;
        if (failed && !failed_before) log_text(fmt::format("{}. Still waiting.", look.error));
        failed_before = failed;
    }, wait);
    bool const interrupted_after = take_back_interrupts() && outcome.end != PairingOutcome::End::Cancelled;

    switch (outcome.end) {
    case PairingOutcome::End::Cancelled:
        print_err(fmt::format("Stopped: the pairing with {0} stays pending, and palvenor-helper pair {0} takes it over "
                              "with a new code.",
                              pending->workspace));
        return kInterruptedExitCode;
    case PairingOutcome::End::Expired:
        print_err("The code expired before anyone entered it. Run pair again for a new one.");
        return 1;
    case PairingOutcome::End::Failed:
        print_err(outcome.error);
        return 1;
    case PairingOutcome::End::Approved: break;
    }
    auto const& config = outcome.config;
    auto mode = helper_text(outcome.helper, "mode");
    if (!outcome.helper.is_object() || !outcome.helper.contains("mode") || !outcome.helper["mode"].is_string())
        mode = "personal";
    auto owner = helper_text(outcome.helper, "owner_name");
    if (owner.empty()) owner = "its owner";
    print_out(fmt::format("Paired with {} as {}, a {} helper of {}.", config.workspace, quoted_text(config.name), mode,
                          owner));
    print_out(fmt::format("Its actions go in {}", actions_folder(pending->folder, config).string()));
    if (pair_args.no_run || interrupted_after) {
        print_out("Start taking jobs with: palvenor-helper run");
        return interrupted_after ? kInterruptedExitCode : 0;
    }
    return run_cli_command(home, std::nullopt);
}

int unpair_command(std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    auto picked = workspace ? pick_workspace(home, std::string_view(*workspace)) : pick_workspace(home, std::nullopt);
    if (!picked) {
        auto const& text = picked.error().text;
        if (text.find("not paired yet") != std::string::npos) {
            print_out(text);
            return 0;
        }
        print_err(text);
        return pick_failure_code(picked.error());
    }
    auto done = unpair_workspace(picked->dir);
    if (!done) {
        print_err(done.error().text);
        return 1;
    }
    if (*done) print_err(**done);
    print_out(fmt::format("This computer is no longer paired with {}.", picked->config.workspace));
    return 0;
}

}  // namespace palvenor::helper
