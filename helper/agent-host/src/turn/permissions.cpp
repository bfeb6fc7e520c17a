/*
 * Decides which permission requests are allowed without a person and puts a time limit on those
 * that wait for one. The two rules return an option id to answer with, or an empty text that
 * leaves the request undecided. A timed request gets a record in the turn's state, shared by two
 * timer tasks and withdraw_permission_request, which find it by request id under the turn's mutex.
 * Whoever erases the record settles the request; the others stop or clean up when they find it
 * gone.
 */
#include "helper/agent-host/src/turn/permissions.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/stream/tools.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/text_caps.h"
#include "workspace-paths/unicode.h"

namespace palvenor::agent {
namespace {

namespace fs = std::filesystem;

// A name counts as reading by its ending, such as "cards_list", or by being one of the whole names
// in the second group.
RE2 const& read_pattern() {
    static RE2 const re(
        "(_(list|get|search|logs|activity|inbox|export|versions|backlinks|comments|reviews|diff|me|status|readiness)$)|"
        "^(search|users_me|site_status|ai_readiness|notes_search|cards_context|priorities_list|git_branch_name_get|"
        "tools_find)$");
    return re;
}

// Most of these words match anywhere in the name: "latest_list" ends like a read but contains
// "test", so it is not taken as one. The three words with "$" must stand at the end, which lets
// "cards_comments" through although "comment" is listed.
RE2 const& write_pattern() {
    static RE2 const re(
        "create|update|delete|upsert|_set|set_|add|remove|move|complete|cancel|start|stop|respond|submit|import|"
        "restore|clone|mint|merge|unlink|reference|vote|assign|upload|trigger|retry|skip|send|resolve|duplicate|"
        "install|reset|sync|unmap|heartbeat|propose|ask|comment$|link$|map$|test");
    return re;
}

// Exact names the patterns would hold back: six contain a write word such as "start" or "update",
// and "agent_run_log" has no read ending, since the pattern knows "logs" but not "log".
constexpr std::string_view kAlsoAllowed[] = {"agent_run_log",      "cards_heartbeat",      "agent_runs_start",
                                             "cards_ask_question", "cards_propose_done",   "agent_run_step_update",
                                             "cards_context_note_update"};

// The raw input's members that name a file or folder.
constexpr std::string_view kPathFields[] = {"path", "file_path", "filePath", "notebook_path", "dir", "directory"};

// `path` made absolute against `base` and resolved (links, ".."): whether it lies inside `base`.
bool lies_inside(fs::path const& base, std::string_view path) {
    // A NUL is refused because system calls end a path there, so the path checked and the path
    // opened could differ.
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    std::error_code ec;
    fs::path p(path);
    if (p.is_relative()) p = base / p;
    // Links are resolved for the part that exists and the rest is normalised as text, so a file
    // yet to be created can be judged too.
    auto const resolved = fs::weakly_canonical(p, ec);
    if (ec) return false;
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (b->empty()) continue;  // a trailing separator
        if (r == resolved.end() || *r != *b) return false;
    }
    return true;
}

// Whether the call names at least one path and every one of them lies inside the working folder.
bool names_only_inside(json::Value const& tool_call, std::string_view cwd) {
    if (cwd.empty()) return false;
    std::error_code ec;
    // The base is resolved like the paths; otherwise a working folder reached through a link would
    // match none of them.
    auto const base = fs::weakly_canonical(fs::path(cwd), ec);
    if (ec || !base.is_absolute()) return false;
    std::size_t named = 0;
    auto check = [&](json::Value const& value) {
        if (!value.is_string()) return false;
        ++named;
        return lies_inside(base, value.get_ref<std::string const&>());
    };
    // Locations and raw input are both checked: one path outside, or one that is not text, refuses
    // the call. A location without a path is passed over.
    if (auto const* locations = json::member(tool_call, "locations"); locations && locations->is_array()) {
        for (auto const& location : *locations)
            if (auto const* path = json::member(location, "path"); path && !check(*path)) return false;
    }
    if (auto const* raw = json::member(tool_call, "rawInput"); raw && raw->is_object()) {
        for (auto key : kPathFields)
            if (auto const* path = json::member(*raw, key); path && !check(*path)) return false;
        if (auto const* paths = json::member(*raw, "paths"); paths && paths->is_array())
            for (auto const& path : *paths)
                if (!check(path)) return false;
    }
    // A call that names no path, such as a search with just a query, gives no proof that it stays
    // in the folder.
    return named > 0;
}

// Only the tools server this host registers for the session, as named or as adapters spell it.
bool is_own_server(std::string_view server) { return server == kSessionServerName || server == kSessionServerToolName; }

std::optional<json::Value const*> find_option(json::Value const& options, std::string_view kind) {
    for (auto const& option : options)
        if (json::text_or_empty(option, "kind") == kind) return &option;
    return std::nullopt;
}

// The pointer is good only while the turn's mutex is held, because adding or erasing an approval
// can move the list's elements.
TimedApproval* find_approval(TurnState& state, std::string_view request_id) {
    auto it = std::find_if(state.timed_approvals.begin(), state.timed_approvals.end(),
                           [&](TimedApproval const& a) { return a.request_id == request_id; });
    return it == state.timed_approvals.end() ? nullptr : &*it;
}

// Runs `task` and waits for it at most `limit`; it goes on by itself when the limit passes.
Task<void> wait_at_most(Task<void> task, std::chrono::milliseconds limit) {
    // The latch is shared because the detached task may set it after this coroutine has stopped
    // waiting and its frame is gone.
    auto done = std::make_shared<Latch>();
    // The lambda captures nothing and gets its values as parameters: those are kept in the
    // coroutine's frame, while captures would die with the lambda object.
    start_detached(
        co_await asio::this_coro::executor, "permission answer",
        [](Task<void> inner, std::shared_ptr<Latch> latch) -> Task<void> {
            co_await std::move(inner);
            latch->set();
        }(std::move(task), done));
    co_await done->wait_until(Clock::now() + limit);
}

}  // namespace

// Only the first option of each kind is tried, so an "allow_once" without an id falls through to
// "allow_always".
std::string allow_option_id(json::Value const& request) {
    static json::Value const none = json::Value::array();
    auto const* options = json::member(request, "options");
    auto const& list = options && options->is_array() ? *options : none;
    for (auto kind : {"allow_once", "allow_always"}) {
        if (auto const option = find_option(list, kind)) {
            auto const id = json::text_or_empty(**option, "optionId");
            if (!id.empty()) return std::string(id);
        }
    }
    return {};
}

// The kind decides first; tool names matter only for kinds other than think, read, search and
// fetch.
std::string safe_tool_option(json::Value const& request, std::string_view cwd) {
    auto opt = allow_option_id(request);
    if (opt.empty()) return {};
    static json::Value const empty = json::Value::object();
    auto const* found = json::member(request, "toolCall");
    auto const& tool_call = found ? *found : empty;
    auto const kind = json::text_or_empty(tool_call, "kind");
    if (kind == "think") return opt;
    if (kind == "read" || kind == "search") return names_only_inside(tool_call, cwd) ? opt : std::string();
    if (kind == "fetch") return {};

    // The title covers calls whose name does not split into server and tool. The server must match
    // too, because a tool of another server could carry a name that looks like a read.
    auto split = split_mcp_tool_name(json::text_or_empty(tool_call, "name"));
    if (!split) split = split_mcp_tool_name(json::text_or_empty(tool_call, "title"));
    if (!split || !is_own_server(split->first)) return {};
    std::string name = split->second;
    // This tool wraps another one, so the inner name is judged instead. Without an inner name the
    // text is empty and matches nothing below.
    if (name == "tools_call") {
        auto const* raw = json::member(tool_call, "rawInput");
        name = raw ? std::string(json::text_or_empty(normalize_raw_input(*raw), "name")) : std::string();
    }
    name = paths::lower_case_full(name);
    // Both tests are needed: "reset_status" has a read ending but contains "reset" and is held
    // back.
    if (partial_match(read_pattern(), name) && !partial_match(write_pattern(), name)) return opt;
    if (std::find(std::begin(kAlsoAllowed), std::end(kAlsoAllowed), name) != std::end(kAlsoAllowed)) return opt;
    return {};
}

std::string client_level_decision(json::Value const& request, std::string_view level, std::string_view brand) {
    if (!brand_levels_by_client(brand)) return {};
    auto opt = allow_option_id(request);
    if (opt.empty()) return {};
    if (level == "autonomous") return opt;
    if (level == "accept_edits") {
        auto const* tool_call = json::member(request, "toolCall");
        return tool_call && json::text_or_empty(*tool_call, "kind") == "edit" ? opt : std::string();
    }
    return {};
}

// The delay is half the limit, raised to the floor but never past the limit. With 60000 ms to the
// minute and a floor of 30000, 10 minutes give 600000 and 300000, 0.75 minutes give 45000 and
// 30000, and 0.25 minutes give 15000 and 15000.
std::pair<std::uint64_t, std::uint64_t> permission_periods(double timeout_min, PermissionLimits const& limits) {
    double const ms = std::trunc(timeout_min * limits.minute_ms);
    // Written as !(ms > 0) so that NaN gives 0 too. From 2^64 upwards the cast would be undefined,
    // so the largest value stands in.
    std::uint64_t const limit = !(ms > 0) ? 0
                                : ms >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(ms);
    auto const floor = static_cast<std::uint64_t>(limits.question_floor.count());
    return {limit, std::min(std::max(limit / 2, floor), limit)};
}

void record_permission_request(Turn& turn, json::Value const& message) {
    auto const* state = json::member(message, "state");
    std::string const request_id(state ? json::text_or_empty(*state, "request_id") : std::string_view{});
    auto const snapshot = session_snapshot(*turn.session);
    if (request_id.empty() || !(snapshot.timeout_min > 0) || snapshot.kickoff_push.empty()) return;
    auto const [limit, delay] = permission_periods(snapshot.timeout_min, turn.permission_limits);

    auto const* pending = json::member(message, "pending");
    // The first non-empty text of summary, command and tool kind becomes the label, which is also
    // the question's title and the mark by which repeats are recognised.
    std::string_view label = pending ? json::text_or_empty(*pending, "summary") : std::string_view{};
    if (label.empty()) label = json::text_or_empty(message, "command");
    if (label.empty()) label = json::text_or_empty(message, "tool_kind");

    TimedApproval approval{.cid = message_cid(message),
                           .request_id = request_id,
                           .card_id = snapshot.card_id,
                           .kickoff_id = snapshot.kickoff_push,
                           .label = truncate_chars(label, kSummaryCap),
                           .choices = permission_option_labels(turn.locale),
                           .timers = {TaskHandle{std::make_shared<Latch>()}, TaskHandle{std::make_shared<Latch>()}}};
    // Added to a current time in nanoseconds, a huge limit would overflow 64 bits. The cap is half
    // of what fits, about 146 years.
    auto const as_ms = [](std::uint64_t ms) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 2'000'000)));
    };
    // Copied before the approval is moved into the list. Record and tasks then share the same
    // latches, so a stop through the record reaches the tasks.
    auto const question_stop = approval.timers[0].stop;
    auto const wait_stop = approval.timers[1].stop;
    {
        // The record goes in before the tasks start, because a task that finds no record takes the
        // request as settled and ends.
        std::lock_guard lock(turn.mutex);
        turn.state.timed_approvals.push_back(std::move(approval));
    }
    spawn_turn_task(turn, permission_question(request_id, as_ms(delay), turn.self_ref, question_stop));
    spawn_turn_task(turn, permission_wait(request_id, as_ms(limit), turn.self_ref, wait_stop));
}

void withdraw_permission_request(Turn& turn, std::string_view request_id) {
    std::optional<TimedApproval> taken;
    {
        std::lock_guard lock(turn.mutex);
        auto& list = turn.state.timed_approvals;
        auto it = std::find_if(list.begin(), list.end(), [&](TimedApproval const& a) { return a.request_id == request_id; });
        if (it == list.end()) return;
        taken = std::move(*it);
        list.erase(it);
    }
    for (auto const& timer : taken->timers) timer.request_stop();
    // The id is empty while a question is still being posted; permission_question then finds the
    // record gone and dismisses the question itself.
    if (!taken->question_id.empty() && !taken->card_id.empty() && !taken->expired)
        spawn_turn_task(turn, dismiss_question_task(taken->card_id, taken->question_id, turn.workspace));
}

// Takes its arguments by value so that they live in the coroutine's frame, since the withdrawn
// record may be gone before this runs.
Task<void> dismiss_question_task(std::string card_id, std::string question_id, TurnJobsHandle jobs) {
    co_await jobs->dismiss_card_question(std::move(card_id), std::move(question_id));
}

Task<void> permission_question(std::string request_id, std::chrono::milliseconds delay, std::weak_ptr<Turn> weak,
                               std::shared_ptr<Latch> stop) {
    if (co_await stop->wait_until(Clock::now() + delay)) co_return;
    // Only a weak reference is held during the wait, so a pending timer does not keep a finished
    // turn alive.
    auto turn = weak.lock();
    if (!turn) co_return;
    std::string kickoff_id, title;
    std::array<std::string, 3> choices;
    {
        std::lock_guard lock(turn->mutex);
        auto* approval = find_approval(turn->state, request_id);
        if (!approval) co_return;
        kickoff_id = approval->kickoff_id;
        title = approval->label;
        choices = approval->choices;
        auto& state = turn->state;
        // At most three questions are posted for a turn, and none twice with the same title. Both
        // marks are made under the lock before the post, so tasks running at once cannot pass the
        // limit, and a failed post still counts.
        if (state.card_questions >= 3) co_return;
        auto& titles = state.card_question_titles;
        if (std::find(titles.begin(), titles.end(), title) != titles.end()) co_return;
        ++state.card_questions;
        titles.push_back(title);
    }
    auto const snapshot = session_snapshot(*turn->session);
    auto const agent = snapshot.agent_name.empty() ? translate(turn->locale, "card_chat.agent_generic")
                                                   : snapshot.agent_name;
    json::Value body = json::Value::object();
    body["phase"] = "ask";
    body["question"] = translate(turn->locale, "assistant.acp.permission_q.question", {{"agent", agent}, {"title", title}});
    body["options"] = json::Value::array({choices[0], choices[1], choices[2]});
    auto answer = co_await turn->workspace->post_kickoff_permission(kickoff_id, std::move(body));
    if (!answer) {
        // A failed post leaves the approval open in the chat, and its expiry task keeps running.
        // Status 429, too many requests, is not logged.
        if (answer.error() != 429) host_log(fmt::format("agent host: permission question failed ({})", answer.error()));
        co_return;
    }
    auto const* question = json::member(*answer, "question");
    std::string const question_id(question ? json::text_or_empty(*question, "id") : std::string_view{});
    {
        std::lock_guard lock(turn->mutex);
        if (auto* approval = find_approval(turn->state, request_id)) {
            approval->question_id = question_id;
            co_return;
        }
    }
    // Settled while the question was being posted: take it off the card again.
    if (!question_id.empty() && !snapshot.card_id.empty())
        spawn_turn_task(*turn, dismiss_question_task(snapshot.card_id, question_id, turn->workspace));
}

Task<void> permission_wait(std::string request_id, std::chrono::milliseconds limit, std::weak_ptr<Turn> weak,
                           std::shared_ptr<Latch> stop) {
    if (co_await stop->wait_until(Clock::now() + limit)) co_return;
    auto turn = weak.lock();
    if (!turn) co_return;
    std::string cid;
    {
        // The id is copied out and the mutex released, because waiting for the thread lock can
        // suspend this coroutine and the mutex must not be held across that.
        std::lock_guard lock(turn->mutex);
        auto* approval = find_approval(turn->state, request_id);
        if (!approval) co_return;
        cid = approval->cid;
    }
    {
        auto locked = co_await lock_thread(turn->chat);
        auto const* message = message_by_cid(locked->messages, cid);
        if (!message) co_return;
        // An answer already stored in the message wins over the limit.
        if (auto const* decided = json::member(*message, "decided"); decided && json::is_set(*decided)) co_return;
    }
    // The check above and this take meet a person's answer at the record: whoever takes it settles it.
    TimedApproval taken;
    {
        std::lock_guard lock(turn->mutex);
        auto& list = turn->state.timed_approvals;
        auto it = std::find_if(list.begin(), list.end(), [&](TimedApproval const& a) { return a.request_id == request_id; });
        if (it == list.end()) co_return;
        it->expired = true;
        taken = std::move(*it);
        list.erase(it);
        // Set in the same locked section as the take, so nobody holding the mutex can see the
        // request gone without the turn marked as stopped.
        turn->state.stop_requested = true;
    }
    taken.timers[0].request_stop();

    (void)co_await session_answer_permission(*turn->session, request_id, std::nullopt);
    // The request has been answered without an option; now the session is cancelled. The wait is
    // bounded so that a cancel that hangs cannot hold back the report and the chat changes below.
    co_await wait_at_most(
        [](SessionHandle session) -> Task<void> { (void)co_await session_cancel(*session); }(turn->session),
        turn->permission_limits.cancel_limit);

    json::Value body = json::Value::object();
    body["phase"] = "timeout";
    body["detail"] = taken.label;
    if (!taken.question_id.empty()) body["question_id"] = taken.question_id;
    auto report = co_await turn->workspace->post_kickoff_permission(taken.kickoff_id, std::move(body));
    if (!report) host_log(fmt::format("agent host: permission timeout report failed ({})", report.error()));

    {
        // The message is looked up again, since the list may have changed while the lock was free.
        // If it is gone, the notice is still added.
        auto locked = co_await lock_thread(turn->chat);
        if (auto* message = message_by_cid(locked->messages, cid)) {
            (*message)["decided"] = "expired";
            (*message)["state"] = nullptr;
        }
        update_steering_block(*turn, locked->messages);
    }
    {
        auto locked = co_await lock_thread(turn->chat);
        auto notice = notice_message(translate(turn->locale, "assistant.acp.permission_timeout"));
        // This takes the turn's mutex inside the thread lock; code that nested them the other way
        // round could deadlock.
        name_answered(*turn, notice);
        locked->messages.push_back(std::move(notice));
    }
    notify_thread_watchers(turn->chat);
    turn->fire_change_hook();
}

}  // namespace palvenor::agent
