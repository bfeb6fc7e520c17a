#include "helper/src/actions/scripts.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/src/actions/action_env.h"
#include "helper/src/actions/action_output.h"
#include "helper/src/home/log.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTailLines = 6;

// The running action processes of this helper. An entry is removed before its process is reaped, so
// while it is listed its id (and group id) is still ours and a kill cannot reach another process.
struct RunningActions {
    std::mutex mutex;
    std::vector<std::pair<pid_t, platform::Child*>> entries;
};

RunningActions& running() {
    static RunningActions list;
    return list;
}

void add_running(platform::Child& child) {
    std::lock_guard lock(running().mutex);
    running().entries.emplace_back(child.pid(), &child);
}

// Kills the group of `pid` when it is still listed.
void kill_listed(pid_t pid) {
    std::lock_guard lock(running().mutex);
    for (auto& [id, child] : running().entries)
        if (id == pid) child->kill_group(9);
}

void kill_every_listed() {
    std::lock_guard lock(running().mutex);
    for (auto& [id, child] : running().entries) child->kill_group(9);
}

std::string start_error_cause(std::string const& text, std::string const& program) {
    auto const prefix = fmt::format("could not start {}: ", program);
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::vector<std::string> spawn_env(EnvMap const& env) {
    EnvMap with = env;
    with["PYTHONDONTWRITEBYTECODE"] = "1";
    return env_entries(with);
}

std::string mask(std::string line, std::string const& token) {
    if (token.empty()) return line;
    for (size_t at = line.find(token); at != std::string::npos; at = line.find(token, at + 3))
        line.replace(at, token.size(), "***");
    return line;
}

// Cuts complete lines ("\n" or "\r\n" ends) off the front of `buffer`.
template <class F>
void take_lines(std::string& buffer, F&& each) {
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t end = nl;
        if (end > start && buffer[end - 1] == '\r') --end;
        each(buffer.substr(start, end - start));
    }
    buffer.erase(0, start);
}

std::string last_nonblank_line(std::string const& text) {
    std::string last;
    std::string buffer = text + "\n";
    take_lines(buffer, [&](std::string line) {
        auto t = text::trimmed(line);
        if (!t.empty()) last = t;
    });
    return last;
}

std::string string_member(json::Value const& v, char const* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ScriptTimings& script_timings() {
    static ScriptTimings timings;
    return timings;
}

std::string exit_status_text(int code, int signal) {
    if (signal != 0) return fmt::format("signal: {}", signal);
    auto const u = static_cast<std::uint32_t>(code);
    if (u & 0x80000000u) return fmt::format("exit code: 0x{:08x}", u);
    return fmt::format("exit code: {}", code);
}

ActionsSnapshot snapshot_actions_folder(ActionsSetup const& setup) {
    ActionsSnapshot snapshot;
    std::error_code ec;
    std::filesystem::directory_iterator it(setup.actions_folder, ec), end;
    if (ec) return snapshot;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto name = text::decode_utf8_lossy(it->path().filename().string());
        if (name.size() < 3 || !name.ends_with(".py")) continue;
        std::error_code e2;
        std::uintmax_t size = it->is_directory(e2) ? 0 : it->file_size(e2);
        if (e2) size = 0;
        auto time = it->last_write_time(e2);
        std::int64_t stamp = e2 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
        snapshot.push_back(ScriptFile{std::move(name), size, stamp});
    }
    std::sort(snapshot.begin(), snapshot.end(), [](ScriptFile const& a, ScriptFile const& b) {
        return std::tie(a.name, a.size, a.modified) < std::tie(b.name, b.size, b.modified);
    });
    return snapshot;
}

std::string resolve_program(std::string const& text) {
    if (text.empty() || text.find('/') != std::string::npos) return text;
    if (auto found = platform::find_program(text)) return text::decode_utf8_lossy(found->string());
    return text;
}

std::expected<std::vector<std::string>, Error> find_interpreter(ActionsSetup const& setup, std::string const& name) {
    std::vector<std::string> command;
    if (!name.empty()) {
        if (auto it = setup.interpreters.find(name); it != setup.interpreters.end()) command = it->second;
    } else if (!setup.python.empty()) {
        command = setup.python;
    } else {
        // The machine's own Python 3.
        command = {"python3"};
    }
    if (command.empty() || text::trimmed(command[0]).empty())
        return fail(fmt::format("This helper has no interpreter called {}: add it under \"interpreters\" in its config.json",
                                name));
    command[0] = resolve_program(command[0]);
    return command;
}

ActionScan read_manifest(ActionsSetup const& setup, EnvMap const& env) {
    auto failed = [](std::string text) {
        ActionScan scan;
        scan.errors.push_back(json::Value{{"file", ""}, {"error", std::move(text)}});
        return scan;
    };
    auto const snapshot = snapshot_actions_folder(setup);
    bool loadable = std::any_of(snapshot.begin(), snapshot.end(),
                                [](ScriptFile const& f) { return f.name[0] != '_' && f.name[0] != '.'; });
    if (!loadable) return ActionScan{};

    auto command = find_interpreter(setup, "");
    if (!command) return failed(command.error().text);
    auto const program = (*command)[0];
    platform::ProcessOptions options;
    options.argv = *command;
    for (char const* a : {"-m", "palvenor", "manifest"}) options.argv.emplace_back(a);
    options.argv.push_back(setup.actions_folder.string());
    options.cwd = setup.actions_folder;
    options.env = spawn_env(env);
    options.in = platform::Stdio::Null;
    auto const& t = script_timings();
    auto result = platform::run(options, "", t.manifest_limit);
    if (!result) return failed(fmt::format("Could not start {}: {}", program, start_error_cause(result.error().text, program)));
    if (result->timed_out)
        return failed(fmt::format("Reading the actions took longer than {}s",
                                  std::chrono::duration_cast<std::chrono::seconds>(t.manifest_limit).count()));
    if (result->status.code == 0 && result->status.signal == 0) {
        auto parsed = json::parse_or_discarded(text::trimmed(result->out));
        if (!parsed.is_discarded()) return read_action_scan(parsed);
    }
    auto const line = last_nonblank_line(text::decode_utf8_lossy(result->err));
    if (!line.empty()) return failed(fmt::format("{} could not read the actions: {}", program, line));
    return failed(fmt::format("{} could not read the actions ({})", program,
                              exit_status_text(result->status.code, result->status.signal)));
}

std::expected<json::Value, Error> run_python_action(ActionsSetup const& setup, ActionScan const& scan,
                                                    json::Value const& job, EnvMap const& env,
                                                    ProgressReporter const& reporter,
                                                    std::shared_ptr<std::atomic<bool>> const& stop,
                                                    std::string const& token) {
    auto const& t = script_timings();
    std::string const action = job.is_object() ? string_member(job, "action") : "";
    auto file = scan.files.find(action);
    if (file == scan.files.end()) return fail(unknown_action_text(action));
    auto command = TRY(find_interpreter(setup, file->second.interpreter));

    std::filesystem::path working = setup.actions_folder;
    std::string folder_text;
    if (auto it = job.find("folder"); it != job.end() && it->is_string()) {
        auto const trimmed = text::trimmed(it->get<std::string>());
        if (!trimmed.empty()) {
            auto const place = expand_home(trimmed);
            std::error_code ec;
            if (!std::filesystem::is_directory(place, ec))
                return fail(fmt::format("The folder {} is not on this computer", trimmed));
            working = place;
            folder_text = text::decode_utf8_lossy(place.string());
        }
    }

    auto const program = command[0];
    platform::ProcessOptions options;
    options.argv = command;
    for (char const* a : {"-m", "palvenor", "run"}) options.argv.emplace_back(a);
    options.argv.push_back((setup.actions_folder / file->second.file).string());
    options.argv.push_back(action);
    options.cwd = working;
    options.env = spawn_env(env);
    options.in = platform::Stdio::Pipe;
    auto started = platform::spawn(options);
    if (!started)
        return fail(fmt::format("Could not start {}: {}", program, start_error_cause(started.error().text, program)));
    platform::Child child = std::move(*started);
    add_running(child);

    auto member_or_null = [&](char const* key) {
        auto it = job.find(key);
        return it == job.end() ? json::Value() : *it;
    };
    json::Value action_job = json::Value::object();
    action_job["id"] = member_or_null("id");
    action_job["action"] = action;
    action_job["inputs"] = member_or_null("inputs");
    action_job["context"] = member_or_null("context");
    action_job["roots"] = member_or_null("roots");
    action_job["folder"] = folder_text;
    std::string const input = action_job.dump(-1, ' ', false, json::Value::error_handler_t::replace);

    std::atomic<bool> quit{false};
    // Standard error: every line to the log (the job's token masked), the last few kept.
    std::mutex tail_mutex;
    std::deque<std::string> tail;
    int const err_fd = child.release_stderr();
    std::atomic<bool> err_done{false};
    std::thread err_reader = spawn_with_log_tag([&] {
        std::string buffer;
        auto keep = [&](std::string line) {
            line = mask(text::decode_utf8_lossy(line), token);
            log_text("  " + line);
            std::lock_guard lock(tail_mutex);
            tail.push_back(std::move(line));
            if (tail.size() > kTailLines) tail.pop_front();
        };
        for (;;) {
            auto state = platform::read_some(err_fd, std::chrono::milliseconds(100), buffer);
            take_lines(buffer, keep);
            if (state == platform::ReadState::End || quit) break;
        }
        if (!buffer.empty()) keep(buffer);
        platform::close_pipe(err_fd);
        err_done = true;
    });
    // Standard output: lines to the runner; dropping `lines` ends the reader.
    auto channel = make_channel<std::string>();
    auto& lines = channel.second;
    std::thread out_reader([fd = child.release_stdout(), sender = std::move(channel.first)]() mutable {
        read_action_output(fd, std::move(sender));
    });
    // The job goes in only once both readers run, so a chatty action cannot block on a full pipe.
    int const in_fd = child.release_stdin();
    std::thread writer([&] {
        platform::write_all_to_pipe(in_fd, input, [&] { return !quit.load(); });
        platform::close_pipe(in_fd);
    });

    auto finish_threads = [&] {
        quit = true;
        writer.join();
        lines.reset();
        out_reader.join();
        err_reader.join();
    };

    std::optional<std::string> error_line;
    std::optional<json::Value> result_line;
    std::optional<std::pair<std::optional<double>, std::string>> pending;
    std::optional<Clock::time_point> last_report;
    bool go_on = true;
    std::optional<Clock::time_point> ended_at;
    auto stopped = [&] { return (stop && stop->load()) || !go_on; };

    auto stop_action = [&]() -> std::expected<json::Value, Error> {
        kill_listed(child.pid());
        child.kill_group(9);
        auto const first = Clock::now();
        bool second = false;
        while (!child.peek_exit()) {
            if (!second && Clock::now() - first >= t.second_kill) {
                child.kill_group(9);
                second = true;
            }
            if (second && Clock::now() - first >= t.second_kill + t.kill_wait) break;
            std::this_thread::sleep_for(t.stop_poll);
        }
        forget_action_pid(child.pid());
        child.kill_and_reap();
        finish_threads();
        return fail("Stopped: the job ended in the workspace");
    };

    for (;;) {
        if (stopped()) return stop_action();
        auto got = lines.recv_for(t.turn);
        if (got.status == Receiver<std::string>::Status::Closed) break;
        if (auto const& line = got.value) {
            auto parsed = json::parse_or_discarded(*line);
            if (parsed.is_discarded()) {
                log_text("  " + mask(*line, token));
            } else if (parsed.is_object()) {
                auto const type = string_member(parsed, "type");
                if (type == "log") {
                    log_text("  " + mask(string_member(parsed, "message"), token));
                } else if (type == "error") {
                    error_line = string_member(parsed, "message");
                } else if (type == "result") {
                    auto it = parsed.find("outputs");
                    result_line = it == parsed.end() ? json::Value() : *it;
                } else if (type == "progress") {
                    std::optional<double> fraction;
                    if (auto it = parsed.find("progress"); it != parsed.end() && it->is_number())
                        fraction = it->get<double>();
                    pending = std::make_pair(fraction, string_member(parsed, "message"));
                }
            }
        }
        if (pending && (!last_report || Clock::now() - *last_report >= t.report_period)) {
            go_on = reporter ? reporter(pending->first, pending->second) : true;
            last_report = Clock::now();
            pending.reset();
        }
        // A process that ended while something it started still holds its output open: read on for a
        // short while, then stop waiting for the rest.
        if (!ended_at && child.peek_exit()) ended_at = Clock::now();
        if (ended_at && Clock::now() - *ended_at >= t.output_grace) break;
    }

    // The output ended: wait for the process itself, still honouring a stop.
    while (!child.peek_exit()) {
        if (stopped()) return stop_action();
        std::this_thread::sleep_for(t.stop_poll);
    }
    // It ended on its own: take its status and leave alone whatever it started (a viewer, a render
    // in the background). Its group is killed only to stop it.
    forget_action_pid(child.pid());
    auto const reaped = child.reap();
    if (!reaped) {
        finish_threads();
        return fail(fmt::format("Lost the action: {}", reaped.error().text));
    }
    auto const status = *reaped;
    auto const err_deadline = Clock::now() + t.output_grace;
    while (!err_done && Clock::now() < err_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finish_threads();

    if (error_line) return fail(*error_line);
    if (result_line && status.code == 0 && status.signal == 0) return *result_line;
    auto const status_text = exit_status_text(status.code, status.signal);
    std::lock_guard lock(tail_mutex);
    if (!tail.empty()) return fail(fmt::format("The action ended without an answer ({}): {}", status_text, tail.back()));
    return fail(fmt::format("The action ended without an answer ({})", status_text));
}

std::string unknown_action_text(std::string_view action) {
    if (action.empty()) return "The job names no action to run";
    return fmt::format("This helper does not know the action {}", action);
}

std::vector<pid_t> running_action_pids() {
    std::lock_guard lock(running().mutex);
    std::vector<pid_t> ids;
    for (auto const& [id, child] : running().entries) ids.push_back(id);
    return ids;
}

void forget_action_pid(pid_t pid) {
    std::lock_guard lock(running().mutex);
    std::erase_if(running().entries, [&](auto const& e) { return e.first == pid; });
}

void kill_running_actions() {
    if (running_action_pids().empty()) return;
    kill_every_listed();
    std::this_thread::sleep_for(script_timings().second_kill);
    // Whatever is listed now: also an action that started meanwhile, from a job taken just before the stop.
    kill_every_listed();
}

}  // namespace palvenor::helper
