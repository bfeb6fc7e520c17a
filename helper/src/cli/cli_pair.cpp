// The `pair` and `unpair` commands.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/home.h"
#include "helper/src/link/job.h"
#include "helper/src/home/log.h"
#include "helper/src/link/pairing.h"

namespace palvenor::helper {

namespace {

std::string helper_text(json::Value const& helper, char const* key) {
    if (!helper.is_object()) return {};
    auto const it = helper.find(key);
    return it != helper.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

int pair_command(std::filesystem::path const& home, Command::Pair const& pair_args, PairWait const& wait) {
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

    auto const deadline = std::chrono::steady_clock::now() + wait.deadline;
    bool failed_before = false;
    for (;;) {
        std::this_thread::sleep_for(wait.poll);
        auto const check = check_pairing(*pending);
        if (check.state == PairingCheck::State::Expired) break;
        if (check.state == PairingCheck::State::Approved) {
            auto config = set_mode(*pending, check.helper);
            if (!config) {
                print_err(config.error().text);
                return 1;
            }
            auto mode = helper_text(check.helper, "mode");
            if (!check.helper.is_object() || !check.helper.contains("mode") || !check.helper["mode"].is_string())
                mode = "personal";
            auto owner = helper_text(check.helper, "owner_name");
            if (owner.empty()) owner = "its owner";
            print_out(fmt::format("Paired with {} as {}, a {} helper of {}.", config->workspace, quoted_text(config->name),
                                  mode, owner));
            print_out(fmt::format("Its actions go in {}", actions_folder(pending->folder, *config).string()));
            if (pair_args.no_run) {
                print_out("Start taking jobs with: palvenor-helper run");
                return 0;
            }
            return run_cli_command(home, std::nullopt);
        }
        if (check.state == PairingCheck::State::Failed) {
            if (!failed_before) log_text(fmt::format("{}. Still waiting.", check.error));
            failed_before = true;
        } else {
            failed_before = false;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    forget_pairing(pending->folder);
    print_err("The code expired before anyone entered it. Run pair again for a new one.");
    return 1;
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
