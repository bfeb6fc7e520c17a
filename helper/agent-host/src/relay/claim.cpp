#include "helper/agent-host/src/relay/claim.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/lapse.h"
#include "helper/agent-host/src/relay/open.h"
#include "helper/agent-host/src/relay/queue.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/settings.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/messages.h"

namespace palvenor::agent {

namespace {

using json::Value;

bool is_level(std::string const& text) {
    auto const levels = permission_levels();
    return std::find(levels.begin(), levels.end(), text) != levels.end();
}

// The device a claim names; empty for none.
std::string claimer(Value const& claim) { return std::string(json::text_or_empty(claim, "device")); }

void forget_written_claim(HeldChat& chat, std::string const& cid) {
    std::lock_guard lock(chat.state_mutex);
    chat.state.claims_written.erase(cid);
}

// The thread's copy of the message loses its claim, as stored: its sync does not write the claim back.
Task<void> clear_local_claim(HeldChatHandle chat, std::string cid) {
    auto locked = co_await lock_thread(chat->thread);
    auto* message = message_by_cid(locked->messages, cid);
    if (!message || !message->is_object() || !message->contains("relay_claim")) co_return;
    message->erase("relay_claim");
    if (auto stored = locked->synced.find(cid); stored != locked->synced.end()) stored->second.text = history_json(*message);
}

// The stored message goes on the relay's watch: a claim in it may never be answered (another
// computer's, which lapses when that computer is gone, or this computer's own, left standing), so
// the catch-up reads its thread again until it is answered or taken.
Task<void> watch_stored_message(HeldChatHandle chat, std::string stored_id) {
    auto const thread_id = co_await thread_field_text(chat->thread);
    chat->relay->watch_message(std::move(stored_id), thread_id);
}

// A message this computer lets go while its claim may stand in the stored record: the claim is taken
// back out (the record's `extra` written again without it, the record's writer left as it is; another
// computer's claim stays), each try a read and a write, retried after the retry delay; the thread's
// copy loses the claim too, so that the message is free for the next offer, here or on another
// computer. Tries that all fail leave the message on the watch: the catch-up takes it up again.
Task<void> take_claim_back(HeldChatHandle chat, std::string cid) {
    std::string stored_id;
    {
        std::lock_guard lock(chat->state_mutex);
        auto const it = chat->state.claims_written.find(cid);
        if (it == chat->state.claims_written.end()) co_return;
        stored_id = it->second;
        chat->state.claims_written.erase(it);
    }
    auto& relay = *chat->relay;
    auto const limits = relay.options.flow;
    for (std::uint32_t tries = 1; relay.jobs; ++tries) {
        auto done = co_await take_stored_claim_back(relay, stored_id);
        if (done) break;
        if (tries >= limits.claim_tries) {
            host_log(fmt::format("agent host: could not take back the claim of message {}: {}", cid,
                                 pb_error_text(done.error())));
            co_await watch_stored_message(chat, stored_id);
            break;
        }
        co_await sleep_for(std::max(std::chrono::milliseconds(limits.retry_unit * relay_retry_delay(false, tries)),
                                    limits.claim_settle));
    }
    co_await clear_local_claim(chat, cid);
}

// How a claim that got no clear answer from the workspace ends: the message waits and its handling
// runs again after the retry delay, until the tries are used up.
Task<void> retry_later(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                       std::string cid, std::string error) {
    co_await pass_through_executor();
    auto const limits = chat->relay ? chat->relay->options.flow : RelayFlowLimits{};
    std::uint32_t tries = 0;
    {
        std::lock_guard lock(chat->state_mutex);
        tries = ++chat->state.claim_read_failures[cid];
        if (tries >= limits.claim_tries) {
            chat->state.claim_read_failures.erase(cid);
            chat->state.pending_cids.erase(cid);
        }
    }
    chat->claim_running.store(false);
    if (tries >= limits.claim_tries) {
        host_log(fmt::format("agent host: could not settle the claim of message {}: {}", cid, error));
        // Let go for now, not for good: the catch-up offers it again once the workspace answers.
        co_await watch_message_of(chat, cid);
        co_await take_claim_back(chat, cid);
        co_await run_next_batch(std::move(chat));
        co_return;
    }
    // A claim written meanwhile is read again no sooner than the settle period after it was written.
    auto const delay = std::max(std::chrono::milliseconds(limits.retry_unit * relay_retry_delay(false, tries)),
                                limits.claim_settle);
    auto later = [](HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                    std::chrono::milliseconds delay) -> Task<void> {
        co_await sleep_for(delay);
        spawn_with_chat(*chat, std::move(message), std::move(batch));
    };
    // A try that falls due after the host's stop began never comes: the stop ends it.
    start_chat_task(*chat, "delayed claim", later(chat, std::move(message), std::move(batch), delay));
}

void forget_read_failures(HeldChat& chat, std::string const& cid) {
    std::lock_guard lock(chat.state_mutex);
    chat.state.claim_read_failures.erase(cid);
}

// The message is not this computer's: it no longer waits here, and a claim this computer may have
// left in its stored record is taken back.
Task<void> decline(HeldChatHandle chat, std::string cid) {
    co_await pass_through_executor();
    {
        std::lock_guard lock(chat->state_mutex);
        chat->state.pending_cids.erase(cid);
        chat->state.claim_read_failures.erase(cid);
    }
    chat->claim_running.store(false);
    co_await take_claim_back(chat, cid);
    co_await run_next_batch(std::move(chat));
}

// The message was taken by its stored claim: until that claim is read once more before the work
// starts, the thread's sync leaves the message's record alone (its stamped copy counts as stored), so
// that no write of this computer's puts its claim back over a later one.
Task<void> hold_stored_claim(HeldChatHandle chat, std::string cid, std::string stored_id) {
    StoredClaimCheck check{cid, std::move(stored_id), {}, {}};
    {
        auto locked = co_await lock_thread(chat->thread);
        auto const* message = message_by_cid(locked->messages, cid);
        auto const stored = locked->synced.find(cid);
        if (message && stored != locked->synced.end()) {
            check.synced_before = stored->second.text;
            check.synced_held = history_json(*message);
            stored->second.text = check.synced_held;
        }
    }
    std::lock_guard lock(chat->state_mutex);
    chat->state.claim_check = std::move(check);
}

// The sync may write the message again (with its claim and the changes the claim made to it).
Task<void> release_stored_claim(HeldChatHandle chat, StoredClaimCheck check) {
    if (check.synced_held.empty()) co_return;
    {
        auto locked = co_await lock_thread(chat->thread);
        auto const stored = locked->synced.find(check.cid);
        if (stored == locked->synced.end() || stored->second.text != check.synced_held) co_return;
        stored->second.text = check.synced_before;
    }
    notify_thread_watchers(chat->thread);
}

// The workspace's `folders` pick, when this computer may work there: resolved through the storage
// roots, inside a storage root, a clone root or the session's own worktree.
Task<std::optional<std::string>> usable_folder(HeldChatHandle chat, std::string pick) {
    auto const snapshot = session_snapshot(*chat->session);
    if (snapshot.cwd_kind == "worktree" && !snapshot.cwd.empty() && paths::is_full_path(pick) &&
        folder_counts(std::filesystem::path(pick), {}, {}, std::filesystem::path(snapshot.cwd)))
        co_return pick;
    if (!chat->relay->jobs) co_return std::nullopt;
    auto folder = co_await chat->relay->jobs->task_folder(std::string(), pick);
    if (!folder) co_return std::nullopt;
    co_return folder->string();
}

// The message's `folders`: this computer's pick becomes the session's working folder when it may work
// there (an empty pick clears it); a changed folder closes the bound agent session.
Task<void> apply_folders(HeldChatHandle chat, Value folders) {
    co_await pass_through_executor();
    auto const helper = chat->relay->jobs ? chat->relay->jobs->own_helper_id() : std::string();
    auto const tags = claimant_tags(chat->relay->device, helper);
    auto pick = pick_folder_path(folders, tags);
    if (!pick.empty()) {
        auto usable = co_await usable_folder(chat, pick);
        if (!usable) {
            // The folder look-up names a full path outside the roots itself.
            if (!paths::is_full_path(pick))
                host_log(fmt::format("agent host: the folder {} is outside this computer's storage roots", pick));
            co_return;
        }
        pick = std::move(*usable);
    }
    bool changed = false;
    bool bound = false;
    {
        std::lock_guard lock(chat->session->mutex);
        auto& s = chat->session->state;
        if (s.chosen_folder != pick) {
            s.chosen_folder = pick;
            changed = true;
        }
        bound = !s.session_id.empty();
    }
    if (changed && bound) co_await session_close_agent_session(*chat->session);
    if (changed && !pick.empty()) host_log(fmt::format("agent host: the session works in {}", pick));
}

// Step 10's level or mode: a level is set as the session's own (lowered to the ceiling), else a mode.
Task<bool> apply_deferred_level(HeldChatHandle chat) {
    std::string mode, level;
    {
        std::lock_guard lock(chat->state_mutex);
        if (auto& d = chat->state.deferred_settings) {
            mode = std::exchange(d->mode, std::string());
            level = std::exchange(d->level, std::string());
        }
    }
    if (level.empty() && mode.empty()) co_return false;
    std::expected<void, Error> done;
    if (!level.empty()) {
        level = within_permission_ceiling(*chat, level).text;
        done = co_await session_apply_permission_level(*chat->session, level);
    } else {
        done = co_await apply_relay_level_capped(chat, mode);
    }
    if (!done) host_log(fmt::format("agent host: a remote permission level failed: {}", done.error().text));
    co_return true;
}

Task<void> finish_claim(HeldChatHandle chat) {
    co_await pass_through_executor();
    // The work never started (the session did not open): the message's record is written as usual.
    std::optional<StoredClaimCheck> unchecked;
    {
        std::lock_guard lock(chat->state_mutex);
        unchecked = std::exchange(chat->state.claim_check, std::nullopt);
    }
    if (unchecked) co_await release_stored_claim(chat, std::move(*unchecked));
    chat->claim_running.store(false);
    notify_thread_watchers(chat->thread);
    co_await publish_relay_state(chat);
    bool const asked_level = co_await apply_deferred_level(chat);

    auto const snapshot = session_snapshot(*chat->session);
    if (!chat->claim_running.load() && !snapshot.busy) {
        std::optional<DeferredRelaySettings> deferred;
        {
            std::lock_guard lock(chat->state_mutex);
            deferred = std::exchange(chat->state.deferred_settings, std::nullopt);
            if (deferred) chat->state.clear_relay_config = true;
        }
        if (deferred) {
            auto model = deferred->model;
            auto effort = deferred->effort;
            if (model && *model == snapshot.model) model.reset();
            if (effort && *effort == snapshot.effort) effort.reset();
            std::optional<std::string> no_brand;  // a named local: g++ 12 may destroy a temporary twice
            if (model || effort) co_await apply_agent_choice(chat, no_brand, std::move(model), std::move(effort));
            co_await publish_relay_state(chat);
        }
    } else {
        bool const dropped = drop_deferred_settings_in_effect(*chat, snapshot);
        if (dropped || asked_level) co_await publish_relay_state(chat);
    }
    co_await run_next_batch(std::move(chat));
}

// How the claim written into a stored message came out.
struct StoredClaim {
    enum class Outcome {
        Kept,       // this computer's claim read back after the settle period
        Taken,      // another computer's claim read back (`claim`)
        Free,       // no claim read back: it was taken out meanwhile
        Unread,     // the read-back failed: whether the claim stands is not known
        Gone,       // the message went
        Unwritten,  // the write failed (it may have landed all the same)
    } outcome;
    Value claim;        // what was read back
    std::string error;  // why it was not written or not read
};

// The workspace has no conditional write: two computers can both read a stored message as free and
// both write their claims. So the claim goes into the stored message, and after the settle period, in
// which the claim of another computer that read the message at the same time lands as well, the
// message is read again: the computer whose claim is there goes on, whatever its write took, so the
// last claim to land always answers. Until the outcome is known the claim counts as written here.
Task<StoredClaim> write_stored_claim(HeldChat& chat, std::string const& cid, std::string stored_id, Value extra,
                                     Value claim) {
    using enum StoredClaim::Outcome;
    auto& relay = *chat.relay;
    if (!extra.is_object()) extra = Value::object();
    extra["relay_claim"] = claim;
    // `extra` alone: the record's `device` keeps naming the computer that wrote the message.
    Value body{{"extra", std::move(extra)}};
    // Once the host's stop began no claim is written: the message is left to the next run or another
    // computer.
    if (relay.stopping.load()) co_return StoredClaim{Unwritten, {}, "the agent host is stopping"};
    {
        std::lock_guard lock(chat.state_mutex);
        chat.state.claims_written[cid] = stored_id;
    }
    auto written = co_await relay.jobs->patch_message(stored_id, std::move(body));
    if (!written) co_return StoredClaim{written.error().status == 404 ? Gone : Unwritten, {}, pb_error_text(written.error())};
    co_await sleep_for(relay.options.flow.claim_settle);
    auto again = co_await relay.jobs->message_record(std::move(stored_id));
    if (!again) co_return StoredClaim{again.error().status == 404 ? Gone : Unread, {}, pb_error_text(again.error())};
    auto now = json::member_or_null(json::member_or_null(*again, "extra"), "relay_claim");
    auto const by = claimer(now);
    if (by == relay.device) co_return StoredClaim{Kept, std::move(now), {}};
    if (!by.empty()) co_return StoredClaim{Taken, std::move(now), {}};
    co_return StoredClaim{Free, {}, {}};
}

// What the workspace holds of a thread's waiting messages as a claim starts.
struct ThreadWaiting {
    std::optional<std::string> error;  // the thread's messages could not be read
    // Stored ids, in the thread's order, of the messages that wait: free ones, those whose other
    // computer's claim lapsed, and this computer's own claims from before this run; none answered.
    std::vector<std::string> ids;
    std::vector<std::string> bound;     // those another computer's claim still holds
};

// Notes that this computer saw another computer's claim of the stored message, so that the claim's
// standing, and its computer's presence's, count from now (the same count the catch-up reads).
Task<bool> note_claim_seen(Relay& relay, std::string const& stored_id, Value const& claim) {
    if (!relay.jobs) co_return true;
    auto const listed = co_await relay.jobs->listed_desktops();
    co_return claim_binds_now(relay, stored_id, claim, listed, relay.wall_now(), relay.steady_now());
}

// The thread's waiting messages as the workspace holds them, read now: what answers a message is
// `answered_messages`' rule; another computer's claim binds as the catch-up judges it, with the same
// sightings.
Task<ThreadWaiting> thread_waiting(HeldChatHandle chat, std::string thread_id) {
    auto& relay = *chat->relay;
    ThreadWaiting out;
    auto const now = relay.wall_now();
    auto page = co_await relay.jobs->recent_messages(thread_id, window_start_text(now - kLookBackMs));
    if (!page) {
        out.error = pb_error_text(page.error());
        co_return out;
    }
    std::set<std::string> claimed_here;
    std::map<std::string, std::string> cid_of;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& r : *page) {
            std::string const id(json::text_or_empty(r, "id"));
            cid_of[id] = string_map_get(*locked, id);
        }
    }
    {
        std::lock_guard lock(chat->state_mutex);
        claimed_here = chat->state.claimed_cids;
    }
    std::set<std::string> waiting;
    for (auto const& m : unseen_messages(*page, relay.device)) waiting.insert(std::string(json::text_or_empty(m, "id")));
    std::optional<Records> listed;
    for (auto const& m : claimed_without_reply(*page, relay.device)) {
        std::string const id(json::text_or_empty(m, "id"));
        auto const& claim = json::member_or_null(json::member_or_null(m, "extra"), "relay_claim");
        if (claimer(claim) == relay.device) {
            // Claimed in this run: being answered here, or answered and not stored yet.
            if (!claimed_here.contains(cid_of[id])) waiting.insert(id);
            continue;
        }
        if (!listed) listed = co_await relay.jobs->listed_desktops();
        if (claim_binds_now(relay, id, claim, *listed, now, relay.steady_now())) {
            out.bound.push_back(id);
        } else {
            waiting.insert(id);  // its claim lapsed
        }
    }
    for (auto const& r : *page) {
        std::string const id(json::text_or_empty(r, "id"));
        if (waiting.contains(id)) out.ids.push_back(id);
    }
    co_return out;
}

// Whether the thread holds a person's message besides `given` that this run did not claim: only then
// may another one wait with them, and the thread's messages are read.
Task<bool> others_may_wait(HeldChatHandle chat, std::vector<ChatMessage> const& given) {
    std::set<std::string> cids;
    for (auto const& m : given) cids.insert(message_cid(m));
    std::vector<std::string> people;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& m : locked->messages)
            if (json::text_or_empty(m, "role") == "user" && !cids.contains(message_cid(m))) people.push_back(message_cid(m));
    }
    std::lock_guard lock(chat->state_mutex);
    co_return std::ranges::any_of(people, [&](std::string const& cid) { return !chat->state.claimed_cids.contains(cid); });
}

// The thread's copies of the waiting messages with those handed to the claim, in the thread's
// order; a kickoff goes alone (first) or ends the batch before it, as the relay queue takes them.
Task<std::vector<ChatMessage>> whole_batch(HeldChatHandle chat, ThreadWaiting const& waiting,
                                           std::vector<ChatMessage> const& given) {
    std::set<std::string> given_cids;
    for (auto const& m : given) given_cids.insert(message_cid(m));
    std::set<std::string> const ids(waiting.ids.begin(), waiting.ids.end());
    std::vector<ChatMessage> whole;
    auto locked = co_await lock_thread(chat->thread);
    for (auto const& m : locked->messages) {
        if (json::text_or_empty(m, "role") != "user") continue;
        auto const cid = message_cid(m);
        if (!given_cids.contains(cid) && !ids.contains(string_map_get_hashed(*locked, cid))) continue;
        if (auto const push = kickoff_push_of(m); push && !push->empty()) {
            if (whole.empty()) whole.push_back(m);
            break;
        }
        whole.push_back(m);
    }
    co_return whole;
}

// The message and those waiting with it are let be for another computer's claim on one of them:
// none waits here any more, a claim this computer wrote into one of them on an earlier try is taken
// back, and all are watched together, so that they are taken together once that claim no longer binds.
Task<void> let_be_together(HeldChatHandle chat, ThreadWaiting const& waiting, std::vector<ChatMessage> const& given) {
    auto const thread_id = co_await thread_field_text(chat->thread);
    for (auto const& id : waiting.ids) chat->relay->watch_message(id, thread_id);
    for (auto const& id : waiting.bound) chat->relay->watch_message(id, thread_id);
    for (auto const& m : given) (void)co_await watch_message_of(chat, message_cid(m));
    {
        std::lock_guard lock(chat->state_mutex);
        for (auto const& m : given) {
            chat->state.pending_cids.erase(message_cid(m));
            chat->state.claim_read_failures.erase(message_cid(m));
        }
    }
    chat->claim_running.store(false);
    for (auto const& m : given) co_await take_claim_back(chat, message_cid(m));
    co_await run_next_batch(std::move(chat));
}

// The turn's run answers the stored messages of `taken`.
Task<void> set_reply_to(HeldChatHandle chat, std::vector<ChatMessage> const& taken) {
    std::vector<std::string> ids;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& m : taken)
            if (auto id = string_map_get_hashed(*locked, message_cid(m)); !id.empty()) ids.push_back(std::move(id));
    }
    std::lock_guard lock(chat->turn->mutex);
    chat->turn->state.reply_to = std::move(ids);
}

// The texts as one text of paragraphs, blank lines between them.
std::string paragraphs(std::vector<std::string> const& texts) {
    std::string out;
    for (auto const& t : texts) {
        if (!out.empty()) out += "\n\n";
        out += t;
    }
    return out;
}

}  // namespace

Task<bool> inbound_thread_is_ours(HeldChatHandle chat, bool first_kickoff) {
    if (!first_kickoff) co_return co_await relay_serves_thread(chat);
    auto const [backend, seen] = co_await thread_backend_and_seen(chat);
    (void)seen;
    co_return co_await relay_thread_if_ours(*chat->relay, backend);
}

Task<void> mark_local_claim(Value claim, HeldChatHandle chat, std::string cid) {
    co_await pass_through_executor();
    auto locked = co_await lock_thread(chat->thread);
    auto* message = message_by_cid(locked->messages, cid);
    if (!message) co_return;
    (*message)["relay_claim"] = std::move(claim);
    // The claim is the workspace's word: this computer's sync does not write it over the stored message.
    if (auto stored = locked->synced.find(cid); stored != locked->synced.end()) stored->second.text = history_json(*message);
}

Task<bool> watch_message_of(HeldChatHandle chat, std::string cid) {
    std::string stored_id;
    {
        auto locked = co_await lock_thread(chat->thread);
        stored_id = string_map_get_hashed(*locked, cid);
    }
    if (stored_id.empty()) co_return false;
    co_await watch_stored_message(std::move(chat), std::move(stored_id));
    co_return true;
}

Task<std::expected<void, PbError>> take_stored_claim_back(Relay& relay, std::string stored_id) {
    auto stored = co_await relay.jobs->message_record(stored_id);
    if (!stored) {
        if (stored.error().status == 404) co_return std::expected<void, PbError>{};
        co_return std::unexpected(stored.error());
    }
    auto extra = json::member_or_null(*stored, "extra");
    if (!extra.is_object() || claimer(json::member_or_null(extra, "relay_claim")) != relay.device)
        co_return std::expected<void, PbError>{};
    extra.erase("relay_claim");
    auto written = co_await relay.jobs->patch_message(std::move(stored_id), Value{{"extra", std::move(extra)}});
    if (!written && written.error().status != 404) co_return std::unexpected(written.error());
    co_return std::expected<void, PbError>{};
}

Task<bool> stored_claim_still_ours(HeldChatHandle chat) {
    std::optional<StoredClaimCheck> check;
    {
        std::lock_guard lock(chat->state_mutex);
        check = std::exchange(chat->state.claim_check, std::nullopt);
    }
    if (!check) co_return true;
    auto& relay = *chat->relay;
    if (relay.jobs) {
        auto stored = co_await relay.jobs->message_record(check->stored_id);
        auto const claim = stored ? json::member_or_null(json::member_or_null(*stored, "extra"), "relay_claim") : Value();
        auto const by = claimer(claim);
        if (!by.empty() && by != relay.device) {
            host_log(fmt::format("agent host: another computer's claim of message {} landed after this one's; "
                                 "this one lets it go",
                                 check->cid));
            co_await mark_local_claim(claim, chat, check->cid);
            {
                std::lock_guard lock(chat->state_mutex);
                chat->state.claimed_cids.erase(check->cid);  // not this computer's any more
            }
            co_await watch_stored_message(chat, check->stored_id);
            co_return false;
        }
    }
    co_await release_stored_claim(chat, std::move(*check));
    co_return true;
}

Task<void> note_thread_claims(HeldChatHandle chat) {
    auto& relay = *chat->relay;
    std::vector<std::pair<std::string, Value>> claims;  // stored id, claim
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& m : locked->messages) {
            if (json::text_or_empty(m, "role") != "user") continue;
            auto const& claim = json::member_or_null(m, "relay_claim");
            auto const by = claimer(claim);
            if (by.empty() || by == relay.device) continue;
            if (auto id = string_map_get_hashed(*locked, message_cid(m)); !id.empty()) claims.emplace_back(std::move(id), claim);
        }
    }
    if (claims.empty() || !relay.jobs) co_return;
    auto const listed = co_await relay.jobs->listed_desktops();
    for (auto const& [id, claim] : claims)
        (void)claim_binds_now(relay, id, claim, listed, relay.wall_now(), relay.steady_now());
}

Task<std::expected<void, Error>> apply_relay_level_capped(HeldChatHandle chat, std::string mode_or_level) {
    auto allowed = within_permission_ceiling(*chat, mode_or_level);
    if (allowed.lowered) co_return co_await session_apply_permission_level(*chat->session, std::move(allowed.text));
    if (is_level(mode_or_level)) co_return co_await session_apply_permission_level(*chat->session, std::move(mode_or_level));
    co_return co_await session_apply_relay_mode(*chat->session, std::move(mode_or_level));
}

Task<void> claim_relay(ChatMessage message, std::optional<std::vector<ChatMessage>> batch, HeldChatHandle chat) {
    co_await pass_through_executor();
    // 1. One claim per chat: another one running picks up what waits when it ends.
    if (chat->claim_running.exchange(true)) co_return;
    auto cid = message_cid(message);
    auto& relay = *chat->relay;

    // 3. Ownership by the stored backend. A failed read decides nothing.
    std::optional<std::string> read_failure;
    auto const record_id = co_await thread_field_text(chat->thread);
    if (!record_id.empty() && relay.jobs) {
        auto record = co_await relay.jobs->thread_record(record_id);
        if (record) {
            if (!backend_is_ours(json::member_or_null(*record, "backend"), local_agent_ids(relay))) {
                co_await decline(chat, cid);
                co_return;
            }
        } else {
            read_failure = pb_error_text(record.error());
        }
    }

    // 4. The kickoff claim.
    bool kickoff_answered = false;
    auto const kp = kickoff_push_of(message).value_or(std::string());
    if (!kp.empty() && relay.jobs) {
        auto answer = co_await relay.jobs->claim_kickoff(kp, relay.device);
        if (!answer) {
            host_log(fmt::format("agent host: could not ask for the kickoff, reading its claim instead: {}",
                                 pb_error_text(answer.error())));
        } else if (auto const& claimed = json::member_or_null(*answer, "claimed"); claimed.is_boolean()) {
            auto const& device = json::member_or_null(*answer, "device");
            bool const names_here = device.is_string() && device.get_ref<std::string const&>() == relay.device;
            if (claimed.get<bool>() || names_here) {
                kickoff_answered = true;
            } else {
                if (device.is_string() && !device.get_ref<std::string const&>().empty()) {
                    Value claim{{"device", device}};
                    co_await mark_local_claim(std::move(claim), chat, cid);
                }
                co_await decline(chat, cid);
                co_return;
            }
        }
    }
    if (!kickoff_answered && read_failure) {
        co_await retry_later(chat, std::move(message), std::move(batch), cid, *read_failure);
        co_return;
    }

    // The thread's waiting messages are taken whole: with this one, every message of the thread that
    // waits (lapsed claims among them) in one prompt; none while another computer's claim on one of
    // them binds. The claim is then settled on the first of them, which every computer that takes
    // the thread's waiting messages starts with.
    std::optional<ThreadWaiting> waiting;
    std::vector<ChatMessage> const given = batch ? *batch : std::vector<ChatMessage>{message};
    if (!kickoff_answered && relay.jobs && !record_id.empty() && co_await others_may_wait(chat, given)) {
        waiting = co_await thread_waiting(chat, record_id);
        if (waiting->error) {
            co_await retry_later(chat, std::move(message), std::move(batch), cid, *waiting->error);
            co_return;
        }
        if (!waiting->bound.empty()) {
            co_await let_be_together(chat, *waiting, given);
            co_return;
        }
        auto whole = co_await whole_batch(chat, *waiting, given);
        if (!whole.empty() && std::ranges::any_of(whole, [&](ChatMessage const& m) { return message_cid(m) == cid; })) {
            if (whole.size() > 1 || message_cid(whole.front()) != cid) {
                // The claim goes on for the whole batch: its first message decides it, and what waits
                // on the claim's tries is that message's.
                std::lock_guard lock(chat->state_mutex);
                for (auto const& m : whole) chat->state.pending_cids.insert(message_cid(m));
            }
            batch = std::move(whole);
        }
    }
    if (batch && !batch->empty()) cid = message_cid(batch->front());

    // 5. The stored message's own claim; a free one gets this device's claim, which must stand.
    std::optional<Value> own_claim;
    std::string stored_id;
    if (!kickoff_answered) {
        {
            auto locked = co_await lock_thread(chat->thread);
            stored_id = string_map_get_hashed(*locked, cid);
        }
        if (stored_id.empty() || !relay.jobs) stored_id.clear();
    }
    if (!stored_id.empty()) {
        auto stored = co_await relay.jobs->message_record(stored_id);
        if (!stored) {
            if (stored.error().status == 404) {
                forget_written_claim(*chat, cid);
                co_await decline(chat, cid);
                co_return;
            }
            co_await retry_later(chat, std::move(message), std::move(batch), cid, pb_error_text(stored.error()));
            co_return;
        }
        auto const& extra = json::member_or_null(*stored, "extra");
        auto const& claim = json::member_or_null(extra, "relay_claim");
        auto const by = claimer(claim);
        // Another computer's claim that no longer binds (judged as the catch-up judges it, with the same
        // sightings; this claim is the first read of it here on the live path) is replaced below.
        bool const other = !by.empty() && by != relay.device;
        if (other && co_await note_claim_seen(relay, stored_id, claim)) {
            forget_written_claim(*chat, cid);
            co_await mark_local_claim(claim, chat, cid);
            co_await watch_stored_message(chat, stored_id);
            co_await decline(chat, cid);
            co_return;
        }
        if (json::is_set(json::member_or_null(extra, "relay_withdrawn"))) {
            co_await decline(chat, cid);
            co_return;
        }
        if (by == relay.device) {
            own_claim = claim;  // this computer's claim, read after it was written
        } else {
            // Free, or another computer's claim that lapsed: this computer's claim replaces it in one
            // write, made while the lapsed claim was read still there.
            using enum StoredClaim::Outcome;
            auto written = co_await write_stored_claim(*chat, cid, stored_id, extra, relay_claim_now(relay));
            switch (written.outcome) {
            case Kept:
                own_claim = std::move(written.claim);
                break;
            case Taken:
                // Another computer's claim stands: this one lets the message be, silently.
                forget_written_claim(*chat, cid);
                (void)co_await note_claim_seen(relay, stored_id, written.claim);
                co_await mark_local_claim(std::move(written.claim), chat, cid);
                co_await watch_stored_message(chat, stored_id);
                co_await decline(chat, cid);
                co_return;
            case Gone:
                forget_written_claim(*chat, cid);
                co_await decline(chat, cid);
                co_return;
            case Free:
                forget_written_claim(*chat, cid);
                co_await retry_later(chat, std::move(message), std::move(batch), cid,
                                     "the claim was taken out of the message meanwhile");
                co_return;
            case Unread:
            case Unwritten:
                // The claim may stand: the message waits here, and the next try reads which claim does.
                co_await retry_later(chat, std::move(message), std::move(batch), cid, written.error);
                co_return;
            }
        }
    }

    // 7. Take.
    forget_read_failures(*chat, cid);
    forget_written_claim(*chat, cid);
    std::vector<ChatMessage> taken = batch ? *batch : std::vector<ChatMessage>{message};
    co_await claim_queued_messages(taken, chat, Placement::No, std::move(own_claim));
    // A message taken alone by its stored claim has that claim read once more before its work starts.
    if (!stored_id.empty() && taken.size() == 1) co_await hold_stored_claim(chat, cid, stored_id);
    auto const text = paragraphs(message_texts(taken));
    ChatMessage merged = taken.back();
    if (taken.size() >= 2) {
        Value refs = Value::array();
        for (auto& r : context_refs_of(taken)) refs.push_back(std::move(r));
        merged["context_refs"] = std::move(refs);
    }

    // 8. The message's settings.
    if (auto const& mode = json::member_or_null(merged, "relay_mode"); mode.is_string() && !mode.get_ref<std::string const&>().empty()) {
        auto done = co_await apply_relay_level_capped(chat, mode.get<std::string>());
        if (!done) host_log(fmt::format("agent host: a remote permission level failed: {}", done.error().text));
    }
    session_set_relay_context(*chat->session, json::member_or_null(merged, "relay_context"));
    if (merged.is_object() && merged.contains("folders")) co_await apply_folders(chat, merged["folders"]);

    // 9. Open and run. Every message the run writes names the person's messages it answers.
    co_await set_reply_to(chat, taken);
    if (chat->card_binding()) co_await open_relayed_session(text, chat, merged);
    else co_await open_plain_chat(text, chat, merged);
    {
        std::lock_guard lock(chat->turn->mutex);
        chat->turn->state.reply_to.clear();
    }

    // 10. Finish.
    co_await finish_claim(std::move(chat));
}

Task<void> claim_relay_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    co_await pass_through_executor();
    co_await claim_relay(std::move(message), std::move(batch), std::move(chat));
}

}  // namespace palvenor::agent
