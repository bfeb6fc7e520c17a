/*
 * Takes a claimed message from its chat to a finished turn. Both openers first settle what the
 * session needs (model, effort, lane or board repository), reopen it, and then go through one
 * shared path that checks the message is still due, stages its files and runs the turn under its
 * policy. A session that will not open leaves a notice in the thread instead of an answer, and a
 * card's kickoff also goes back to the workspace. The session is shared state, so it is read
 * through fresh snapshots after each step that may change it.
 */
#include "helper/agent-host/src/relay/open.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/queue.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/settings.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/setup/task/run.h"
#include "helper/agent-host/src/stream/attachments.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/driver.h"
#include "helper/agent-host/src/turn/state.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

using json::Value;

// The reopening, with task setup's failure as it came.
Task<std::expected<bool, SetupFailure>> reopen(HeldChatHandle chat) {
    // On success the bool is what both openers pass to start_work as `opened_anew`.
    auto brands = session_agent_brands(*chat);
    auto opened = co_await reopen_session(chat->session, std::move(brands));
    if (!opened) co_return std::unexpected(setup_failure_of(opened.error()));
    co_return *opened;
}

// Step 1 of a card's opening: the kickoff's model and effort, when the brand offers them.
Task<void> kickoff_model_and_effort(HeldChatHandle chat, ChatMessage message) {
    co_await pass_through_executor();
    auto const model = json::string_or_empty(message, "model");
    auto const effort = json::string_or_empty(message, "effort");
    if (model.empty() && effort.empty()) co_return;
    auto const agent = cached_agent(*chat->relay, session_snapshot(*chat->session).agent_id);
    if (!agent) co_return;
    // The brand is settled first, because the models and efforts on offer are looked up per brand.
    auto brand = resolve_brand(*agent, model);
    // Every argument of an awaited call is a named local here (g++ 12 may destroy a temporary twice).
    std::optional<std::string> none;
    if (!brand.empty() && brand != session_snapshot(*chat->session).brand) {
        std::optional<std::string> switched = brand;
        co_await apply_agent_choice(chat, std::move(switched), none, none);
    }
    auto kickoff_brand = resolve_brand(*agent, model);
    // When the agent and model resolve to no brand, the session's own is used, read again after
    // the possible switch above.
    if (kickoff_brand.empty()) kickoff_brand = session_snapshot(*chat->session).brand;
    // Model and effort are judged apart: a kickoff asking for an offered effort and a model that
    // is not offered still gets the effort, and the notice below speaks of the model alone.
    bool const model_offered = !model.empty() && text::contains(brand_models(*chat, kickoff_brand), model);
    bool const effort_offered = !effort.empty() && text::contains(brand_efforts(kickoff_brand), effort);
    if (effort_offered || model_offered) {
        std::optional<std::string> chosen_model;
        std::optional<std::string> chosen_effort;
        if (model_offered) chosen_model = model;
        if (effort_offered) chosen_effort = effort;
        co_await apply_agent_choice(chat, none, std::move(chosen_model), std::move(chosen_effort));
    }
    // An effort that is not offered is dropped without a notice; only a refused model is worth
    // telling the thread about.
    if (model.empty() || model_offered) co_return;
    auto const tool = brand_display_name(kickoff_brand).value_or(kickoff_brand);
    // Read after the choice was applied, so the notice names the model the session really has; an
    // empty one selects the wording that names none.
    auto const used = session_snapshot(*chat->session).model;
    auto const& locale = chat->relay->locale;
    auto const text = used.empty()
                          ? translate(locale, "card_chat.kickoff_model_unavailable_default", {{"tool", tool}, {"model", model}})
                          : translate(locale, "card_chat.kickoff_model_unavailable",
                                      {{"tool", tool}, {"model", model}, {"used", used}});
    host_log(fmt::format("agent host: a kickoff asked for {}, which {} here does not offer", model, tool));
    co_await append_thread_notice(text, chat);
}

// The opened session's work: the fresh-context notice, the staged files, the turn. False when the
// claim's last read let the message go and nothing ran.
Task<bool> start_work(HeldChatHandle chat, std::string prompt, ChatMessage message, bool opened_anew,
                      ImagesOnly images_only) {
    // Asked before the notice and the staging, so a message that was let go leaves no trace in the
    // thread. The prompt that comes back replaces the one passed in.
    auto due = co_await prompt_still_due(chat, std::move(prompt));
    if (!due) co_return false;
    prompt = std::move(*due);
    co_await note_fresh_context(chat, message, opened_anew);
    // Staging writes its results into the copy's context_refs, and the turn is then given that
    // same copy.
    ChatMessage copy = message;
    co_await stage_context_files(chat, copy, images_only);
    (void)co_await kickoff_with_policy(chat, std::move(prompt), std::move(copy));
    co_return true;
}

// A positive whole JSON number; anything else is absent.
std::optional<double> whole_positive(Value const& message, char const* key) {
    auto const& v = json::member_or_null(message, key);
    if (!v.is_number()) return std::nullopt;
    double const x = v.get<double>();
    // The negated comparison also refuses NaN. So 20 gives 20.0, while 0, -3 and 2.5 are all
    // absent.
    if (!(x > 0) || x != std::floor(x)) return std::nullopt;
    return x;
}

// The level a kickoff's `mode` asks for; empty for none.
std::string kickoff_level(Value const& message) {
    auto const& mode = json::member_or_null(message, "mode");
    if (!mode.is_string()) return {};
    auto const& m = mode.get_ref<std::string const&>();
    if (m == "autonomous" || m == "accept_edits") return m;
    // A bare "ask" counts as no level at all; it is obeyed only when `mode_set` says it was
    // chosen. Any unknown word ends as no level too.
    if (m == "ask" && json::is_set(json::member_or_null(message, "mode_set"))) return m;
    return {};
}

// The mode to return to after a kickoff when the session names no current one; empty when the
// brands table has no "ask" entry for the brand.
std::string ask_mode_of(std::string const& brand) {
    auto const& map = json::member_or_null(json::member_or_null(brands_table(), "policy_mode_map"), brand);
    return std::string(json::text_or_empty(map, "ask"));
}

// policy_mode gets the modes as one JSON array, while the session keeps them in a vector.
Value mode_array(std::vector<Value> const& modes) {
    Value out = Value::array();
    for (auto const& m : modes) out.push_back(m);
    return out;
}

}  // namespace

// Folds the setup codes into three reasons. Any code not listed becomes "tool_failed", including a
// "lane_busy" from the second reopening: the first one is dealt with before this is asked.
std::string hand_back_reason(std::string const& setup_code) {
    if (setup_code == "tools_unreachable") return "tools_unreachable";
    if (setup_code == "signed_out" || setup_code == "unlinked") return "signin";
    return "tool_failed";
}

// The claim is marked as handed back first, so that stands even when there are no host jobs or the
// workspace refuses; a refusal is only logged. The mutex is released before the call is awaited.
Task<void> hand_back_kickoff(HeldChatHandle chat, std::string cid, std::string kickoff_id, std::string reason) {
    co_await pass_through_executor();
    {
        std::lock_guard lock(chat->state_mutex);
        chat->state.claims.hand_back(cid);
    }
    if (!chat->relay->jobs) co_return;
    auto done = co_await chat->relay->jobs->defer_kickoff(std::move(kickoff_id), std::move(reason));
    if (!done) host_log(fmt::format("agent host: could not hand the kickoff back: {}", pb_error_text(done.error())));
}

Task<void> open_relayed_session(std::string prompt, HeldChatHandle chat, ChatMessage message) {
    co_await pass_through_executor();
    bool const kickoff = is_kickoff(message);
    // Model and effort come before the reopening, so the session opens with the choice already
    // made.
    if (kickoff) co_await kickoff_model_and_effort(chat, message);

    auto const kp = kickoff_push_of(message).value_or(std::string());
    auto const lane = json::string_or_empty(message, "lane");
    std::string label;
    // Built from what the kickoff asks for, not from what the session got: lane "build", model
    // "m1" and no effort give "build|m1|". Without a push id or a lane the label stays empty.
    if (!kp.empty() && !lane.empty())
        label = fmt::format("{}|{}|{}", lane, json::string_or_empty(message, "model"),
                            json::string_or_empty(message, "effort"));
    session_set_place(*chat->session, std::move(label), kickoff ? IsTask::Yes : IsTask::No, message);

    auto opened = co_await reopen(chat);
    auto const cid = message_cid(message);
    // A busy lane is no failure to show the user: once the deferral succeeds, this ends without a
    // notice. A message without a push id has nothing to defer and takes the failure path below.
    if (!opened && opened.error().code == "lane_busy" && !kp.empty()) {
        {
            std::lock_guard lock(chat->state_mutex);
            chat->state.claims.hand_back(cid);
        }
        // Starts as an error, so a relay without host jobs goes the same way as a refused
        // deferral.
        std::expected<void, PbError> deferred = std::unexpected(PbError{"no host jobs", 0, {}});
        if (chat->relay->jobs) deferred = co_await chat->relay->jobs->defer_kickoff(kp, std::string("lane_busy"));
        if (deferred) co_return;
        host_log(fmt::format("agent host: the lane's queue did not take the kickoff back ({}); it runs on its own",
                             pb_error_text(deferred.error())));
        // The key is dropped before the second try, so the kickoff no longer waits on the busy
        // lane.
        session_clear_lane_key(*chat->session);
        opened = co_await reopen(chat);
    }
    // Reached by a first failure other than a deferred lane, or by a failed second try. The notice
    // comes before the hand-back, and a message without a push id gets the notice alone.
    if (!opened) {
        auto const failure = opened.error();
        host_log(fmt::format("agent host: a relayed session would not open: {}", failure.message));
        co_await append_thread_notice(setup_failure(*chat, failure), chat, InPlaceOfAnswer::Yes);
        if (!kp.empty()) co_await hand_back_kickoff(chat, cid, kp, hand_back_reason(failure.code));
        co_return;
    }

    bool const worked = co_await start_work(chat, std::move(prompt), std::move(message), *opened, ImagesOnly::Yes);
    std::shared_ptr<SessionOpener> opener;
    {
        // The shared pointer is copied under the mutex, so the opener stays alive while it is
        // awaited below without the lock.
        std::lock_guard lock(chat->session->mutex);
        opener = chat->session->opener;
    }
    if (!opener) co_return;
    auto snapshot = session_snapshot(*chat->session);
    // A lane opened for a message this computer let go is released, not counted as a finished task.
    if (co_await opener->settle_task_lane(std::move(snapshot), worked && last_turn_ended_normally(*chat->turn)))
        session_forget_binding(*chat->session);
}

Task<void> open_plain_chat(std::string prompt, HeldChatHandle chat, ChatMessage message) {
    co_await pass_through_executor();
    // Only an automation brings its own model and effort here; the same fields on another message
    // leave the session's choice alone.
    if (json::is_set(json::member_or_null(message, "automation"))) {
        auto model = json::string_or_empty(message, "model");
        auto effort = json::string_or_empty(message, "effort");
        if (!model.empty() || !effort.empty()) {
            std::optional<std::string> none, chosen_model, chosen_effort;
            if (!model.empty()) chosen_model = model;
            if (!effort.empty()) chosen_effort = effort;
            co_await apply_agent_choice(chat, none, std::move(chosen_model), std::move(chosen_effort));
        }
    }
    auto const board = std::string(json::text_or_empty(json::member_or_null(message, "relay_scope"), "board"));
    // A new board closes the agent session, so the reopening below starts from that board's
    // repository. The same board, or none, keeps the session as it is. Without host jobs the
    // repository is recorded as empty.
    if (!board.empty() && board != session_snapshot(*chat->session).board_id) {
        std::string repo;
        if (chat->relay->jobs) repo = co_await chat->relay->jobs->board_repo_remote(board);
        session_set_board_repo(*chat->session, board, std::move(repo));
        co_await session_close_agent_session(*chat->session);
    }
    auto opened = co_await reopen(chat);
    if (!opened) {
        host_log(fmt::format("agent host: a relayed session would not open: {}", opened.error().message));
        co_await append_thread_notice(setup_failure(*chat, opened.error()), chat, InPlaceOfAnswer::Yes);
        co_return;
    }
    // Noted only once the session is open, and before the turn that it is meant for.
    auto const screen = std::string(json::text_or_empty(json::member_or_null(message, "relay_context"), "screen"));
    if (!screen.empty()) session_note_screen(*chat->session, screen);
    (void)co_await start_work(chat, std::move(prompt), std::move(message), *opened, ImagesOnly::No);
}

Task<bool> kickoff_with_policy(HeldChatHandle chat, std::string prompt, ChatMessage message) {
    auto& session = *chat->session;
    auto const& locale = chat->relay->locale;
    // Taken before the turn, so a fallback answer names the agent the message started with.
    auto const first = session_snapshot(session);
    std::string brand;
    if (auto const agent = cached_agent(*chat->relay, first.agent_id)) brand = resolve_brand(*agent, "");
    if (brand.empty()) brand = first.brand;

    auto const& refs = json::member_or_null(message, "context_refs");
    auto text = user_text_with_attachments(prompt, refs);

    std::string restore_mode;
    // Other messages skip all of this: they run in the session's present mode, and `restore_mode`
    // stays empty so nothing is put back afterwards.
    if (json::is_set(json::member_or_null(message, "kickoff")) || json::is_set(json::member_or_null(message, "automation"))) {
        session_set_kickoff_policy(session, whole_positive(message, "max_rounds"), whole_positive(message, "timeout_min"),
                                   json::string_or_empty(message, "kickoff_push"));
        auto const asked = kickoff_level(message);
        if (!asked.empty()) {
            // The owner's ceiling lowers the workspace's level before anything uses it.
            auto const level = within_permission_ceiling(*chat, asked).text;
            // Recorded even when no mode is found for it below; the session then simply keeps its
            // mode.
            session_set_kickoff_level(session, level);
            auto const now = session_snapshot(session);
            auto const chosen = policy_mode(brand, level, mode_array(now.modes));
            if (!chosen.mode.empty()) {
                // Compared with the level asked for, not the lowered one, so the ceiling's cut is
                // announced too: "autonomous" asked and "accept_edits" allowed posts the notice
                // even if the agent offers "accept_edits".
                if (chosen.level_used != asked)
                    co_await post_policy_notice(chat->thread, translate(locale, "card_chat.kickoff.mode_degraded"));
                // With `mode_stays` the level becomes the session's own and outlives the turn, so
                // no mode is remembered for restoring.
                if (json::is_set(json::member_or_null(message, "mode_stays"))) {
                    auto done = co_await session_apply_permission_level(session, level);
                    if (!done) {
                        host_log(fmt::format("agent host: the queue's permission level failed: {}", done.error().text));
                        co_await post_policy_notice(chat->thread, translate(locale, "card_chat.kickoff.mode_failed"));
                    }
                } else if (chosen.mode != now.current_mode) {
                    // Remembered before the switch, since the snapshot's mode is the one to return
                    // to.
                    restore_mode = now.current_mode.empty() ? ask_mode_of(brand) : now.current_mode;
                    auto done = co_await session_set_mode(session, chosen.mode);
                    if (!done) {
                        host_log(fmt::format("agent host: kickoff permission mode failed: {}", done.error().text));
                        co_await post_policy_notice(chat->thread, translate(locale, "card_chat.kickoff.mode_failed"));
                        // The switch did not happen, so there is nothing to undo. The turn still
                        // runs, in the mode the session had.
                        restore_mode.clear();
                    }
                }
            }
        }
    }

    // Once the host's stop began, the message waits for the next run or another computer.
    bool const flag = chat->relay->stopping.load() ? false : co_await start_turn_task(std::move(text), chat->turn);

    // The level is read again after the turn: if it was cleared meanwhile, the kickoff no longer
    // governs the session and its mode is left alone.
    if (!restore_mode.empty() && !session_snapshot(session).kickoff_level.empty()) {
        auto done = co_await session_set_mode(session, restore_mode);
        if (!done) {
            host_log(fmt::format("agent host: kickoff permission mode restore failed: {}", done.error().text));
            // A session stuck in the kickoff's mode must not serve the next message, so it is
            // closed and has to be reopened.
            co_await session_close_agent_session(session);
        }
    }
    // Must follow the restore, whose condition reads the level that goes with the kickoff's
    // policy.
    session_clear_kickoff(session);

    // A stopping host gave false above, so a message left for later gets no fallback answer
    // either.
    if (flag) {
        auto content = translate(locale, "wardhold2.pulse.error");
        Value by = Value::object();
        by["kind"] = "acp";
        by["agent"] = first.agent_id;
        by["name"] = first.agent_name;
        by["machine"] = chat->relay->machine;
        Value answer = Value::object();
        answer["role"] = "assistant";
        answer["by"] = std::move(by);
        answer["content"] = std::move(content);
        name_answered(*chat->turn, answer);
        // Locked only now that the answer is complete, so the thread is held just for the append.
        auto locked = co_await lock_thread(chat->thread);
        locked->messages.push_back(std::move(answer));
    }
    co_return flag;
}

}  // namespace palvenor::agent
