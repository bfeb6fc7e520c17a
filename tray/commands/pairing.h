#pragma once
// Pairing from the window: the commands "pair_start" and "pair_cancel", the stop of a pairing under
// way, and the pairing thread, which asks the workspace for a code, shows it, opens the approve page,
// polls until the code is approved, expires or the time runs out, and finishes the set-up of the new
// workspace. The page sees every step as the view in the `pairing` slot of the app state.
#include <atomic>
#include <memory>
#include <string>

#include "tray/core/page_command.h"
#include "tray/core/state.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The view as the page reads it: its seven texts, in order.
json::Value pairing_view_value(PairingView const& view);

// "pair_start": clears the deep link, stops the pairing under way, registers a new stop flag,
// publishes "starting" and starts the pairing thread on the app runtime's pool, which joins its
// threads at its end. A thread that cannot start publishes "failed" with "Could not start pairing: {}".
void pair_start(App& app, std::string const& workspace, std::string const& name, std::string const& mode);
// "pair_cancel": clears the deep link, stops the pairing and forgets its pending pairing unless the
// view shown was "approved".
void pair_cancel(AppState& state);
// Sets the stop flag of the pairing under way (taking it out of its slot) and empties the view.
void stop_pairing(AppState& state);
// Replaces the view unless `stop` is set (tested under the slot's lock).
void publish_pairing(std::atomic<bool> const& stop, AppState& state, PairingView view);
// The pairing thread's body.
void pairing_thread(App& app, std::string workspace, std::string name, std::string mode, StopFlag stop);

// "pair_start" from the page: an address that is not a workspace address (not http or https, a host
// name too long for one, no address at all) is answered with this text, and nothing changes; any
// other starts the pairing.
inline constexpr char kNotAWorkspaceAddress[] = "That is not a workspace address.";
PageAnswer pair_start_command(App& app, PageArgs const& args);
PageAnswer pair_cancel_command(App& app, PageArgs const& args);

}  // namespace palvenor::tray
