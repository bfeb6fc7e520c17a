#pragma once
// Pairing this computer with a workspace by a code a person confirms there, recording the approval,
// giving up a pairing that was never approved, unpairing, and the helper's own links
// ("palvenor-helper:" links that ask to pair with a workspace address).
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/src/api/api.h"
#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

// A pairing asked for and not yet ended; held by its caller.
struct PendingPairing {
    std::string workspace;     // the normalised address
    std::string pairing_id;    // empty when the answer had none
    std::string code;          // the code the person confirms; empty when the answer had none
    std::string approve_url;   // "{workspace}/?integrations=helpers&code={code}"
    WorkspaceDir folder;
    std::string secret;        // the new helper secret
    std::shared_ptr<ApiClient const> client;
    std::optional<std::string> notice;   // the credential-store fallback notice
};

// One look at a pending pairing.
struct PairingCheck {
    enum class State { Approved, Waiting, Expired, Failed };
    State state = State::Waiting;
    json::Value helper;   // Approved: the helper record (null when the answer had none)
    std::string error;    // Failed: the display text of the failure
};

// Asks `address` for a pairing. `mode` "shared" asks for a shared helper, anything else for a
// personal one; a missing or blank `name` sends this computer's name.
std::expected<PendingPairing, Error> pair(std::filesystem::path const& home, std::string_view address,
                                          std::optional<std::string_view> name, std::string_view mode,
                                          ApiLimits const& limits = {});

PairingCheck check_pairing(PendingPairing const& pending);

// Records the approval: the helper record's id, name and mode go into the folder's config.json; a
// shared helper's secret moves to the file "secret"; the actions folder is made. Answers the Config as
// written.
std::expected<Config, Error> set_mode(PendingPairing const& pending, json::Value const& helper);

// Gives up a pairing that was never approved (a paired folder is left alone).
void forget_pairing(WorkspaceDir const& folder);
// Removes an unpaired workspace folder's files, unless its "actions" folder holds anything.
void remove_pairing_files(WorkspaceDir const& folder);

// Clears this computer's pairing with the folder's workspace and tells the workspace. Answers a
// warning for the person when the workspace could not be told.
std::expected<std::optional<std::string>, Error> unpair_workspace(WorkspaceDir const& folder,
                                                                  ApiLimits const& limits = {});

// The normalised workspace address a "palvenor-helper:" link asks to pair with.
std::expected<std::string, Error> parse_deep_link(std::string_view link);
// Whether the text begins with exactly "palvenor-helper:".
bool is_helper_link(std::string_view text);

// The poll that the command line and the tray app run after `pair`.
struct PairingTimings {
    std::chrono::milliseconds poll{2'000};
    std::chrono::milliseconds give_up{660'000};
};

struct PairingOutcome {
    enum class End { Approved, Expired, Cancelled, Failed };
    End end = End::Expired;
    Config config;        // Approved: as set_mode wrote it
    json::Value helper;   // Approved: the helper record the workspace answered
    std::string error;    // Failed: set_mode's error
};

// Polls every `poll` until the pairing is approved (then set_mode), expires or passes `give_up`
// (then forget_pairing), or `cancel` is seen at a wake-up. A cancelled pairing stays pending: the
// caller forgets it (the tray app's cancel) or keeps it for the next `pair` to take over (an
// interrupted pair command). Each look that ends nothing (waiting, or failed: the polling goes on)
// is handed to `on_look`.
PairingOutcome wait_for_pairing(PendingPairing const& pending, std::atomic<bool> const& cancel,
                                std::function<void(PairingCheck const&)> const& on_look = {},
                                PairingTimings const& timings = {});

// Opens the approval page in the default browser.
std::expected<void, Error> open_approval_page(PendingPairing const& pending);

}  // namespace palvenor::helper
