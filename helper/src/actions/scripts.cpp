#include "helper/src/actions/scripts.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/src/actions/action_env.h"
#include "helper/src/actions/action_output.h"
#include "helper/src/home/log.h"
#include "platform/http.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTailLines = 6;

// One running action process: its id, its process, and whether the helper's stop has killed it.
struct RunningAction {
    pid_t pid = 0;
    platform::Child* child = nullptr;
    bool stop_killed = false;
};

// The running action processes of this helper. An entry is removed before its process is reaped, so
// while it is listed its id (and group id) is still ours and a kill cannot reach another process.
// Once closed (the helper stops), no process is listed any more.
struct RunningActions {
    std::mutex mutex;
    std::vector<RunningAction> entries;
    bool closed = false;
};

RunningActions& running() {
    static RunningActions list;
    return list;
}

// Lists a started action; false once the helper stops, when no action may run.
bool add_running(platform::Child& child) {
    std::lock_guard lock(running().mutex);
    if (running().closed) return false;
    running().entries.push_back(RunningAction{.pid = child.pid(), .child = &child});
    return true;
}

// Kills the group of `pid` when it is still listed.
void kill_listed(pid_t pid) {
    std::lock_guard lock(running().mutex);
    for (auto& entry : running().entries)
        if (entry.pid == pid) entry.child->kill_group(9);
}

// The helper's stop: every listed group killed, and each marked as ended by it.
void kill_every_listed() {
    std::lock_guard lock(running().mutex);
    for (auto& entry : running().entries) {
        entry.stop_killed = true;
        entry.child->kill_group(9);
    }
}

// Takes `pid` off the list; whether the helper's stop killed it while it was listed.
bool take_off_list(pid_t pid) {
    std::lock_guard lock(running().mutex);
    bool stop_killed = false;
    std::erase_if(running().entries, [&](RunningAction const& e) {
        if (e.pid != pid) return false;
        stop_killed = e.stop_killed;
        return true;
    });
    return stop_killed;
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

// Logs an output line with two blanks before it, as much of it as the log shows: its start (masked
// when `token` is given), with the bytes after it, and those a reader left out, counted.
void log_output_line(std::string_view line, std::uint64_t left_out, std::string const& token = {}) {
    auto const start = line.substr(0, kCutLineStart);
    log_text("  " + mask(std::string(start), token), line.size() - start.size() + left_out);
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

// An action's file and interpreter command, and where it runs.
struct ActionPlan {
    std::string action;
    std::filesystem::path file;
    std::vector<std::string> command;
    std::filesystem::path working;
    std::string folder_text;   // the job's folder as the action sees it; "" when it named none
};

// 1-3. The job's action in the scan, its interpreter, and the working folder: the job's "folder" when
// it names one, else the actions folder.
std::expected<ActionPlan, Error> plan_action(ActionsSetup const& setup, ActionScan const& scan, json::Value const& job) {
    ActionPlan plan;
    plan.action = job.is_object() ? string_member(job, "action") : "";
    auto file = scan.files.find(plan.action);
    if (file == scan.files.end()) return fail(unknown_action_text(plan.action));
    plan.command = TRY(find_interpreter(setup, file->second.interpreter));
    plan.file = file->second.file;

    plan.working = setup.actions_folder;
    if (auto it = job.find("folder"); it != job.end() && it->is_string()) {
        auto const trimmed = text::trimmed(it->get<std::string>());
        if (!trimmed.empty()) {
            auto const place = expand_home(trimmed);
            std::error_code ec;
            if (!std::filesystem::is_directory(place, ec))
                return fail(fmt::format("The folder {} is not on this computer", trimmed));
            plan.working = place;
            plan.folder_text = text::decode_utf8_lossy(place.string());
        }
    }
    return plan;
}

// 4. `python -m palvenor run <file> <action>` in the working folder, every standard stream a pipe.
std::expected<platform::Child, Error> start_action(ActionsSetup const& setup, ActionPlan const& plan, EnvMap const& env) {
    auto const& program = plan.command[0];
    platform::ProcessOptions options;
    options.argv = plan.command;
    for (char const* a : {"-m", "palvenor", "run"}) options.argv.emplace_back(a);
    options.argv.push_back((setup.actions_folder / plan.file).string());
    options.argv.push_back(plan.action);
    options.cwd = plan.working;
    options.env = spawn_env(env);
    options.in = platform::Stdio::Pipe;
    options.ends_with_us = true;
    auto started = platform::spawn(options);
    if (!started)
        return fail(fmt::format("Could not start {}: {}", program, start_error_cause(started.error().text, program)));
    return std::move(*started);
}

// 6. The job as the action reads it on standard input.
std::string action_job_text(json::Value const& job, ActionPlan const& plan) {
    auto member_or_null = [&](char const* key) {
        auto it = job.find(key);
        return it == job.end() ? json::Value() : *it;
    };
    json::Value action_job = json::Value::object();
    action_job["id"] = member_or_null("id");
    action_job["action"] = plan.action;
    action_job["inputs"] = member_or_null("inputs");
    action_job["context"] = member_or_null("context");
    action_job["roots"] = member_or_null("roots");
    action_job["folder"] = plan.folder_text;
    return action_job.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// 7, 8. The threads around a running action: the standard-error reader (every line to the log with the
// job's token masked, the last few kept), the standard-output reader (lines to `lines`) and the writer
// of the job on standard input, which starts only once both readers run, so a chatty action cannot
// block on a full pipe. `finish` ends and joins all three.
class ActionPipes {
public:
    ActionPipes(platform::Child& child, std::string const& token, std::string input, std::size_t line_limit)
        : m_input(std::move(input)) {
        int const err_fd = child.release_stderr();
        m_err_reader = spawn_with_log_tag([this, err_fd, &token, line_limit] { read_errors(err_fd, token, line_limit); });
        auto channel = make_channel<OutputLine>();
        m_lines.emplace(std::move(channel.second));
        m_out_reader = std::thread([fd = child.release_stdout(), sender = std::move(channel.first), line_limit]() mutable {
            read_action_output(fd, std::move(sender), line_limit);
        });
        int const in_fd = child.release_stdin();
        m_writer = std::thread([this, in_fd] {
            platform::write_all_to_pipe(in_fd, m_input, [&] { return !m_quit.load(); });
            platform::close_pipe(in_fd);
        });
    }
    ActionPipes(ActionPipes const&) = delete;
    ActionPipes& operator=(ActionPipes const&) = delete;

    Receiver<OutputLine>& lines() { return *m_lines; }
    bool errors_done() const { return m_err_done.load(); }
    // The last standard-error line, once `finish` ran.
    std::optional<std::string> last_error_line() {
        std::lock_guard lock(m_tail_mutex);
        if (m_tail.empty()) return std::nullopt;
        return m_tail.back();
    }

    // Dropping `lines` ends the standard-output reader.
    void finish() {
        m_quit = true;
        m_writer.join();
        m_lines->reset();
        m_out_reader.join();
        m_err_reader.join();
    }

private:
    void read_errors(int err_fd, std::string const& token, std::size_t line_limit) {
        LineSplitter splitter(line_limit);
        std::string chunk;
        LineSplitter::Each const keep = [&](OutputLine&& line) {
            line.text = mask(std::move(line.text), token);
            log_output_line(line.text, line.left_out);
            auto shown = shown_line(line);
            std::lock_guard lock(m_tail_mutex);
            m_tail.push_back(std::move(shown));
            if (m_tail.size() > kTailLines) m_tail.pop_front();
            return true;
        };
        for (;;) {
            chunk.clear();
            auto state = platform::read_some(err_fd, std::chrono::milliseconds(100), chunk);
            splitter.take(chunk, keep);
            if (state == platform::ReadState::End || m_quit) break;
        }
        if (auto last = splitter.rest()) keep(std::move(*last));
        platform::close_pipe(err_fd);
        m_err_done = true;
    }

    std::string const m_input;
    std::atomic<bool> m_quit{false};
    std::mutex m_tail_mutex;
    std::deque<std::string> m_tail;
    std::atomic<bool> m_err_done{false};
    std::optional<Receiver<OutputLine>> m_lines;
    std::thread m_err_reader;
    std::thread m_out_reader;
    std::thread m_writer;
};

// What the action's output lines answered, and the reporter's last answer.
struct ActionAnswers {
    std::optional<std::string> error_line;
    std::optional<json::Value> result_line;
    bool answer_too_long = false;   // a "result" or "error" line longer than the line limit came
    bool go_on = true;
};

// Whether the action is to be stopped: the stop flag, or a reporter that answered false.
bool action_stopped(std::shared_ptr<std::atomic<bool>> const& stop, ActionAnswers const& answers) {
    return (stop && stop->load()) || !answers.go_on;
}

// A progress report waiting for its turn: at most one per report period.
struct PendingReport {
    std::optional<std::pair<std::optional<double>, std::string>> pending;
    std::optional<Clock::time_point> last_report;
};

// 9.3. One output line: JSON of a known type, or text for the log. Of a line longer than the limit
// only the start is at hand: an answer that long is none the helper can take, anything else is
// logged as far as the log shows it.
void take_action_line(OutputLine const& line, ActionAnswers& answers, PendingReport& report, std::string const& token) {
    if (line.cut()) {
        auto const type = json::leading_string_member(line.text, "type");
        if (type == "result" || type == "error") answers.answer_too_long = true;
        else log_output_line(line.text, line.left_out, token);
        return;
    }
    auto parsed = json::parse_or_discarded(line.text);
    if (parsed.is_discarded()) {
        log_output_line(line.text, 0, token);
        return;
    }
    if (!parsed.is_object()) return;
    auto const type = string_member(parsed, "type");
    if (type == "log") {
        log_output_line(json::text_or_empty(parsed, "message"), 0, token);
    } else if (type == "error") {
        answers.error_line = string_member(parsed, "message");
    } else if (type == "result") {
        auto it = parsed.find("outputs");
        answers.result_line = it == parsed.end() ? json::Value() : std::move(*it);
    } else if (type == "progress") {
        std::optional<double> fraction;
        if (auto it = parsed.find("progress"); it != parsed.end() && it->is_number()) fraction = it->get<double>();
        report.pending = std::make_pair(fraction, string_member(parsed, "message"));
    }
}

enum class LinesEnd { Stop, Ended };

// 9. The output lines until the output ends (Ended) or the action is to be stopped (Stop).
LinesEnd read_action_lines(platform::Child& child, ActionPipes& pipes, ActionAnswers& answers,
                           ProgressReporter const& reporter, std::shared_ptr<std::atomic<bool>> const& stop,
                           std::string const& token, ScriptTimings const& t) {
    PendingReport report;
    std::optional<Clock::time_point> ended_at;
    for (;;) {
        if (action_stopped(stop, answers)) return LinesEnd::Stop;
        auto got = pipes.lines().recv_for(t.turn);
        if (got.status == Receiver<OutputLine>::Status::Closed) return LinesEnd::Ended;
        if (auto const& line = got.value) take_action_line(*line, answers, report, token);
        if (report.pending && (!report.last_report || Clock::now() - *report.last_report >= t.report_period)) {
            answers.go_on = reporter ? reporter(report.pending->first, report.pending->second) : true;
            report.last_report = Clock::now();
            report.pending.reset();
        }
        // A process that ended while something it started still holds its output open: read on for a
        // short while, then stop waiting for the rest.
        if (!ended_at && child.peek_exit()) ended_at = Clock::now();
        if (ended_at && Clock::now() - *ended_at >= t.output_grace) return LinesEnd::Ended;
    }
}

// 11. Stopping: the action's group killed, and again after a pause when it is still there.
std::expected<json::Value, Error> stop_action(platform::Child& child, ActionPipes& pipes, ScriptTimings const& t) {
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
    pipes.finish();
    return fail("Stopped: the job ended in the workspace");
}

// 10. The output ended: the process waited for (still honouring a stop), its status taken, and the
// answer made of its error line, its result or its exit.
std::expected<json::Value, Error> end_action(platform::Child& child, ActionPipes& pipes, ActionAnswers& answers,
                                             std::shared_ptr<std::atomic<bool>> const& stop, ScriptTimings const& t) {
    while (!child.peek_exit()) {
        if (action_stopped(stop, answers)) return stop_action(child, pipes, t);
        std::this_thread::sleep_for(t.stop_poll);
    }
    // It ended: take its status and leave alone whatever it started (a viewer, a render in the
    // background). Its group is killed only to stop it.
    bool const stop_killed = take_off_list(child.pid());
    auto const reaped = child.reap();
    if (!reaped) {
        pipes.finish();
        return fail(fmt::format("Lost the action: {}", reaped.error().text));
    }
    auto const status = *reaped;
    auto const err_deadline = Clock::now() + t.output_grace;
    while (!pipes.errors_done() && Clock::now() < err_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pipes.finish();

    if (answers.error_line) return fail(*answers.error_line);
    if (answers.answer_too_long)
        return fail(fmt::format("The action's answer is longer than {}, the longest line the helper reads",
                                platform::byte_size_text(t.line_limit)));
    if (answers.result_line && status.code == 0 && status.signal == 0) return std::move(*answers.result_line);
    // Killed by the helper's stop before it answered (the kill of an action that had just ended on
    // its own leaves its own status).
    if (stop_killed && status.signal == SIGKILL)
        return fail(ActionFailure::helper_stopped, "The helper stopped before the action ended");
    auto const status_text = exit_status_text(status.code, status.signal);
    if (auto const last = pipes.last_error_line())
        return fail(fmt::format("The action ended without an answer ({}): {}", status_text, *last));
    return fail(fmt::format("The action ended without an answer ({})", status_text));
}

}  // namespace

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

ActionScan read_manifest(ActionsSetup const& setup, EnvMap const& env, ScriptTimings const& t) {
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
    options.ends_with_us = true;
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
                                                    std::string const& token, ScriptTimings const& t,
                                                    GroupRecorder const& record_group) {
    auto const plan = TRY(plan_action(setup, scan, job));
    auto child = TRY(start_action(setup, plan, env));
    if (!add_running(child)) {
        child.kill_and_reap();
        return fail("The helper stopped before the action could run");
    }
    if (record_group)
        if (auto leader = platform::process_mark(child.pid())) record_group(*leader);
    ActionPipes pipes(child, token, action_job_text(job, plan), t.line_limit);
    ActionAnswers answers;
    if (read_action_lines(child, pipes, answers, reporter, stop, token, t) == LinesEnd::Stop)
        return stop_action(child, pipes, t);
    return end_action(child, pipes, answers, stop, t);
}

std::string unknown_action_text(std::string_view action) {
    if (action.empty()) return "The job names no action to run";
    return fmt::format("This helper does not know the action {}", action);
}

std::vector<pid_t> running_action_pids() {
    std::lock_guard lock(running().mutex);
    std::vector<pid_t> ids;
    for (auto const& entry : running().entries) ids.push_back(entry.pid);
    return ids;
}

void forget_action_pid(pid_t pid) {
    take_off_list(pid);
}

void close_action_starts() {
    std::lock_guard lock(running().mutex);
    running().closed = true;
}

void kill_running_actions(std::chrono::milliseconds second_kill) {
    if (running_action_pids().empty()) return;
    kill_every_listed();
    std::this_thread::sleep_for(second_kill);
    // Whatever is listed now: also an action that started meanwhile, from a job taken just before the stop.
    kill_every_listed();
}

}  // namespace palvenor::helper
