/*
 * Carries a session's notifications into the chat thread in two stages. Under the turn lock,
 * usage, flags and subagent tracking change and the notification becomes a list of routed updates;
 * then, under the thread's lock, apply_routed puts these into their messages. One
 * apply_session_update relies on its caller for the thread's lock, the other is a coroutine that
 * waits for it. Locks nest in the order thread, turn, session, and the turn lock is released
 * before each co_await. The drain marker functions at the end let a caller wait, with a moving
 * deadline, for a queue to reach a marker.
 */
#include "helper/agent-host/src/turn/updates.h"

#include <algorithm>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/stream/message.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/subagent_calls.h"
#include "helper/agent-host/src/turn/text_caps.h"
#include "helper/agent-host/src/turn/tool_status.h"
#include "helper/agent-host/src/turn/usage.h"

namespace palvenor::agent {

namespace {

// A plan does not count here: a message with nothing but "acp_plan" is as good as empty, because
// start_fresh_message moves the plan on before it asks.
bool holds_something(ChatMessage const& m) {
    auto const* content = json::member(m, "content");
    auto const* thinking = json::member(m, "thinking");
    auto const* tools = json::member(m, "acp_tools");
    bool const text = content != nullptr && content->is_string() && !content->get_ref<std::string const&>().empty();
    bool const thoughts = thinking != nullptr && json::is_set(*thinking);
    bool const calls = tools != nullptr && tools->is_array() && !tools->empty();
    return text || thoughts || calls;
}

// Whether an update of this kind carries the agent's own words or thoughts.
bool speaks(std::string_view kind) { return kind == "agent_message_chunk" || kind == "agent_thought_chunk"; }

// An ordinary "tool_call" opens its entry in the streamed message, so it needs no search. Later
// updates, and calls with the subagent prefix, may belong to an entry in an older message.
bool goes_to_holder(json::Value const& update) {
    auto const kind = json::text_or_empty(update, "sessionUpdate");
    if (kind == "tool_call_update") return true;
    return kind == "tool_call" && json::text_or_empty(update, "toolCallId").starts_with(kSubagentToolPrefix);
}

}  // namespace

ChatMessage new_turn_message(json::Value const& author) {
    auto m = new_streaming_message();
    m["cid"] = new_local_id();
    m["by"] = author;
    return m;
}

// When no message has the given cid, nothing is closed and the fresh message is still appended.
void start_fresh_message(std::vector<ChatMessage>& messages, std::string& cid, json::Value const& author) {
    auto fresh = new_turn_message(author);
    if (auto* old = message_by_cid(messages, cid)) {
        json::swap_remove(*old, "streaming");
        auto const* plan = json::member(*old, "acp_plan");
        // The plan has to be copied before the old message can be erased below. An empty plan
        // stays where it is.
        if (plan != nullptr && plan->is_array() && !plan->empty()) {
            fresh["acp_plan"] = *plan;
            json::swap_remove(*old, "acp_plan");
        }
        if (!holds_something(*old)) {
            // The erase leaves `old` dangling, so it is not used after this point.
            auto const index = static_cast<std::size_t>(old - messages.data());
            messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    // The lookup above needed the old cid, so it is overwritten only now, and before the move
    // empties `fresh`.
    cid = message_cid(fresh);
    messages.push_back(std::move(fresh));
}

namespace {

// Steps 9 and 10 of one notification: the updates into their messages, then the facts of the
// subagents they touched into the newest entry that stands for each.
AppliedUpdates apply_routed(Turn& turn, std::vector<ChatMessage>& messages, ToolEntryIndexes& indexes,
                            std::string const& cid, RoutedUpdates const& routed, std::int64_t now) {
    AppliedUpdates out;
    // Subagents whose facts changed without an update of their own come from `touched`; those
    // named by the updates are added to them.
    std::vector<std::string> refresh = routed.touched;
    sub_tool_call_ids(routed.updates, refresh);
    for (auto const& u : routed.updates) {
        std::string where = cid;
        auto const id = std::string(json::text_or_empty(u, "toolCallId"));
        if (goes_to_holder(u)) {
            // No holder means the streamed message, so `where` keeps the turn's cid.
            if (auto holder = message_holding_tool_call(messages, cid, id, &indexes)) where = *holder;
        }
        auto* message = message_by_cid(messages, where);
        // With the target message gone from the thread, the update is dropped and the remaining
        // ones still run.
        if (message == nullptr) continue;
        auto& index = indexes.of(where, messages);
        // An update that changed nothing also adds no timing and reports no finished tool.
        if (!handle_session_update(*message, u, &index)) continue;
        out.changed = true;
        if (tool_call_finished(u)) out.tool_finished = true;
        if (auto done = apply_tool_call_update(turn, *message, u, now, &index)) {
            // Locked only after apply_tool_call_update has returned, since that function may take
            // the turn lock itself.
            std::lock_guard lock(turn.mutex);
            set_subagent_duration(turn.state.subagents, done->first, done->second);
        }
    }
    // Sorting brings equal ids together for unique: "b", "a", "b" becomes "a", "b", and each
    // subagent is looked up once.
    std::sort(refresh.begin(), refresh.end());
    refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
    for (auto const& id : refresh) {
        std::optional<json::Value> facts;
        {
            std::lock_guard lock(turn.mutex);
            // The facts are taken out as a value, so the walk over the messages runs without the
            // turn lock.
            facts = subagent_facts(turn.state.subagents, id);
        }
        if (!facts) continue;
        // Goes from the newest message back and stops at the first entry with this id; older
        // entries keep the facts they had.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            auto const* tools = json::member(*it, "acp_tools");
            if (tools == nullptr || !tools->is_array() || tools->empty()) continue;
            auto* entry = tool_entry_by_id(*it, id, &indexes.of(json::text_or_empty(*it, "cid"), messages));
            if (entry == nullptr) continue;
            // Equal facts are not written again, so they do not count as a change and cause no
            // notice. The key is tested first because [] would insert a missing one.
            if (!entry->contains("sub") || (*entry)["sub"] != *facts) {
                (*entry)["sub"] = *facts;
                out.changed = true;
            }
            break;
        }
    }
    return out;
}

// The short result of a card's run whose reported model changed (the caller holds the turn lock).
json::Value model_change_result(TurnState const& state, SessionSnapshot const& snapshot, std::string const& thread_text,
                                std::string const& model) {
    // "ended" is false because the turn is still running when this goes out.
    json::Value result = json::Value::object();
    result["agent_id"] = snapshot.agent_id;
    result["kickoff_id"] = snapshot.kickoff_push;
    result["turn"] = turn_id(thread_text, state.since);
    result["model"] = model;
    result["billing"] = state.billing;
    result["ended"] = false;
    return result;
}

}  // namespace

AppliedUpdates apply_session_update(Turn& turn, StreamTarget& target, json::Value const& params, std::int64_t now) {
    auto const& update = json::member_or_null(params, "update");
    // A child session's notification still refreshes `last_update_ms`, but its usage and finished
    // tools stay out of the turn's own usage.
    bool const from_child = !json::text_or_empty(params, "childSessionId").empty();
    RoutedUpdates routed;
    bool fresh_first = false;
    {
        std::lock_guard lock(turn.mutex);
        turn.state.last_update_ms = now;
        if (!from_child) {
            if (json::text_or_empty(update, "sessionUpdate") == "usage_update" && turn.session)
                session_apply_usage_update(*turn.session, turn.state, update);
            // Ends the current context segment: the next "used" count starts a new peak in
            // parse_usage_meta.
            if (tool_call_finished(update)) turn.state.usage.new_segment = true;
        }
        if (is_subagent_notification(params)) routed = route_subagent_update(turn.state.subagents, params);
        else routed.updates.push_back(update);
        bool const steered = turn.state.steered && !from_child && speaks(json::text_or_empty(update, "sessionUpdate"));
        // Without a routed update there is nothing to put into a new message, so both flags stay
        // set for a later notification.
        fresh_first = (turn.state.new_message || steered) && !routed.updates.empty();
        if (fresh_first) {
            turn.state.new_message = false;
            // `steered` waits for the agent's own words. If a tool call arrives while both flags
            // are set, it clears only `new_message`, and the next words open one more message.
            if (steered) turn.state.steered = false;
        }
    }
    auto& messages = *target.messages;
    if (fresh_first) {
        start_fresh_message(messages, *target.cid, target.author);
        // Looked up again because the fresh message was moved into the list; `*target.cid` already
        // names it, so the routed updates below go there too.
        if (auto* fresh = message_by_cid(messages, *target.cid)) name_answered(turn, *fresh);
    }
    return apply_routed(turn, messages, target.tool_entries, *target.cid, routed, now);
}

Task<bool> apply_session_update(std::shared_ptr<Turn> turn, json::Value params) {
    // An empty current cid means that no message is being streamed.
    if (turn_current_cid(*turn).empty()) co_return false;
    auto const& session = *turn->session;
    auto const* sid = json::member(params, "sessionId");
    if (sid == nullptr || !sid->is_string() || !session_bound_to(session, sid->get_ref<std::string const&>()))
        co_return false;

    bool const from_child = !json::text_or_empty(params, "childSessionId").empty();
    bool const subagent = is_subagent_notification(params);
    // The update is taken out of the params unless the subagent routing still reads them.
    json::Value update;
    // [] adds a null "update" when the field is missing, which then reads as an update of no kind.
    if (auto* field = params.is_object() ? &params["update"] : nullptr) update = subagent ? *field : std::move(*field);
    // Kind, finish and mode are read here because `update` is moved into the routed list further
    // down.
    std::string const kind(json::text_or_empty(update, "sessionUpdate"));
    bool const finished = tool_call_finished(update);
    std::string reported_mode;
    if (auto const* mode = json::member(update, "currentModeId"); mode && mode->is_string())
        reported_mode = mode->get<std::string>();
    RoutedUpdates routed;
    {
        std::lock_guard lock(turn->mutex);
        auto& state = turn->state;
        state.last_update_ms = now_ms();
        if (!from_child && kind == "usage_update") session_apply_usage_update(*turn->session, state, update);
        if (!from_child && finished) state.usage.new_segment = true;
        // The first failure reported in the turn is kept; later ones do not replace it.
        if (auto name = failed_tools_server_name(update); name && !state.failed_tools_server)
            state.failed_tools_server = std::move(name);
        if (subagent) routed = route_subagent_update(state.subagents, params);
        else routed.updates.push_back(std::move(update));
    }

    // Runs after the usage was applied above, so a model named by this very notification is
    // already seen.
    if (!from_child && kind == "usage_update") {
        auto const card = session_snapshot(session);
        if (!card.card_id.empty() && !card.agent_id.empty()) {
            auto const text = co_await thread_field_text(turn->chat);
            if (!text.empty()) {
                // Locked only after the wait for the thread's text. The turn may have moved on
                // meanwhile, so the conditions below are checked on its present state.
                std::lock_guard lock(turn->mutex);
                auto& state = turn->state;
                auto const model = truncate_chars(resolved_model(state, card.model), kStatusTextCap);
                // The name is compared in its cut form, the same form that is sent. Once real
                // token counts were reported, or no message is streamed any more, no short result
                // goes out.
                if (!model.empty() && model != state.last_result_model && !state.usage.tokens_reported &&
                    !state.current_cid.empty())
                    send_turn_result(*turn, card.card_id, model_change_result(state, card, text, model));
            }
        }
    }

    // The agent's own switch of mode goes into the session record, so that a later pick of a mode is
    // compared with the mode the agent is in; nothing of the thread changes.
    if (!from_child && kind == "current_mode_update") {
        session_set_current_mode(*turn->session, std::move(reported_mode));
        co_return false;
    }
    // Touched subagents alone are reason enough to go on: their facts may need a refresh although
    // no update is left to apply.
    if (routed.updates.empty() && routed.touched.empty()) co_return false;

    if (!routed.updates.empty()) {
        bool fresh = false;
        {
            std::lock_guard lock(turn->mutex);
            // After a person's message was steered in (or tried to be), the agent's next words go
            // into a message of their own below that one.
            bool const steered = !from_child && speaks(kind) && std::exchange(turn->state.steered, false);
            // `new_message` is exchanged first, so it is cleared even when `steered` alone would
            // have been enough.
            fresh = std::exchange(turn->state.new_message, false) || steered;
        }
        if (fresh && !turn_current_cid(*turn).empty()) {
            auto const author = turn_author(*turn);
            auto locked = co_await lock_thread(turn->chat);
            // Read again because the current message may have changed while this waited for the
            // thread's lock.
            std::string cid = turn_current_cid(*turn);
            start_fresh_message(locked->messages, cid, author);
            if (auto* started = message_by_cid(locked->messages, cid)) name_answered(*turn, *started);
            // The turn learns the new cid while the thread is still locked, so nobody who holds
            // that lock sees the new message with the turn pointing at the old one.
            std::lock_guard lock(turn->mutex);
            turn->state.message_cids.push_back(cid);
            turn->state.current_cid = cid;
        }
    }

    // Read after the possible fresh start, so the updates land in the new message.
    auto const cid = turn_current_cid(*turn);
    // Taken before the wait for the thread's lock, so that this wait does not lengthen the tool
    // run times.
    auto const now = now_ms();
    AppliedUpdates applied;
    {
        auto locked = co_await lock_thread(turn->chat);
        applied = apply_routed(*turn, locked->messages, locked->tool_entries, cid, routed, now);
    }
    // The thread's lock is already released here.
    if (applied.changed) notify_turn_change(*turn, applied.tool_finished);
    co_return applied.changed;
}

// Code that takes both locks the other way round could deadlock with this. The replaced
// `last_cost` lives in the session, so the next turn adds only what it spends itself.
void session_apply_usage_update(AgentSession& session, TurnState& state, json::Value const& update) {
    std::lock_guard lock(session.mutex);
    parse_usage_meta(state.usage, update, session.state.last_cost);
    if (!state.usage.model.empty()) {
        state.model_alias_key = session.state.model;
        state.model_alias_value = state.usage.model;
    }
}

// For "mcp_startup.my%2Dtools.1" the part between the dots is "my%2Dtools", decoded to "my-tools".
// It counts only when it equals kSessionServerName; a failed start of another server gives
// nothing.
std::optional<std::string> failed_tools_server_name(json::Value const& update) {
    constexpr std::string_view prefix = "mcp_startup.";
    auto const id = json::text_or_empty(update, "toolCallId");
    auto const* status = json::member(update, "status");
    if (id.size() <= 11 || !id.starts_with(prefix)) return std::nullopt;
    if (status == nullptr || !status->is_string() || status->get_ref<std::string const&>() != "failed")
        return std::nullopt;
    auto rest = id.substr(prefix.size());
    // Without a second dot, find gives npos and the whole rest is the name.
    rest = rest.substr(0, rest.find('.'));
    std::string name(rest);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // The search goes on behind the inserted text, so a replacement is not scanned again.
        for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
            name.replace(at, from.size(), to);
    };
    replace_all("%2D", "-");
    replace_all("%5F", "_");
    if (name != kSessionServerName) return std::nullopt;
    return name;
}

std::shared_ptr<Latch> new_drain_marker(Turn& turn) {
    auto marker = std::make_shared<Latch>();
    std::lock_guard lock(turn.drain_mutex);
    turn.drain_marker = marker;
    // A step left from an earlier marker would otherwise push back the deadline of this one.
    turn.drain_step.reset();
    return marker;
}

Task<bool> wait_drain_marker(std::shared_ptr<Turn> turn, std::shared_ptr<Latch> marker, Clock::duration limit) {
    auto const made = Clock::now();
    auto deadline = [&] {
        auto from = made;
        std::lock_guard lock(turn->drain_mutex);
        // A step counts only while this marker is still the turn's current one. After a newer
        // marker has replaced it, the deadline falls back to the start of this wait plus `limit`.
        if (turn->drain_marker == marker && turn->drain_step)
            from = std::max(from, Clock::time_point(Clock::duration(turn->drain_step->load())));
        return from + limit;
    };
    for (;;) {
        // Computed anew on each pass: with a limit of 10 s and a step at 7 s, the wait that ends
        // at 10 s finds the deadline at 17 s and goes on.
        auto const until = deadline();
        // At the deadline the marker is asked once more, so one set at the last moment still
        // counts.
        if (Clock::now() >= until) co_return marker->is_set();
        if (co_await marker->wait_until(until)) co_return true;
    }
}

}  // namespace palvenor::agent
