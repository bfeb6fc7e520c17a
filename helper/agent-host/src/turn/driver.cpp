#include "helper/agent-host/src/turn/driver.h"

#include <algorithm>
#include <expected>
#include <utility>

#include <asio/cancellation_signal.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/stream/finish.h"
#include "helper/agent-host/src/subagents.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/failure.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/records.h"
#include "helper/agent-host/src/turn/text_caps.h"
#include "helper/agent-host/src/turn/updates.h"
#include "helper/agent-host/src/turn/usage.h"

namespace palvenor::agent {
namespace {

using PromptOutcome = std::expected<json::Value, Error>;

struct PromptSlot {
    std::optional<PromptOutcome> outcome;
    Latch done;
    asio::cancellation_signal cancel;  // lives as long as the task it is bound to
    bool over = false;                 // the task ended (answered or cancelled)
};

Task<void> run_prompt(SessionHandle session, std::string text, std::shared_ptr<PromptSlot> slot) {
    slot->outcome = co_await session_prompt(*session, std::move(text));
    slot->done.set();
}

void start_prompt(Turn const& turn, std::string text, std::shared_ptr<PromptSlot> const& slot) {
    start_detached(turn.executor, "turn prompt", run_prompt(turn.session, std::move(text), slot),
                   {.stop = slot->cancel.slot(), .ended = [slot] { slot->over = true; }});
}

// A round that ends without its answer takes its prompt with it: the request is cancelled wherever it
// waits, so an answer that comes later is neither written nor acted on.
struct EndPromptWithRound {
    std::shared_ptr<PromptSlot> slot;
    ~EndPromptWithRound() {
        if (!slot->over && !slot->done.is_set()) slot->cancel.emit(asio::cancellation_type::terminal);
    }
};

Task<void> cancel_session(SessionHandle session, std::shared_ptr<Latch> done) {
    (void)co_await session_cancel(*session);
    done->set();
}

// Asks the agent to cancel and waits for that at most `limit`; the request goes on by itself after.
Task<void> cancel_within(Turn const& turn, std::chrono::milliseconds limit) {
    auto done = std::make_shared<Latch>();
    spawn_turn_task(turn, cancel_session(turn.session, done));
    co_await done->wait_until(Clock::now() + limit);
}

// How a round's wait ended.
enum class RoundEnd {
    Answer,     // the prompt request answered or failed
    Stalled,    // silent after the tools server failed to start
    Abandoned,  // stopped, and the prompt did not end within the grace after the stop
    Quiet,      // silent for the quiet limit with nothing in flight
};

bool is_tools_startup(json::Value const& entry) {
    auto const* id = json::member(entry, "id");
    if (!id || !id->is_string()) return false;
    auto const& text = id->get_ref<std::string const&>();
    return text.size() >= 12 && text.starts_with("mcp_startup.");
}

Task<bool> run_in_flight(Turn& turn) {
    std::vector<std::string> cids;
    {
        std::lock_guard lock(turn.mutex);
        cids = turn.state.message_cids;
    }
    auto locked = co_await lock_thread(turn.chat);
    co_return something_in_flight(locked->messages, cids);
}

// The silence watch of one round. Each tick first decides without waiting; only a look at the thread
// and the cancel are awaited, by the round.
class SilenceWatch {
public:
    enum class Step {
        None,
        LookArmed,  // the tools server failed: is something in flight?
        LookQuiet,  // silent for the quiet limit: is something in flight?
    };

    SilenceWatch(Turn& turn, SilenceLimits limits) : m_turn(turn), m_limits(limits) {}

    // What this tick does; `end` is set when the round ends.
    Step tick(std::optional<RoundEnd>& end) {
        {
            std::lock_guard lock(m_turn.mutex);
            m_failed = m_turn.state.failed_tools_server.has_value();
            m_last_update = m_turn.state.last_update_ms;
            m_stopped = m_turn.state.stop_requested;
        }
        auto const now = Clock::now();
        if (m_stopped) {
            if (!m_stopped_at) m_stopped_at = now;
            else if (now - *m_stopped_at >= m_turn.driver_limits.after_stop) {
                end = RoundEnd::Abandoned;
                return Step::None;
            }
        }
        if (m_failed) {
            if (m_cancel_at) {
                if (now - *m_cancel_at >= m_limits.after_cancel) end = RoundEnd::Stalled;
                return Step::None;
            }
            return Step::LookArmed;
        }
        if (silent_for() < m_turn.driver_limits.quiet.count()) return Step::None;
        return Step::LookQuiet;
    }

    // After the look: true when the agent must be asked to cancel (armed watch), or `end` set.
    bool looked(Step step, bool in_flight, std::optional<RoundEnd>& end) {
        if (in_flight) {
            m_in_flight_mark = now_ms();
            return false;
        }
        if (step == Step::LookQuiet) {
            end = RoundEnd::Quiet;
            return false;
        }
        if (silent_for() < m_limits.silent.count()) return false;
        m_cancel_at = Clock::now();
        return true;
    }

private:
    std::int64_t silent_for() const { return now_ms() - std::max(m_last_update, m_in_flight_mark); }

    Turn& m_turn;
    SilenceLimits m_limits;
    bool m_failed = false;
    bool m_stopped = false;
    std::int64_t m_last_update = 0;
    std::optional<Clock::time_point> m_cancel_at;
    std::optional<Clock::time_point> m_stopped_at;
    std::int64_t m_in_flight_mark = 0;
};

struct RoundResult {
    RoundEnd end = RoundEnd::Answer;
    std::optional<PromptOutcome> outcome;  // with Answer
};

// Sends the text and waits for its outcome or for the watch to end the round.
Task<RoundResult> run_round(TurnHandle const& turn, std::string text) {
    auto const limits = turn->driver_limits.silence;
    auto const period = std::min<std::chrono::milliseconds>(limits.silent, turn->driver_limits.longest_tick);
    auto slot = std::make_shared<PromptSlot>();
    start_prompt(*turn, std::move(text), slot);
    EndPromptWithRound const ends{slot};
    SilenceWatch watch(*turn, limits);
    auto next = Clock::now() + period;
    for (;;) {
        if (co_await slot->done.wait_until(next)) co_return RoundResult{RoundEnd::Answer, std::move(slot->outcome)};
        next = std::max(next + period, Clock::now());
        std::optional<RoundEnd> end;
        auto const step = watch.tick(end);
        if (step != SilenceWatch::Step::None) {
            bool const busy = co_await run_in_flight(*turn);
            if (watch.looked(step, busy, end)) co_await cancel_within(*turn, turn->driver_limits.cancel);
        }
        if (end) {
            // An answer that came while the watch looked is still taken.
            if (slot->done.is_set()) co_return RoundResult{RoundEnd::Answer, std::move(slot->outcome)};
            co_return RoundResult{*end, std::nullopt};
        }
    }
}

// Puts the drain marker behind this run's updates and waits for the drain to reach it, at most the
// marker limit after the last step of its queue (so a drain that works through a backlog is waited
// for, and a stuck one is not). A closed queue skips the wait.
Task<void> wait_for_drain(TurnHandle turn) {
    auto sender = turn->event_sender();
    if (!sender) co_return;
    auto marker = new_drain_marker(*turn);
    bool const sent = sender->send(Flush{marker});
    sender.reset();
    if (sent) (void)co_await wait_drain_marker(turn, marker, turn->driver_limits.drain_marker);
}

Task<void> finish_message(ThreadHandle const& thread, std::string const& cid, std::string stop_reason,
                          std::string fallback) {
    auto locked = co_await lock_thread(thread);
    if (auto* message = message_by_cid(locked->messages, cid)) finish_streaming_message(*message, stop_reason, fallback);
}

void reset_run(TurnState& state, std::string const& cid) {
    state.current_cid = cid;
    state.message_cids = {cid};
    state.since = now_ms();
    state.last_update_ms = state.since;
    state.stop_requested = false;
    state.failed_tools_server.reset();
    state.deferred_result.reset();
    state.deferred_delivered = false;
    state.results_sender.reset();
    state.ended_normally = false;
    state.last_result_model.clear();
    state.usage = TurnUsage{};
    state.subagents = new_subagent_tracker();
    state.subagent_tool_ids.clear();
    state.card_questions = 0;
    state.card_question_titles.clear();
    state.steering_blocked = false;
    state.steered = false;
}

// The run's streaming message at the end of the thread, the run's state started afresh, the billing
// text asked for, and the session marked busy.
Task<void> open_run(TurnHandle const& turn) {
    auto opened = start_streaming_message(*turn);
    std::string const cid = message_cid(opened);
    {
        auto locked = co_await lock_thread(turn->chat);
        locked->messages.push_back(std::move(opened));
    }
    {
        std::lock_guard lock(turn->mutex);
        reset_run(turn->state, cid);
    }
    if (turn->workspace) spawn_turn_task(*turn, billing_task(session_brand(*turn->session), turn));
    session_mark_busy(*turn->session);
    fire_turn_change_hook(*turn);
}

// A card session's start result, once the thread has text.
Task<void> send_start_result(TurnHandle const& turn) {
    auto const first = session_snapshot(*turn->session);
    if (first.card_id.empty() || first.agent_id.empty()) co_return;
    auto const text = co_await thread_field_text(turn->chat);
    if (text.empty()) co_return;
    std::lock_guard lock(turn->mutex);
    auto& state = turn->state;
    auto const model = truncate_chars(resolved_model(state, first.model), kStatusTextCap);
    if (!model.empty() && model != state.last_result_model && !state.usage.tokens_reported && !state.current_cid.empty())
        send_turn_result(*turn, first.card_id,
                         short_turn_result(first.agent_id, first.kickoff_push, text, state.since, model, state.billing));
}

// The card's heartbeat for a card session with a workspace; its stop signal, or none.
std::shared_ptr<Latch> start_card_heartbeat(Turn& turn, SessionSnapshot const& snapshot) {
    if (snapshot.card_id.empty() || snapshot.agent_id.empty() || !turn.workspace) return nullptr;
    auto heartbeat = std::make_shared<Latch>();
    spawn_turn_task(turn, card_heartbeat_task(snapshot.card_id, snapshot.agent_id, turn.workspace, heartbeat,
                                              turn.driver_limits.card));
    return heartbeat;
}

// How the rounds ended.
struct RoundsEnd {
    std::string stop_reason;
    std::optional<std::string> error;
    std::optional<std::string> stalled;
    bool close_first = false;  // the quiet watch ended the prompt: the session is closed before the error
};

// A round's answer: its stop reason and token usage taken. True when another round follows: the agent
// stopped at its turn-request limit and no stop was asked for.
Task<bool> take_round_answer(TurnHandle const& turn, json::Value const& answer, RoundsEnd& ended) {
    ended.stop_reason = std::string(json::text_or_empty(answer, "stopReason"));
    bool reported = false;
    {
        std::lock_guard lock(turn->mutex);
        reported = parse_token_usage(turn->state.usage, answer);
    }
    if (reported) co_await send_final_result(turn, false);
    if (ended.stop_reason != "max_turn_requests") co_return false;
    std::lock_guard lock(turn->mutex);
    if (turn->state.stop_requested) co_return false;
    turn->state.new_message = true;
    co_return true;
}

// The rounds: the opening text, then "Continue." while the agent stops at its turn-request limit, up to
// `limit` rounds.
Task<RoundsEnd> run_rounds(TurnHandle const& turn, std::string opening, std::int64_t limit) {
    RoundsEnd ended;
    for (std::int64_t round = 1; round <= limit; ++round) {
        std::string text(kContinueText);
        if (round == 1) text = opening;
        auto result = co_await run_round(turn, std::move(text));
        if (result.end == RoundEnd::Stalled) {
            std::lock_guard lock(turn->mutex);
            ended.stalled = turn->state.failed_tools_server.value_or(std::string());
            break;
        }
        if (result.end == RoundEnd::Abandoned) {
            co_await session_close_agent_session(*turn->session);
            ended.stop_reason = "cancelled";
            break;
        }
        if (result.end == RoundEnd::Quiet) {
            ended.error = std::string(kPromptTimedOut);
            ended.close_first = true;
            break;
        }
        auto& outcome = *result.outcome;
        if (!outcome) {
            ended.error = std::move(outcome.error().text);
            break;
        }
        if (!co_await take_round_answer(turn, *outcome, ended)) break;
    }
    co_return ended;
}

// After the rounds: the heartbeat stopped, this run's updates drained, the session no longer busy, the
// turn's asks expired and the final result sent. Gives the cid of the run's last message.
Task<std::string> close_run(TurnHandle const& turn, std::shared_ptr<Latch> const& heartbeat) {
    if (heartbeat) heartbeat->set();
    co_await wait_for_drain(turn);
    std::string const last_cid = turn_current_cid(*turn);
    {
        std::lock_guard lock(turn->mutex);
        turn->state.current_cid.clear();
    }
    session_clear_busy(*turn->session);
    (void)co_await expire_turn_asks(turn);
    co_await send_final_result(turn, true);
    co_return last_cid;
}

// The end after a tools server failed to start: the session closed, the message ended as an error and
// the notice posted.
Task<void> end_stalled_run(TurnHandle const& turn, std::string const& last_cid, std::string const& server) {
    host_log(fmt::format("agent host: the turn stopped answering after {} failed to start; it was ended", server));
    co_await session_close_agent_session(*turn->session);
    co_await finish_message(turn->chat, last_cid, std::string("error"), std::string());
    auto notice = translate(turn->locale, "assistant.acp.tools_unreachable");
    co_await post_turn_notice(std::move(notice), *turn);
    notify_thread_watchers(turn->chat);
}

// The normal end: the message finished with the stop reason, and the notice of the round limit.
Task<void> end_run_normally(TurnHandle const& turn, std::string const& last_cid, std::string stop_reason) {
    {
        std::lock_guard lock(turn->mutex);
        if (turn->state.stop_requested) stop_reason = "cancelled";
        turn->state.ended_normally = stop_reason == "end_turn";
    }
    auto fallback = translate(turn->locale, "wardhold2.pulse.error");
    co_await finish_message(turn->chat, last_cid, stop_reason, std::move(fallback));
    if (stop_reason == "max_turn_requests") {
        auto notice = translate(turn->locale, "assistant.acp.turn_limit");
        co_await post_turn_notice(std::move(notice), *turn);
    }
    notify_thread_watchers(turn->chat);
}

}  // namespace

std::string first_round_text(std::string_view preamble, std::string_view screen, std::string_view prompt) {
    std::string context;
    for (auto part : {preamble, screen}) {
        if (part.empty()) continue;
        if (!context.empty()) context += "\n\n";
        context += part;
    }
    if (context.empty()) return std::string(prompt);
    return fmt::format("<palvenor-context>\n{}\n</palvenor-context>\n\n{}", context, prompt);
}

std::int64_t round_limit(std::optional<std::int64_t> max_rounds) {
    if (!max_rounds) return kDefaultRounds;
    return std::clamp<std::int64_t>(*max_rounds, 1, kMostRounds);
}

bool something_in_flight(std::vector<ChatMessage> const& messages, std::vector<std::string> const& cids) {
    for (auto const& message : messages) {
        if (is_pending_approval(message)) return true;
        auto const cid = message_cid(message);
        if (std::find(cids.begin(), cids.end(), cid) == cids.end()) continue;
        auto const* tools = json::member(message, "acp_tools");
        if (!tools || !tools->is_array()) continue;
        for (auto const& entry : *tools) {
            auto const status = json::text_or_empty(entry, "status");
            if ((status == "in_progress" || status == "pending") && !is_tools_startup(entry)) return true;
        }
    }
    return false;
}

Task<bool> run_turn(std::string prompt, TurnHandle turn, bool rerun) {
    auto const hold = turn->workspace ? turn->workspace->hold_awake() : std::nullopt;
    co_await open_run(turn);
    co_await send_start_result(turn);
    auto const snapshot = session_snapshot(*turn->session);
    auto const heartbeat = start_card_heartbeat(*turn, snapshot);
    auto preamble = session_take_preamble(*turn->session);
    auto screen = session_take_screen(*turn->session);
    auto ended = co_await run_rounds(turn, first_round_text(preamble, screen, prompt), round_limit(snapshot.max_rounds));
    std::string const last_cid = co_await close_run(turn, heartbeat);

    bool outcome = false;
    if (ended.stalled) {
        co_await end_stalled_run(turn, last_cid, *ended.stalled);
    } else if (ended.error) {
        bool cancelled = false;
        {
            std::lock_guard lock(turn->mutex);
            cancelled = turn->state.stop_requested;
        }
        if (ended.close_first) co_await session_close_agent_session(*turn->session);
        TurnFailure failure{.error = std::move(*ended.error),
                            .cid = last_cid,
                            .preamble_taken = std::move(preamble),
                            .screen_taken = std::move(screen),
                            .prompt = std::move(prompt),
                            .rerun = rerun,
                            .cancelled = cancelled};
        RunTurn again = &run_turn;
        outcome = co_await finish_turn_error(std::move(failure), turn, std::move(again));
    } else {
        co_await end_run_normally(turn, last_cid, std::move(ended.stop_reason));
    }
    (void)hold;
    co_return outcome;
}

Task<bool> start_turn_task(std::string prompt, TurnHandle turn) {
    bool const outcome = co_await run_turn(std::move(prompt), turn, false);
    auto const cwd = session_snapshot(*turn->session).cwd;
    if (!cwd.empty() && turn->workspace) co_await turn->workspace->after_turn(cwd);
    co_return outcome;
}

}  // namespace palvenor::agent
