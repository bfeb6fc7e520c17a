#include "helper/src/link/job.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "helper/src/agents/agents.h"
#include "helper/src/actions/scripts.h"
#include "helper/src/agents/code_open.h"
#include "helper/src/home/config.h"
#include "helper/src/home/held.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "helper/src/home/registries.h"
#include "helper/src/link/owned_thread.h"
#include "workspace-paths/roots.h"
#include "platform/system.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

constexpr std::string_view kUnreachablePrefix = "could not reach the workspace: ";
constexpr std::string_view kStoppedBeforeStart = "The helper stopped before the job could run";
constexpr std::string_view kStoppedWhileRunning = "The helper stopped before the job ended";

// The claims under way and the held jobs of this process, and whether its jobs stop. Never destroyed:
// threads that are let go at the process's end may still use it.
struct ProcessJobs {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    unsigned claims = 0;
    std::vector<std::shared_ptr<HeldJob>> held;
};

ProcessJobs& process_jobs() {
    static auto* jobs = new ProcessJobs;
    return *jobs;
}

bool finish_stopping(JobWork const& work) { return jobs_stopping() || (work.stop && work.stop->load()); }

// Waits `wait`, or less when the process's jobs or the runner stop.
void wait_unless_stopping(JobWork const& work, std::chrono::milliseconds wait) {
    auto& jobs = process_jobs();
    std::unique_lock lock(jobs.mutex);
    jobs.changed.wait_for(lock, wait, [&] { return jobs.stopping || (work.stop && work.stop->load()); });
}

// How a finish ended: sent; turned away by an answer (the job is not held any more); kept for the
// next runner or run (the workspace could not be reached by the stop, and a held file keeps the
// result); or taken by the stop's own finish.
struct FinishOutcome {
    enum class End { Sent, Refused, Kept, Taken } end = End::Sent;
    std::optional<ApiError> error;
};

HeldResult held_result(JobResult const& result) {
    if (result) return HeldResult{.done = true, .outputs = *result};
    return HeldResult{.done = false, .error = result.error().text};
}

JobResult job_result(HeldResult const& held) {
    if (held.done) return held.outputs;
    return fail(held.error);
}

HeldFile* held_file(JobWork const& work) { return work.held ? work.held->file.get() : nullptr; }

// The answer a finish of a job an earlier run left met, as the lines about such jobs say it: a 401
// with its status too.
std::string left_error_text(ApiError const& error) {
    if (error.kind == ApiError::Kind::Removed) return fmt::format("the workspace answered 401: {}", error.text);
    return api_error_text(error);
}

// What a finish sends: the job's own result, or the failed end of a job that an earlier run left
// without one.
enum class Finishing { Result, LeftUnfinished };

// 7. The finish. While the workspace cannot be reached (or a gateway fails in passing) the result
// waits: said once, the job's slot freed for other jobs, and tried again after a growing wait for as
// long as the runner runs. An answer ends it (a 401, 404 or 409 too: the job is gone); a stop gets one
// more try at once, after which a held file keeps the result.
FinishOutcome report_finish(JobWork const& work, std::string const& id, JobResult const& result,
                            std::function<void()> const& free_slot, Finishing finishing = Finishing::Result) {
    if (work.held && work.held->finish_taken.exchange(true)) return {FinishOutcome::End::Taken};   // the stop finished it
    auto* file = held_file(work);
    bool waiting = false;
    for (auto wait = work.timings.finish_retry;; wait = std::min(wait + work.timings.finish_retry, work.timings.finish_retry_max)) {
        bool const last = finish_stopping(work);
        auto sent = work.client->finish_job(id, result);
        if (sent) {
            if (file) file->drop(id);
            return {FinishOutcome::End::Sent};
        }
        auto const& error = sent.error();
        // A gateway's passing failure (502, 503, 504) is retried like an unreachable workspace.
        bool const gateway = error.kind == ApiError::Kind::Answered &&
                             (error.status == 502 || error.status == 503 || error.status == 504);
        if (error.kind != ApiError::Kind::Unreachable && !gateway) {
            if (file) file->drop(id);
            return {FinishOutcome::End::Refused, error};
        }
        if (last) return {file ? FinishOutcome::End::Kept : FinishOutcome::End::Refused, error};
        if (!waiting) {
            std::string why = error.kind == ApiError::Kind::Unreachable ? error.text : api_error_text(error);
            if (std::string_view(why).starts_with(kUnreachablePrefix)) why.erase(0, kUnreachablePrefix.size());
            if (finishing == Finishing::LeftUnfinished)
                log_text(fmt::format("Could not finish job {} as failed yet ({}); an earlier run left it unfinished, and it "
                                     "waits until the workspace answers.",
                                     id, why));
            else
                log_text(fmt::format("Could not report job {} yet ({}); its result waits to be reported until the workspace "
                                     "answers.",
                                     id, why));
            waiting = true;
            if (free_slot) free_slot();
        }
        wait_unless_stopping(work, wait);
    }
}

// The line of a finish that did not get through, with the answer as `api_error_text` says it (a 401:
// its text alone). A result kept at the process's stop is said in the stop's one line.
void say_not_reported(std::string const& id, FinishOutcome const& outcome) {
    if (outcome.end == FinishOutcome::End::Refused)
        log_text(fmt::format("Could not report job {}: {}", id, api_error_text(*outcome.error)));
    else if (outcome.end == FinishOutcome::End::Kept && !jobs_stopping())
        log_text(
            fmt::format("Could not report job {}: {}. Its result waits for the next run of this workspace.",
                        id, api_error_text(*outcome.error)));
}

// The line of a job that an earlier run left, reported here: its result when one was left, else its
// finish as failed. Each says what became of the job: reported or finished; dropped, because the job
// is gone (404, 409), this helper was removed (401) or the workspace refused the finish (any other
// answer); or waiting for the next run, when the runner stopped before the workspace answered. One
// kept at the process's stop is said in the stop's one line.
void say_left_report(std::string const& id, bool had_result, FinishOutcome const& outcome) {
    using End = FinishOutcome::End;
    if (outcome.end == End::Sent) {
        if (had_result) log_text(fmt::format("Reported the result of job {}, which an earlier run could not report.", id));
        else log_text(fmt::format("Finished job {} as failed: {}.", id, kStoppedWhileRunning));
        return;
    }
    if (outcome.end == End::Taken || !outcome.error) return;   // the stop's own finish, said there
    if (outcome.end == End::Kept && jobs_stopping()) return;    // said in the stop's line
    auto const& error = *outcome.error;
    auto const answer = left_error_text(error);
    // "Could not report job {id} ({answer}); ..." or "Could not finish job {id} as failed ({answer}); ...".
    auto const tried = had_result ? fmt::format("Could not report job {} ({})", id, answer)
                                  : fmt::format("Could not finish job {} as failed ({})", id, answer);
    if (outcome.end == End::Kept) {
        if (had_result) log_text(tried + "; the result an earlier run left for it waits for the next run of this workspace.");
        else log_text(tried + "; an earlier run left it unfinished, and the next run of this workspace finishes it.");
        return;
    }
    bool const gone = error.kind == ApiError::Kind::Answered && (error.status == 404 || error.status == 409);
    if (gone && had_result)
        log_text(fmt::format("Job {} is gone from the workspace ({}); the result an earlier run left for it was dropped.", id,
                             answer));
    else if (gone)
        log_text(fmt::format("Job {} is gone from the workspace ({}); an earlier run left it unfinished, and it was dropped.",
                             id, answer));
    else if (error.kind == ApiError::Kind::Removed && had_result)
        log_text(tried + "; this helper was removed from the workspace, and the result an earlier run left for the job was "
                         "dropped.");
    else if (error.kind == ApiError::Kind::Removed)
        log_text(tried + "; this helper was removed from the workspace, and the job an earlier run left unfinished was "
                         "dropped.");
    else if (had_result)
        log_text(tried + "; the result an earlier run left for it was dropped.");
    else
        log_text(tried + "; an earlier run left it unfinished, and it was dropped.");
}

bool quiet_action(json::Value const& job) {
    auto it = job.find("action");
    if (it == job.end() || !it->is_string()) return false;
    auto const& a = it->get_ref<std::string const&>();
    return a.starts_with("folders.") || a.starts_with("relay.");
}

std::string asked_by(json::Value const& job) {
    auto ctx = job.find("context");
    if (ctx == job.end() || !ctx->is_object()) return "someone";
    auto by = ctx->find("requested_by");
    if (by == ctx->end() || !by->is_object()) return "someone";
    auto name = by->find("name");
    if (name == by->end() || !name->is_string()) return "someone";
    return name->get<std::string>();
}

bool escaped_in_quotes(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
        return true;
    case U_SPACE_SEPARATOR:
        return c != ' ';
    default:
        return false;
    }
}

// Where the action's answer comes from: the agents jobs, the coding-tool opener, or run_action.
JobResult choose_action(JobWork const& work, ActionContext const& context) {
    auto const& job = work.job.job;
    auto it = job.find("action");
    if (it != job.end() && it->is_string()) {
        auto const& a = it->get_ref<std::string const&>();
        if (a.size() >= 7 && a.starts_with("agents.")) return agents_job(work.home, *work.config, work.job, context.reporter);
        if (a == "code.open") return open_in_coding_tool(work.home, *work.config, work.job, work.timings.clone);
    }
    return work.run_action(work.job, context);
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    auto const length = static_cast<int32_t>(text.size());
    while (i < text.size()) {
        auto start = static_cast<int32_t>(i);
        int32_t pos = start;
        UChar32 c;
        U8_NEXT(bytes, pos, length, c);
        i = static_cast<std::size_t>(pos);
        if (c < 0) c = 0xFFFD;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case 0: out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        default: break;
        }
        if (escaped_in_quotes(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(text.substr(static_cast<std::size_t>(start), i - static_cast<std::size_t>(start)));
    }
    out += "\"";
    return out;
}

void job_keep_alive(Receiver<std::monostate> stop, ApiClient const& client, std::string job_id,
                    std::atomic<bool>& ended, std::chrono::milliseconds period) {
    for (;;) {
        auto got = stop.recv_for(period);
        if (got.status != Receiver<std::monostate>::Status::Timeout) return;
        auto sent = client.report_progress(job_id, std::nullopt, "");
        if (!sent && sent.error().kind == ApiError::Kind::Answered && sent.error().status == 409) {
            ended.exchange(true);
            return;
        }
    }
}

JobClaim::~JobClaim() {
    if (!m_open) return;
    auto& jobs = process_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        --jobs.claims;
    }
    jobs.changed.notify_all();
}

namespace {

std::shared_ptr<HeldJob> new_held_job(std::string id, std::shared_ptr<ApiClient const> client, std::shared_ptr<HeldFile> file) {
    auto job = std::make_shared<HeldJob>();
    job->id = std::move(id);
    job->client = std::move(client);
    job->file = std::move(file);
    if (job->file) job->file->hold(job->id);
    return job;
}

}  // namespace

std::shared_ptr<HeldJob> JobClaim::hold(std::string id, std::shared_ptr<ApiClient const> client,
                                        std::shared_ptr<HeldFile> file) {
    auto job = new_held_job(std::move(id), std::move(client), std::move(file));
    auto& jobs = process_jobs();
    std::lock_guard lock(jobs.mutex);
    jobs.held.push_back(job);
    return job;
}

std::optional<JobClaim> begin_job_claim() {
    auto& jobs = process_jobs();
    std::lock_guard lock(jobs.mutex);
    if (jobs.stopping) return std::nullopt;
    ++jobs.claims;
    return JobClaim();
}

void release_held_job(std::shared_ptr<HeldJob> const& job) {
    if (job->file) job->file->let_go(job->id);
    auto& jobs = process_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        std::erase(jobs.held, job);
    }
    jobs.changed.notify_all();
}

bool jobs_stopping() {
    auto& jobs = process_jobs();
    std::lock_guard lock(jobs.mutex);
    return jobs.stopping;
}

void wake_job_finishes() {
    auto& jobs = process_jobs();
    { std::lock_guard lock(jobs.mutex); }
    jobs.changed.notify_all();
}

void stop_jobs(std::function<void()> const& kill_actions, JobStopTimings const& timings) {
    auto& jobs = process_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        jobs.stopping = true;
    }
    jobs.changed.notify_all();
    close_action_starts();
    if (kill_actions) kill_actions();

    // The workers' own finishes, of the jobs whose actions were killed and of the claims under way.
    std::vector<std::shared_ptr<HeldJob>> left;
    {
        std::unique_lock lock(jobs.mutex);
        jobs.changed.wait_for(lock, timings.own_finishes, [&] { return jobs.claims == 0 && jobs.held.empty(); });
        for (auto const& job : jobs.held)
            if (!job->finish_taken.exchange(true)) left.push_back(job);
    }
    // The jobs still running (an action that does not end when killed): finished here, side by side.
    std::vector<std::pair<OwnedThread, std::future<void>>> sending;
    for (auto const& job : left) {
        auto sent = std::make_shared<std::promise<void>>();
        auto future = sent->get_future();
        try {
            OwnedThread thread(std::thread([job, sent] {
                auto const& result = job->left_result ? *job->left_result : fail(std::string(kStoppedWhileRunning));
                if (job->client->finish_job(job->id, result) && job->file)
                    job->file->drop(job->id);
                sent->set_value();
            }));
            sending.emplace_back(std::move(thread), std::move(future));
        } catch (std::exception const&) {
        }
    }
    auto const until = std::chrono::steady_clock::now() + timings.stop_finishes;
    for (auto& [thread, sent] : sending) {
        if (sent.wait_until(until) == std::future_status::ready) thread.join();
        else thread.let_go();
    }
    // What is still held waits in the held files for the next run of each workspace: the results, and
    // the jobs left without one (an earlier run's, or one whose action outlived the kill), which the
    // next run finishes as failed.
    for (auto const& file : HeldFile::all()) {
        std::vector<std::string> results, unfinished;
        for (auto const& entry : file->entries()) (entry.result ? results : unfinished).push_back(entry.id);
        std::error_code ec;
        if ((results.empty() && unfinished.empty()) || !std::filesystem::exists(file->folder() / kConfigFile, ec)) continue;
        auto const tag = text::decode_utf8_lossy(file->folder().filename().string());
        if (!results.empty())
            log_text_tagged(tag, fmt::format("The results of job(s) {} could not be reported before the stop: the next run "
                                             "of this workspace reports them.",
                                             fmt::join(results, ", ")));
        if (!unfinished.empty())
            log_text_tagged(tag, fmt::format("Job(s) {} could not be finished before the stop: the next run of this "
                                             "workspace finishes them as failed.",
                                             fmt::join(unfinished, ", ")));
    }
}

void run_job(JobWork const& work, std::function<void()> const& free_slot) {
    auto const& record = work.job;
    auto const id = record.id();
    auto* file = held_file(work);
    // Taken just as the process's jobs stop: not begun, and finished saying why.
    if (jobs_stopping()) {
        JobResult const stopped = fail(std::string(kStoppedBeforeStart));
        if (file) file->set_result(id, held_result(stopped));
        return say_not_reported(id, report_finish(work, id, stopped, free_slot));
    }
    auto const title = record.title();
    auto const by = asked_by(record.job);
    bool const quiet = quiet_action(record.job);
    auto& status = *work.status;

    if (!quiet) {
        log_text(fmt::format("Running {} for {} (job {}).", quoted_text(title), by, id));
        status_job_started(status, id, title, by);
    }

    auto roots = paths::roots_from_items(record.roots(), platform::system_key(), work.config->roots);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto [stop_tx, stop_rx] = make_channel<std::monostate>();

    ActionContext context;
    context.workspace = work.config->workspace;
    context.helper_id = work.helper_id;
    if (work.apps) context.apps = *work.apps;
    if (work.computer) context.env = work.computer->env;
    if (work.setup) context.setup = *work.setup;
    if (work.scan) context.scan = *work.scan;
    context.roots = std::move(roots);
    context.reporter = [client = work.client, id, ended](std::optional<double> progress, std::string const& message) {
        auto sent = client->report_progress(id, progress, message);
        if (sent) return true;
        if (sent.error().kind == ApiError::Kind::Answered && sent.error().status == 409) {
            ended->exchange(true);
            return false;
        }
        return true;
    };
    context.stop = ended;
    if (file) context.record_group = [held = work.held, id](platform::ProcessMark const& leader) { held->file->add_group(id, leader); };
    context.shared = work.shared;

    // The keep-alive beside the action; without it the action still runs and is finished.
    std::thread keep_alive;
    try {
        keep_alive = std::thread([rx = std::move(stop_rx), client = work.client, id, ended,
                                  period = work.timings.keep_alive]() mutable {
            job_keep_alive(std::move(rx), *client, id, *ended, period);
        });
    } catch (std::exception const&) {
    }
    JobResult result;
    try {
        result = choose_action(work, context);
    } catch (std::exception const& e) {
        result = fail(fmt::format("The action stopped without an answer: {}", e.what()));
    }
    // An action the process's stop killed: the job ended as the stop's own finish of it says, whichever
    // finish gets to the workspace first.
    if (!result && is(result.error(), ActionFailure::helper_stopped))
        result = fail(std::string(kStoppedWhileRunning));
    stop_tx.send(std::monostate{});
    if (keep_alive.joinable()) keep_alive.join();
    bool const live = !ended->load();

    if (!quiet) {
        if (!result) status_job_finished(status, id, std::string_view(result.error().text));
        else if (!live) status_job_finished(status, id, std::string_view("it ended in the workspace"));
        else status_job_finished(status, id, std::nullopt);
    }
    if (!live) {
        if (file) file->drop(id);
        if (!quiet) log_text(fmt::format("Job {} ended in the workspace while it ran here; its result was dropped.", id));
        return;
    }
    if (file) file->set_result(id, held_result(result));
    if (!quiet) {
        if (result) log_text(fmt::format("Done: {}.", quoted_text(title)));
        else log_text(fmt::format("Failed: {}: {}", quoted_text(title), result.error().text));
    }

    say_not_reported(id, report_finish(work, id, result, free_slot));
}

void report_left_jobs(std::shared_ptr<HeldFile> const& file, std::shared_ptr<ApiClient const> const& client,
                      JobTimings const& timings, std::shared_ptr<std::atomic<bool> const> const& stop,
                      std::function<void(std::function<void()>)> const& start) {
    std::vector<std::future<void>> firsts;   // each report's first try, or its wait for the workspace
    for (auto& entry : file->take_left()) {
        std::shared_ptr<HeldJob> held;
        {
            auto& jobs = process_jobs();
            std::lock_guard lock(jobs.mutex);
            if (!jobs.stopping) {
                held = new_held_job(entry.id, client, file);
                if (entry.result) held->left_result = job_result(*entry.result);
                jobs.held.push_back(held);
            }
        }
        if (!held) {   // the process stops: the job stays for the next run
            file->let_go(entry.id);
            continue;
        }
        JobWork work;
        work.client = client;
        work.timings = timings;
        work.stop = stop;
        work.held = held;
        bool const had_result = entry.result.has_value();
        JobResult result = had_result ? job_result(*entry.result) : fail(std::string(kStoppedWhileRunning));
        auto first = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        auto tried = [first, once] { std::call_once(*once, [&] { first->set_value(); }); };
        firsts.push_back(first->get_future());
        try {
            start([work = std::move(work), id = entry.id, result = std::move(result), had_result, tried] {
                auto const finishing = had_result ? Finishing::Result : Finishing::LeftUnfinished;
                say_left_report(id, had_result, report_finish(work, id, result, tried, finishing));
                release_held_job(work.held);
                tried();
            });
        } catch (std::exception const&) {
            release_held_job(held);
            tried();
        }
    }
    for (auto& first : firsts) first.wait();
}

void job_worker(JobWork work) {
    bool slot_held = true;
    auto free_slot = [&] {
        if (std::exchange(slot_held, false) && work.running_jobs) work.running_jobs->fetch_sub(1);
    };
    try {
        run_job(work, free_slot);
    } catch (std::exception const& e) {
        log_text(fmt::format("Job {} stopped: {}", work.job.id(), e.what()));
    }
    free_slot();
    process_running_jobs().fetch_sub(1);
    if (work.held) release_held_job(work.held);
}

}  // namespace palvenor::helper
