// The commands that show and adjust this computer's helper: status, apps, actions and agents.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "helper/agent-host/src/brand_login.h"
#include "helper/src/actions/action_env.h"
#include "helper/src/actions/actions.h"
#include "helper/src/actions/apps.h"
#include "helper/src/agents/linking.h"
#include "helper/src/cli/cli.h"
#include "helper/src/link/service.h"
#include "helper/src/home/config.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "helper/src/api/api.h"
#include "helper/src/link/job.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/roots.h"

namespace palvenor::helper {

namespace {

// Prints what this computer's helper knows and changes a few of its settings, from the command
// line. Each command first settles which workspaces it concerns, where it needs any, then reads
// local files or asks the workspace's server, and prints lines padded to line up. Helpers that
// select workspaces answer either an exit code, which the command returns at once, or the data to
// work on. Apps and linked tools belong to the whole computer, while the pairing state, the
// actions and the agents switch belong to one workspace. Failures go out through print_err and
// mostly turn into exit code 1.
constexpr char kStorageIndent[] = "           ";  // eleven blanks

// A computer file that fails to load counts as an empty one, so the commands go on with no apps of
// the user's own and none hidden instead of stopping.
Computer computer_or_empty(std::filesystem::path const& home) {
    auto computer = load_computer(home);
    return computer ? std::move(*computer) : Computer{};
}

// The glue goes in only once there is text before it: "a" and "b" with ", " give "a, b", one item
// gives itself, and an empty list gives an empty string.
std::string join(std::vector<std::string> const& items, std::string_view glue) {
    std::string out;
    for (auto const& item : items) {
        if (!out.empty()) out += glue;
        out += item;
    }
    return out;
}

// The lines of one workspace's block after its Secret line.
void print_workspace_state(PairedWorkspace const& ws) {
    auto const& config = ws.config;
    // Without the secret nothing can be asked, so the pairing is reported as unknown, not as
    // absent.
    auto secret = read_secret(ws.dir, config);
    if (!secret) {
        print_out(fmt::format("Paired     unknown: {}", secret.error().text));
        return;
    }
    // A client that cannot be made is worded as an unreachable workspace, so that this and a
    // failed request read alike to the user.
    auto client = api_client(config.workspace, *secret);
    if (!client) {
        print_out(fmt::format("Paired     unknown: {}", api_error_text(ApiError::unreachable(client.error().text))));
    } else if (auto self = client->get_self(); !self) {
        // Only Removed is a definite no from the workspace. Every other error leaves the question
        // open and must stay "unknown", or a short outage would look like a lost pairing.
        if (self.error().kind == ApiError::Kind::Removed)
            print_out("Paired     no: the workspace removed this helper");
        else
            print_out(fmt::format("Paired     unknown: {}", api_error_text(self.error())));
    } else {
        auto const& helper = self->helper;
        print_out(fmt::format("Paired     yes, a {} helper of {}", json::string_or_empty(helper, "mode"),
                              json::string_or_empty(helper, "owner_name")));
        // The type is checked before get, so an answer without the field, or with something other
        // than a boolean in it, reads as offline.
        bool const online = helper.is_object() && helper.contains("online") && helper["online"].is_boolean() &&
                            helper["online"].get<bool>();
        print_out(fmt::format("Online     {}", online ? "yes" : "no (run `palvenor-helper run`)"));
        // Combines the roots the workspace sent, read for this system's key, with the roots in
        // this pairing's own config. The loop below looks up names in the result but takes its
        // order from the workspace's list.
        auto const roots = paths::roots_from_items(self->roots, platform::system_key(), config.roots);
        auto const present = paths::present_root_names(roots);
        // An answer without a list of roots prints no Storage line at all.
        if (self->roots.is_array()) {
            bool first = true;
            for (auto const& item : self->roots) {
                // An item without a text name is passed over before `first` changes, so the label
                // still lands on the first line really printed.
                if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
                auto const name = item["name"].get<std::string>();
                auto const root = std::find_if(roots.begin(), roots.end(), [&](auto const& r) { return r.name == name; });
                std::string line;
                // Three outcomes for a name: no root was worked out for it here, its root is among
                // the present ones, or it has a path that is not there now. The first test must
                // come first, since the other two read root->path.
                if (root == roots.end())
                    line = fmt::format("{}: no path for this system", name);
                else if (std::find(present.begin(), present.end(), name) != present.end())
                    line = fmt::format("{} at {}", name, root->path);
                else
                    line = fmt::format("{}: {} is not there", name, root->path);
                // The label "Storage" and its four blanks take eleven columns, the same as
                // kStorageIndent, so the second and later roots line up under the first.
                print_out((first ? std::string("Storage    ") : std::string(kStorageIndent)) + line);
                first = false;
            }
        }
    }
}

}  // namespace

// A report, not a test: once the workspaces are selected it answers 0, even when one of them is
// unreachable or has removed this helper. Only a failed selection gives another code.
int status_command(std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    auto selected = selected_workspaces(home, workspace);
    if (auto const* code = std::get_if<int>(&selected)) return *code;
    auto const& list = std::get<0>(selected);
    bool first = true;
    for (auto const& ws : list) {
        if (!first) print_out("");
        first = false;
        auto const& config = ws.config;
        print_out(fmt::format("Workspace  {}", config.workspace));
        print_out(fmt::format("Helper     {} ({})", config.name, config.helper_id));
        print_out(fmt::format("Secret     kept in the {}", config.secret_store == kStoreFile ? "workspace's folder" : "keychain"));
        // An unreadable secret ends this workspace's block here, without its Actions line, and the
        // loop goes on with the next workspace.
        if (auto secret = read_secret(ws.dir, config); !secret) {
            print_out(fmt::format("Paired     unknown: {}", secret.error().text));
            continue;
        }
        print_workspace_state(ws);
        // A setting of blanks only counts as unset, and then the "actions" folder inside the
        // workspace's own folder is shown.
        auto const actions = trim_ascii_white_space(config.actions);
        print_out(fmt::format("Actions    {}", actions.empty() ? (ws.dir.dir / "actions").string() : actions));
    }
    print_out("");
    auto const computer = computer_or_empty(home);
    std::vector<std::string> names;
    // Hidden apps are left out here, while `apps list` still shows them, marked "removed".
    for (auto const& app : visible_apps(list_apps(home, computer.apps, json::Value()), computer.hidden_apps))
        names.push_back(app.name);
    print_out(fmt::format("Apps       {}", names.empty() ? std::string("none found") : join(names, ", ")));
    print_out(fmt::format("Service    {}", service_status()));
    return 0;
}

// Looks through the unfiltered list, hidden apps included. Restoring depends on that: an app that
// was hidden must still be found by its id. Answers the path of the first match, or nothing.
std::optional<std::string> find_listed_app(std::filesystem::path const& home, std::string const& id) {
    auto const computer = computer_or_empty(home);
    for (auto const& app : list_apps(home, computer.apps, json::Value()))
        if (app.id == id) return app.path;
    return std::nullopt;
}

int apps_command(std::filesystem::path const& home, std::optional<AppsCommand> const& command) {
    // Without a subcommand the apps are listed.
    AppsCommand const effective = command.value_or(AppsCommand{AppsCommand::List{}});
    if (std::holds_alternative<AppsCommand::List>(effective.value)) {
        auto const computer = computer_or_empty(home);
        auto const apps = list_apps(home, computer.apps, json::Value());
        if (apps.empty()) {
            print_out(fmt::format("No apps found. Add your own under \"apps\" in {}", (home / kConfigFile).string()));
            return 0;
        }
        for (auto const& app : apps) {
            // Hiding goes by path, not by id, so the path is what is compared. A hidden app shows
            // "removed" in place of its source.
            bool const hidden =
                std::find(computer.hidden_apps.begin(), computer.hidden_apps.end(), app.path) != computer.hidden_apps.end();
            print_out(fmt::format("{:<24} {:<28} {:<10} {}", app.id, app.name, hidden ? "removed" : app.source, app.path));
        }
        return 0;
    }
    if (auto const* add = std::get_if<AppsCommand::Add>(&effective.value)) {
        std::string name;
        if (add->name) {
            name = *add->name;
        } else {
            // Without a name given, the file name less its last extension is used:
            // "/opt/tools/editor.bin" becomes "editor", and "pack.tar.gz" becomes "pack.tar".
            // Bytes that are not valid UTF-8 are replaced, not refused.
            auto const file = std::filesystem::path(add->path).filename();
            name = text::decode_utf8_lossy(file.stem().string());
        }
        auto added = add_app(home, name, add->path);
        if (!added) {
            print_err(added.error().text);
            return 1;
        }
        print_out(fmt::format("Added {} as {}.", added->name, added->id));
        return 0;
    }
    if (auto const* remove = std::get_if<AppsCommand::Remove>(&effective.value)) {
        auto const computer = computer_or_empty(home);
        std::expected<void, Error> done;
        // The order of the cases decides what removing means. An app from the computer's own
        // configuration is deleted from it; an app that was merely found is hidden by its path;
        // otherwise the argument itself may be the path of an existing file, which is hidden too.
        // What fits none of these is an error.
        bool const added = std::any_of(computer.apps.begin(), computer.apps.end(),
                                       [&](ConfiguredApp const& a) { return a.id == remove->id; });
        std::error_code ec;
        if (added) {
            done = remove_app(home, remove->id);
        } else if (auto path = find_listed_app(home, remove->id)) {
            done = hide_app(home, *path);
        } else if (std::filesystem::exists(std::filesystem::path(remove->id), ec)) {
            done = hide_app(home, remove->id);
        } else {
            done = fail(fmt::format("This computer has no app called {}. See palvenor-helper apps list.",
                                    quoted_text(remove->id)));
        }
        if (!done) {
            print_err(done.error().text);
            return 1;
        }
        print_out(fmt::format("Removed {}.", remove->id));
        return 0;
    }
    auto const& restore = std::get<AppsCommand::Restore>(effective.value);
    // Takes an id or a path: what no listed app has as its id is handed on as it stands, which
    // matches how removing accepts a bare path.
    auto const path = find_listed_app(home, restore.id).value_or(restore.id);
    if (auto done = restore_app(home, path); !done) {
        print_err(done.error().text);
        return 1;
    }
    print_out(fmt::format("Put {} back.", restore.id));
    return 0;
}

int actions_command(std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    auto selected = selected_workspaces(home, workspace);
    if (auto const* code = std::get_if<int>(&selected)) return *code;
    auto const& list = std::get<0>(selected);
    auto const computer = computer_or_empty(home);
    // One workspace's trouble does not stop the others: it is noted here, and the command answers
    // 1 after all have been listed.
    bool failed = false;
    bool first = true;
    for (auto const& ws : list) {
        // The workspace's name is a heading, needed only when several are listed.
        if (list.size() > 1) {
            if (!first) print_out("");
            print_out(ws.config.workspace);
        }
        first = false;
        auto setup = actions_dir(home, ws.dir.dir, ws.config, computer);
        if (!setup) {
            print_err(setup.error().text);
            failed = true;
            continue;
        }
        auto const scan = script_env(*setup, computer);
        // Both lists must be empty for this hint. With errors alone the code goes on, so that the
        // skipped files are named below.
        if (scan.actions.empty() && scan.errors.empty()) {
            print_out(fmt::format("No actions yet. Put Python files that use `import palvenor` in {}",
                                  setup->actions_folder.string()));
            continue;
        }
        for (auto const& action : scan.actions) {
            auto const id = json::string_or_empty(action, "id");
            // An action that does not say what it applies to is shown as "any".
            auto applies = action.is_object() && action.contains("applies_to") && action["applies_to"].is_string()
                               ? action["applies_to"].get<std::string>()
                               : std::string("any");
            auto interpreter = json::string_or_empty(action, "interpreter");
            if (interpreter.empty()) interpreter = "python";
            // The action's file is kept apart from its description, under the same id. An id
            // without an entry leaves the last column empty.
            auto const file = scan.files.find(id);
            print_out(fmt::format("{:<24} {:<32} {:<6} {:<10} {}", id, json::string_or_empty(action, "name"),
                                  applies, interpreter,
                                  file == scan.files.end() ? std::string() : file->second.file));
        }
        // A skipped file makes the exit code 1 even when other actions were listed. An error that
        // names no file is put down to the folder as a whole.
        for (auto const& error : scan.errors) {
            auto file = json::string_or_empty(error, "file");
            print_err(fmt::format("Skipped {}: {}", file.empty() ? std::string("the actions folder") : file,
                                  json::string_or_empty(error, "error")));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

// Each new step of linking the tool `name` names, as a line; an adapter long in starting is said to be
// awaited, once.
std::function<void(std::string const&, json::Value const&)> print_link_progress(std::string name) {
    // Held through a shared pointer because std::function needs a callable that can be copied and
    // a mutex cannot be. All copies of the callback thus share one last step and one lock.
    struct Last {
        std::mutex mutex;
        std::string step;
    };
    auto last = std::make_shared<Last>();
    return [last, name = std::move(name)](std::string const& step, json::Value const& detail) {
        std::lock_guard lock(last->mutex);
        // The waiting report leaves `step` as it was, so a plain "starting_adapter" that follows
        // it is still recognised as a repeat and not printed again.
        if (step == "starting_adapter" && !json::member_or_null(detail, "waiting_s").is_null()) {
            print_out(fmt::format("{}...", agent::start_wait_text(name)));
            return;
        }
        if (step == last->step) return;
        last->step = step;
        print_out(fmt::format("{}...", setup_step_text(step, detail)));
    };
}

// Takes only an exact id from kToolIds. On false the user has already been told the valid names,
// so callers just return 1.
bool parse_tool_name(std::string_view text) {
    if (std::find(std::begin(kToolIds), std::end(kToolIds), text) != std::end(kToolIds)) return true;
    std::vector<std::string> names(std::begin(kToolIds), std::end(kToolIds));
    print_err(fmt::format("Name one of: {}.", join(names, ", ")));
    return false;
}

int agents_command(std::filesystem::path const& home, std::optional<std::string> const& workspace,
                   std::optional<AgentsCommand> const& command) {
    // Without a subcommand the agents' state is shown.
    AgentsCommand const effective = command.value_or(AgentsCommand{AgentsCommand::Status{}});
    if (std::holds_alternative<AgentsCommand::Status>(effective.value)) {
        auto selected = selected_workspaces(home, workspace);
        if (auto const* code = std::get_if<int>(&selected)) return *code;
        for (auto const& ws : std::get<0>(selected)) {
            std::string state;
            // Settled by the config alone, before any status file is read: a shared helper has no
            // agents to report.
            if (ws.config.mode == "shared") {
                state = "never here: this computer runs the team's jobs for it";
            } else {
                auto const status = read_status(ws.dir.dir);
                // The order guards the reads: the status must exist before it is tested for being
                // live, and hold an agents part before the branches below use it. A status left by
                // a helper that has stopped counts as not running.
                if (!status || !status_is_live(*status) || !status->agents) {
                    state = "not running: start the helper (palvenor-helper run)";
                } else if (status->agents->state == "running") {
                    state = fmt::format("running here, {} task(s) now (device {})", status->agents->tasks,
                                        status->agents->device);
                } else {
                    // The message, when there is one, tells more than the bare state.
                    state = status->agents->message.empty() ? status->agents->state : status->agents->message;
                }
            }
            print_out(fmt::format("{:<28} {}", ws.config.workspace, state));
        }
        print_out("");
        // Tools are linked per computer, so they are listed once, after all the workspaces.
        for (auto const& tool : agents_overview(home)) {
            // The first true case wins, so a linked tool says "linked" whatever else holds.
            // `signed_in` may be unknown: only a known false gives "not signed in", and unknown
            // falls through to "not linked".
            std::string const state = tool.linked                          ? "linked"
                                      : !tool.installed                    ? "not on this computer"
                                      : tool.signed_in == std::optional(false) ? "not signed in"
                                                                           : "not linked";
            print_out(fmt::format("  {:<12} {}", tool.name, state));
        }
        return 0;
    }
    if (auto const* chosen = std::get_if<AgentsCommand::Link>(&effective.value)) {
        if (!parse_tool_name(chosen->tool)) return 1;
        // Linking does not require a pairing: with no personal one, a default Config is used.
        auto const first = first_personal_pairing(paired_workspaces(home));
        Config const config = first ? first->config : Config{};
        // The preparation's own log lines (downloads, installs) go to the helper's log, not the screen:
        // the home is made for it, when this is the first the helper does here.
        std::error_code ec;
        std::filesystem::create_directories(home, ec);
        open_log(home, Quiet::Yes);
        fill_agent_log_sink();
        auto const name = agent::brand_display_name(chosen->tool).value_or(chosen->tool);
        // Runs after the log is open and the sink filled, as the preparation's lines are written
        // while link works. The steps meant for the user come through the callback instead.
        if (auto done = link(home, config, chosen->tool, print_link_progress(name)); !done) {
            print_err(done.error().message);
            return 1;
        }
        print_out("Linked. Your agents can run with it here.");
        return 0;
    }
    if (auto const* chosen = std::get_if<AgentsCommand::Unlink>(&effective.value)) {
        if (!parse_tool_name(chosen->tool)) return 1;
        if (auto done = unlink(home, chosen->tool); !done) {
            print_err(done.error().text);
            return 1;
        }
        print_out("Unlinked. Your agents no longer run with it here.");
        return 0;
    }
    // Status, Link and Unlink have returned by now, so what is left is the switch, and anything
    // but On means off.
    bool const on = std::holds_alternative<AgentsCommand::On>(effective.value);
    // The switch is set in one workspace at a time. The answer is an exit code, or the workspace
    // together with the secret the request needs.
    auto picked = pick_one_workspace(home, workspace);
    if (auto const* code = std::get_if<int>(&picked)) return *code;
    auto const& [ws, secret] = std::get<0>(picked);
    // Refused before anything is sent, for off as well as on.
    if (ws.config.mode == "shared") {
        print_err("A shared helper never runs anyone's agents: pair this computer for yourself to run yours.");
        return 1;
    }
    if (auto done = put_agents(ws.config.workspace, secret, on); !done) {
        print_err(fmt::format("Could not change Run my agents here: {}", done.error().text));
        return 1;
    }
    print_out(on ? fmt::format("Run my agents here is on for this computer in {}: a running helper starts them in a moment.",
                               ws.config.workspace)
                 : fmt::format("Run my agents here is off for this computer in {}.", ws.config.workspace));
    return 0;
}

}  // namespace palvenor::helper
