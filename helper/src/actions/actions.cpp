/*
 * Builds the catalogue of actions and runs one claimed job. run_action works on a copy of the job:
 * it settles the job's folder first, then goes by the action's name to a built-in, and hands a
 * name that none of them takes to python_job, which accepts only names in the scan. The paths
 * given to open, launch and declared path inputs are resolved against the computer's roots before
 * a process starts. Failures come back as a JobResult holding a sentence.
 */
#include "helper/src/actions/actions.h"

#include <thread>

#include <fmt/format.h>

#include "helper/src/actions/action_env.h"
#include "helper/src/home/config.h"
#include "helper/src/actions/folder_jobs.h"
#include "helper/src/home/home.h"
#include "helper/src/actions/python_package.h"
#include "helper/src/actions/relay.h"
#include "helper/src/actions/scripts.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

json::Value input(char const* key, char const* label, char const* type, bool required) {
    return json::Value{{"key", key}, {"label", label}, {"type", type}, {"required", required}};
}

ActionDecl builtin(char const* id, char const* name, char const* description, std::optional<bool> hidden,
                   bool interactive, std::vector<json::Value> inputs) {
    ActionDecl d = json::Value::object();
    d["id"] = id;
    d["name"] = name;
    d["description"] = description;
    d["builtin"] = true;
    // No value leaves the key out altogether, which differs from writing false: open and launch
    // carry no "hidden" key.
    if (hidden) d["hidden"] = *hidden;
    d["interactive"] = interactive;
    d["inputs"] = json::Value(inputs);
    return d;
}

ActionDecl code_open() {
    return builtin("code.open", "Open in a coding tool",
                   "Opens a task's repository in a coding tool on this computer, with its prompt.", true, true,
                   {input("url", "Link", "text", true)});
}
ActionDecl open_decl() {
    return builtin("open", "Open a file or folder", "Opens a file or folder on this computer in its default app.",
                   std::nullopt, true, {input("path", "Path", "path", true)});
}
ActionDecl launch_decl() {
    return builtin("launch", "Launch an app", "Starts an app on this computer with the task's context.", std::nullopt,
                   true, {input("app", "App", "app", true), input("path", "File", "path", false)});
}
ActionDecl folders_list_decl() {
    return builtin("folders.list", "List folders", "Answers the subfolders of a folder on this computer, names only.",
                   true, false, {input("path", "Folder", "path", false)});
}
ActionDecl relay_decl() {
    return builtin("relay.fetch", "Relay a call", "Makes one HTTP call from this computer and answers what came back.",
                   true, false, {input("url", "Address", "text", true)});
}
ActionDecl folders_pick_decl() {
    return builtin("folders.pick", "Choose a folder", "Opens this computer's own folder dialog and answers the folder picked.",
                   true, true, {input("path", "Start in", "path", false)});
}

paths::Shared shared_flag(bool shared) { return shared ? paths::Shared::Yes : paths::Shared::No; }

// Takes the lead "could not start {program}: " off an error, because the caller's sentence already
// says so: for the program /usr/bin/xdg-open, "could not start /usr/bin/xdg-open: not found"
// becomes "not found". A text that starts otherwise comes back whole.
std::string cause_of(std::string const& text, std::string const& program) {
    auto const prefix = fmt::format("could not start {}: ", program);
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

constexpr char kNoWindows[] = "A shared helper never opens windows";

// The path must lead to something that exists. The opener is waited for up to open_limit, 30
// seconds by default, and runs with the job's environment, no input and its standard output
// dropped.
JobResult open_job(json::Value const& job, json::Value const& inputs, ActionContext const& context) {
    auto place = paths::resolve_root_path(json::string_or_empty(inputs, "path"), context.roots, shared_flag(context.shared),
                                          paths::MustExist::Yes);
    if (!place) return fail(place.error().message);
    auto const place_text = path_text(*place);
    auto const env = action_env(job, context);
    platform::ProcessOptions options;
    auto const opener = resolve_program("xdg-open");
    options.argv = {opener, place->string()};
    options.env = env_entries(env);
    options.in = platform::Stdio::Null;
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Pipe;
    auto ran = platform::run(options, "", context.launch.open_limit);
    if (!ran) return fail(fmt::format("Could not open {}: {}", place_text, cause_of(ran.error().text, opener)));
    return json::Value{{"path", place_text}};
}

// The job names an app by id, so what starts is a program from the computer's own list, with that
// app's arguments first and the resolved path, if one was given, last.
JobResult launch_job(json::Value const& job, json::Value const& inputs, ActionContext const& context) {
    auto const id = json::string_or_empty(inputs, "app");
    App const* app = nullptr;
    for (auto const& a : context.apps)
        if (a.id == id) {
            app = &a;
            break;
        }
    if (!app) return fail(fmt::format("This computer has no app called {}", id));
    std::optional<fs::path> place;
    if (auto const path = json::string_or_empty(inputs, "path"); !path.empty()) {
        auto resolved = paths::resolve_root_path(path, context.roots, shared_flag(context.shared), paths::MustExist::Yes);
        if (!resolved) return fail(resolved.error().message);
        place = *resolved;
    }
    // The app's own variables go in after the computer's, so on the same name the app's value
    // holds.
    EnvMap further(app->env.begin(), app->env.end());
    auto env = action_env(job, context, &further);
    // Comes after action_env, so that the package folder also leads a PYTHONPATH set by the
    // computer or the app.
    python_path(env, context.setup.package_folder);

    std::vector<std::string> argv{app->path};
    argv.insert(argv.end(), app->args.begin(), app->args.end());
    if (place) argv.push_back(place->string());
    fs::path cwd;
    std::error_code ec;
    if (place && fs::is_directory(*place, ec)) cwd = *place;
    else if (place && place->has_parent_path()) cwd = place->parent_path();
    else if (auto profile = profile_folder()) cwd = *profile;

    auto child = platform::launch_detached(argv, env_entries(env), cwd);
    if (!child) return fail(fmt::format("Could not start {}: {}", app->name, child.error().text));
    auto const pid = child->pid();
    auto const& t = context.launch;
    // Watches the new process for a short while, by default 1.9 seconds in steps of 100 ms, to
    // tell an app that runs from one that fails at once.
    auto const until = Clock::now() + t.watch;
    for (;;) {
        if (auto status = child->try_wait()) {
            // A clean exit counts as started, as with a program that hands its work to another
            // process and ends. Another exit code or a signal fails the job.
            if (status->code == 0 && status->signal == 0) return json::Value{{"app", app->id}, {"pid", pid}};
            return fail(fmt::format("{} quit right away ({})", app->name, exit_status_text(status->code, status->signal)));
        }
        // Stands after the status check, so the child is asked at least once even with a watch of
        // zero.
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(t.poll);
    }
    // The app outlives the job, so its exit is collected elsewhere and it does not stay behind as
    // a zombie. The child is moved away here, which is why pid was read before the watch.
    platform::reap_in_background(std::move(*child));
    return json::Value{{"app", app->id}, {"pid", pid}};
}

// Takes the job by value because it rewrites it: path inputs become full paths and the roots are
// added before the Python process gets it.
JobResult python_job(json::Value job, std::string const& name, std::string const& run_token, ActionContext const& context) {
    if (!context.scan.files.contains(name)) return fail(unknown_action_text(name));
    ActionDecl const* decl = nullptr;
    for (auto const& d : context.scan.actions)
        if (d.is_object() && json::string_or_empty(d, "id") == name) {
            decl = &d;
            break;
        }
    // The service account never starts what a person's session would.
    if (context.shared && decl && decl->contains("interactive") && (*decl)["interactive"] == true) return fail(kNoWindows);

    auto env = action_env(job, context);
    python_path(env, context.setup.package_folder);
    // Set last, so that it replaces a value of the same name from the computer's additions. An
    // empty token leaves the map as it was.
    if (!run_token.empty()) env["PALVENOR_API_TOKEN"] = run_token;

    if (decl) {
        auto inputs_decl = decl->find("inputs");
        if (inputs_decl != decl->end() && inputs_decl->is_array()) {
            for (auto const& in : *inputs_decl) {
                auto const key = json::string_or_empty(in, "key");
                // Only inputs declared with the type "path" are rewritten; other text stays as it
                // came, even where it looks like a path.
                if (key.empty() || json::string_or_empty(in, "type") != "path") continue;
                if (!job.contains("inputs") || !job["inputs"].is_object()) continue;
                auto& value = job["inputs"];
                auto it = value.find(key);
                if (it == value.end() || !it->is_string() || text::trimmed(it->get<std::string>()).empty())
                    continue;
                // The path need not exist yet, so an action can be given the name of a file it
                // will create. One that does not resolve fails the whole job, with the input's key
                // in front to show which one it was.
                auto resolved = paths::resolve_root_path(it->get<std::string>(), context.roots, shared_flag(context.shared),
                                                         paths::MustExist::No);
                if (!resolved) return fail(fmt::format("{}: {}", key, resolved.error().message));
                *it = path_text(*resolved);
            }
        }
    }
    job["roots"] = paths::index_roots(context.roots);
    return run_python_action(context.setup, context.scan, job, env, context.reporter, context.stop, run_token, {},
                             context.record_group);
}

}  // namespace

// The order is part of the result. With no apps and no folder picker, a computer that is not
// shared lists code.open, open, folders.list, relay.fetch and then the Python actions; a shared
// one starts at folders.list and leaves out Python actions whose "interactive" is true. python_job
// makes the same test again when a job arrives, since a job can name an action that was not
// listed.
std::vector<ActionDecl> list_actions(std::size_t apps_count, bool shared, std::vector<ActionDecl> const& python) {
    std::vector<ActionDecl> a{folders_list_decl(), relay_decl()};
    if (!shared && folder_picker_registered()) a.push_back(folders_pick_decl());
    if (shared) {
        for (auto const& d : python)
            if (!(d.is_object() && d.contains("interactive") && d["interactive"] == true)) a.push_back(d);
        return a;
    }
    std::vector<ActionDecl> b{code_open(), open_decl()};
    if (apps_count >= 1) b.push_back(launch_decl());
    b.insert(b.end(), a.begin(), a.end());
    b.insert(b.end(), python.begin(), python.end());
    return b;
}

JobResult run_action(JobRecord const& record, ActionContext const& context) {
    // A job that is not an object becomes an empty one. Its action name is then empty, which no
    // built-in takes and python_job refuses.
    json::Value job = record.job.is_object() ? record.job : json::Value::object();
    if (auto it = job.find("folder"); it != job.end() && it->is_string()) {
        auto const text = text::trimmed(it->get<std::string>());
        // A folder written with a root prefix is replaced by the full path it stands for on this
        // computer, so the steps below see only that. It has to exist already.
        if (!text.empty() && paths::split_root_prefix(text)) {
            auto place = paths::resolve_root_path(text, context.roots, shared_flag(context.shared), paths::MustExist::Yes);
            if (!place)
                return fail(fmt::format("The folder {} does not open on this computer: {}", text, place.error().message));
            *it = path_text(*place);
        } else if (context.shared && !text.empty()) {
            // A shared helper works only inside its storage roots: a full path or "~" elsewhere is refused.
            auto const expanded = path_text(expand_home(text));
            auto place = paths::resolve_root_path(expanded, context.roots, paths::Shared::Yes, paths::MustExist::Yes);
            if (!place)
                return fail(fmt::format("The folder {} does not open on this computer: {}", text, place.error().message));
        }
    }
    json::Value inputs = json::Value::object();
    // A missing or null "inputs" becomes an empty object, so that the built-ins can look up their
    // keys and find nothing.
    if (auto it = job.find("inputs"); it != job.end() && !it->is_null()) inputs = *it;
    std::string const name = json::string_or_empty(job, "action");

    if (name == "open" || name == "launch") {
        if (context.shared) return fail(kNoWindows);
        return name == "open" ? open_job(job, inputs, context) : launch_job(job, inputs, context);
    }
    if (name == "relay.fetch") {
        // The relay gets the job's own value, which may be null, and not the empty object put in
        // its place above.
        auto it = job.find("inputs");
        return relay_call(it == job.end() ? json::Value() : *it);
    }
    if (name == "folders.list") {
        return folders_list(json::string_or_empty(inputs, "path"), context.roots, context.shared);
    }
    if (name == "folders.pick") return folders_pick(inputs, context.roots, context.shared);
    // The job is moved from here on; name is a string of its own and stays valid.
    return python_job(std::move(job), name, record.run_token(), context);
}

// Both steps write to disk, the actions folder first. TRY returns the first error at once, so a
// failed package install leaves the folder created but gives no setup.
std::expected<ActionsSetup, Error> actions_dir(fs::path const& home, fs::path const& workspace_folder, Config const& config,
                                               Computer const& computer) {
    auto const folder = TRY(make_actions_folder(WorkspaceDir{home, workspace_folder}, config));
    auto package = TRY(install_python_package(home));
    return ActionsSetup{folder, package, computer.python, computer.interpreters};
}

}  // namespace palvenor::helper
