#include "helper/agent-host/src/relay/claim.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/policy.h"
#include "helper/agent-host/src/relay/closing.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/judgement.h"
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

// The stored ids of the thread's copies of the messages (empty for one not stored yet), in order.
Task<std::vector<std::string>> stored_ids_of(HeldChatHandle chat, std::vector<std::string> const& cids) {
    std::vector<std::string> ids;
    auto locked = co_await lock_thread(chat->thread);
    for (auto const& cid : cids) ids.push_back(string_map_get_hashed(*locked, cid));
    co_return ids;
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
        stored_id = chat->state.claims.take_written(cid);
    }
    if (stored_id.empty()) co_return;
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

// The texts as one text of paragraphs, blank lines between them.
std::string paragraphs(std::vector<std::string> const& texts) {
    std::string out;
    for (auto const& t : texts) {
        if (!out.empty()) out += "\n\n";
        out += t;
    }
    return out;
}

// The turn's run answers the stored messages of `taken`.
Task<void> set_reply_to(HeldChatHandle chat, std::vector<ChatMessage> const& taken) {
    std::vector<std::string> cids;
    for (auto const& m : taken) cids.push_back(message_cid(m));
    auto ids = co_await stored_ids_of(chat, cids);
    std::erase(ids, std::string());
    std::lock_guard lock(chat->turn->mutex);
    chat->turn->state.reply_to = std::move(ids);
}


// Notes that this computer saw another computer's claim of the stored message, so that the claim's
// standing, and its computer's presence's, count from now (the same count the catch-up reads).
Task<bool> note_claim_seen(Relay& relay, std::string const& stored_id, Value const& claim) {
    if (!relay.jobs) co_return true;
    auto const listed = co_await relay.jobs->listed_desktops();
    co_return claim_binds_now(relay, stored_id, claim, listed, relay.wall_now(), relay.steady_now());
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


// ---- One claim run ----

// How one claim run of a chat ends.
struct ClaimEnd {
    enum class Kind {
        LetGo,  // the messages are not this computer's (or not now)
        Retry,  // the workspace gave no clear answer: the message waits and is tried again later
        Taken,  // the messages were taken and their work ran
    } kind = Kind::LetGo;
    std::vector<std::string> let_go;  // cids that no longer wait here; a claim of this computer's left in them is taken back
    std::vector<std::string> watch;   // cids whose stored messages go on the watch
    // What is tried again, and why.
    ChatMessage message;
    std::optional<std::vector<ChatMessage>> batch;
    std::string cid;
    std::string error;
};

// One claim run of a chat: it holds the chat's claim (`claim_running`) from its start to its end,
// and its end puts the chat's claim state right on every way out: the claim is free again, the
// messages it let go no longer wait here and lose the claims this computer may have left in them, the
// ones to try again are tried again, and the next batch is looked for. A run that never reaches its
// end (an internal fault) still frees the claim and lets go of what it named.
class ClaimRun {
public:
    explicit ClaimRun(HeldChatHandle chat) : m_chat(std::move(chat)) {}
    ClaimRun(ClaimRun const&) = delete;
    ClaimRun& operator=(ClaimRun const&) = delete;
    ~ClaimRun() {
        if (!m_running) return;
        settle_state();
        m_chat->claim_running.store(false);
    }
    // False when another claim runs on the chat: it picks up what waits when it ends.
    bool begin() { return m_running = !m_chat->claim_running.exchange(true); }

    HeldChatHandle const& chat() const { return m_chat; }
    Relay& relay() const { return *m_chat->relay; }

    // Ends that let the messages go.
    void let_go(std::vector<std::string> cids, std::vector<std::string> watch = {}) {
        m_end.kind = ClaimEnd::Kind::LetGo;
        m_end.let_go = std::move(cids);
        m_end.watch = std::move(watch);
    }
    // The end of a claim whose outcome the workspace left open.
    void retry(ChatMessage message, std::optional<std::vector<ChatMessage>> batch, std::string cid, std::string error) {
        // The next try takes the messages as they waited: a copy read from the thread after this
        // try's claim was noted in it would no longer count as waiting and be dropped.
        auto const unclaimed = [](ChatMessage& m) {
            if (m.is_object()) m.erase("relay_claim");
        };
        unclaimed(message);
        if (batch)
            for (auto& m : *batch) unclaimed(m);
        m_end.kind = ClaimEnd::Kind::Retry;
        m_end.message = std::move(message);
        m_end.batch = std::move(batch);
        m_end.cid = std::move(cid);
        m_end.error = std::move(error);
    }
    void taken() { m_end.kind = ClaimEnd::Kind::Taken; }

    // The end, as the run said.
    Task<void> end();

private:
    // What changes in the chat's claim state at once, however the run ends.
    void settle_state();
    Task<void> let_go_now();
    Task<void> retry_now();
    Task<void> finish();

    HeldChatHandle m_chat;
    bool m_running = false;
    ClaimEnd m_end;
};

void ClaimRun::settle_state() {
    std::lock_guard lock(m_chat->state_mutex);
    auto& claims = m_chat->state.claims;
    if (m_end.kind == ClaimEnd::Kind::Retry) return;
    for (auto const& cid : m_end.let_go) {
        claims.withdraw_offer(cid);
        claims.forget_failures(cid);
    }
}

Task<void> ClaimRun::end() {
    co_await pass_through_executor();
    switch (m_end.kind) {
        case ClaimEnd::Kind::LetGo: co_await let_go_now(); break;
        case ClaimEnd::Kind::Retry: co_await retry_now(); break;
        case ClaimEnd::Kind::Taken: co_await finish(); break;
    }
}

Task<void> ClaimRun::let_go_now() {
    settle_state();
    m_running = false;
    m_chat->claim_running.store(false);
    for (auto const& cid : m_end.watch) (void)co_await watch_message_of(m_chat, cid);
    for (auto const& cid : m_end.let_go) co_await take_claim_back(m_chat, cid);
    co_await run_next_batch(m_chat);
}

// A claim that got no clear answer from the workspace: the message waits and its handling runs again
// after the retry delay (never sooner than the settle period, so that a claim written meanwhile is
// read again no sooner than that after it was written), until the tries are used up; then it is let
// go for now, not for good: the catch-up offers it again once the workspace answers.
Task<void> ClaimRun::retry_now() {
    auto const limits = relay().options.flow;
    auto const cid = m_end.cid;
    std::uint32_t tries = 0;
    {
        std::lock_guard lock(m_chat->state_mutex);
        auto& claims = m_chat->state.claims;
        tries = claims.failed_read(cid);
        if (tries >= limits.claim_tries) {
            claims.forget_failures(cid);
            claims.withdraw_offer(cid);
        }
    }
    m_running = false;
    m_chat->claim_running.store(false);
    if (tries >= limits.claim_tries) {
        host_log(fmt::format("agent host: could not settle the claim of message {}: {}", cid, m_end.error));
        co_await watch_message_of(m_chat, cid);
        co_await take_claim_back(m_chat, cid);
        co_await run_next_batch(m_chat);
        co_return;
    }
    auto const delay = std::max(std::chrono::milliseconds(limits.retry_unit * relay_retry_delay(false, tries)),
                                limits.claim_settle);
    auto later = [](HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                    std::chrono::milliseconds delay) -> Task<void> {
        co_await sleep_for(delay);
        spawn_with_chat(*chat, std::move(message), std::move(batch));
    };
    // A try that falls due after the host's stop began never comes: the stop ends it.
    start_chat_task(*m_chat, "delayed claim", later(m_chat, std::move(m_end.message), std::move(m_end.batch), delay));
}

Task<void> ClaimRun::finish() {
    auto chat = m_chat;
    // The work never reached its prompt (the session did not open): nothing is checked any more.
    {
        std::lock_guard lock(chat->state_mutex);
        (void)chat->state.claims.take_check();
    }
    m_running = false;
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


// How the claims written into a batch's stored messages came out.
struct StoredClaims {
    enum class Outcome {
        Kept,       // this computer's claim read back from every message after the settle period
        Taken,      // another computer's claim read back from one of them (`claims`: cid -> that claim)
        Free,       // no claim read back from one of them: it was taken out meanwhile
        Unread,     // a read-back failed: whether the claim stands is not known
        Unwritten,  // a write failed (it may have landed all the same)
    } outcome = Outcome::Kept;
    std::map<std::string, Value> claims;  // the claims read back, by cid (another computer's, for Taken)
    std::vector<std::string> gone;        // cids whose messages went
    std::string error;                    // why one was not written or not read
};

// How one request of the claims went: done; the message gone (it leaves the batch); or failed, the
// outcome no longer known (`unknown`, with the failure's text, in `out`).
enum class Step { Done, Gone, Failed };
template <class T>
Step step_of(std::expected<T, PbError> const& answer, StoredClaims::Outcome unknown, StoredClaims& out) {
    if (answer) return Step::Done;
    if (answer.error().status == 404) return Step::Gone;
    out.outcome = unknown;
    out.error = pb_error_text(answer.error());
    return Step::Failed;
}

// The workspace has no conditional write: two computers can both read a stored message as free and
// both write their claims. So the claim goes into every stored message of the batch (each write made
// over the message's `extra` as just read, the record's `device` left naming its writer), and after
// the settle period, in which the claim of another computer that read the messages at the same time
// lands as well, each is read again: the computer whose claim is on every one goes on, whatever its
// writes took, so the last claim to land always answers; another computer's claim on any of them
// means this one lets them all be. Until the outcome is known the claims count as written here.
//
// This is the relay's one place that writes a claim (`write_claims`) and reads it back.
Task<StoredClaims> write_claims(HeldChat& chat, std::vector<std::pair<std::string, Value>> const& batch,
                                std::map<std::string, std::string> const& stored_id_of, Value claim) {
    using enum StoredClaims::Outcome;
    auto& relay = *chat.relay;
    StoredClaims out;
    // Once the host's stop began no claim is written: the messages are left to the next run or
    // another computer.
    if (relay.stopping.load()) co_return StoredClaims{Unwritten, {}, {}, "the agent host is stopping"};
    std::vector<std::string> written;
    for (auto const& [cid, record] : batch) {
        auto const& id = stored_id_of.at(cid);
        if (claimer_of(record) == relay.device) {
            written.push_back(cid);  // this computer's own from an earlier try: read back below
            continue;
        }
        auto extra = json::member_or_null(record, "extra");
        if (!extra.is_object()) extra = Value::object();
        extra["relay_claim"] = claim;
        {
            std::lock_guard lock(chat.state_mutex);
            chat.state.claims.note_written(cid, id);
        }
        auto done = co_await relay.jobs->patch_message(id, Value{{"extra", std::move(extra)}});
        if (auto const step = step_of(done, Unwritten, out); step != Step::Done) {
            if (step == Step::Failed) co_return out;
            out.gone.push_back(cid);
            continue;
        }
        written.push_back(cid);
    }
    if (written.empty()) co_return out;
    co_await sleep_for(relay.options.flow.claim_settle);
    for (auto const& cid : written) {
        auto again = co_await relay.jobs->message_record(stored_id_of.at(cid));
        if (auto const step = step_of(again, Unread, out); step != Step::Done) {
            if (step == Step::Failed) co_return out;
            out.gone.push_back(cid);
            continue;
        }
        auto const by = claimer_of(*again);
        if (by == relay.device) {
            out.claims[cid] = claim_of(*again);
            continue;
        }
        if (by.empty()) {
            out.outcome = Free;
            out.error = "the claim was taken out of the message meanwhile";
            co_return out;
        }
        out.outcome = Taken;
        out.claims = {{cid, claim_of(*again)}};
        co_return out;
    }
    co_return out;
}

// What the workspace holds of the chat's thread as a claim run sees it now: the page of the look-back
// window (widened by twice the distance the computers' clocks may be apart, and then cut by the
// workspace's own times, so that every computer reading it starts the batch at the same message) and
// the judgement of it; or why it could not be read.
struct ThreadNow {
    std::optional<std::string> error;
    std::vector<Value> page;
    ThreadVerdict verdict;
};

Task<ThreadNow> judge_thread_now(HeldChatHandle chat, std::string const& thread_id, bool pin_holds,
                                 std::vector<std::string> const& given) {
    auto& relay = *chat->relay;
    ThreadNow out;
    auto const spread = relay.options.flow.clock_spread.count();
    auto page = co_await relay.jobs->recent_messages(thread_id, window_start_text(relay.wall_now() - kLookBackMs - 2 * spread));
    if (!page) {
        out.error = pb_error_text(page.error());
        co_return out;
    }
    out.page = std::move(*page);
    // A message handed to the claim that waited longer than the window (queued behind a long turn, say)
    // is read on its own, and judged with the page, before it.
    std::set<std::string> listed;
    for (auto const& r : out.page) listed.emplace(json::text_or_empty(r, "id"));
    std::vector<std::pair<std::string, std::string>> missing;  // stored id, content
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& cid : given) {
            auto id = string_map_get_hashed(*locked, cid);
            auto const* m = message_by_cid(locked->messages, cid);
            if (!id.empty() && m && !listed.contains(id)) missing.emplace_back(std::move(id), std::string(json::text_or_empty(*m, "content")));
        }
    }
    std::vector<Value> older;
    for (auto& [id, content] : missing) {
        auto record = co_await relay.jobs->message_record(id);
        if (!record) {
            if (record.error().status == 404) continue;  // gone: not judged, not taken
            out.error = pb_error_text(record.error());
            co_return out;
        }
        Value r{{"id", id}, {"role", "user"}, {"content", std::move(content)},
                {"extra", json::member_or_null(*record, "extra")}};
        older.push_back(std::move(r));
    }
    if (!older.empty()) out.page.insert(out.page.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
    JudgeHere here;
    here.claim_run = true;
    here.pin_holds = pin_holds;
    here.look_back_ms = kLookBackMs;
    here.given.insert(given.begin(), given.end());
    out.verdict = co_await judge_page(relay, chat, out.page, here);
    co_return out;
}

// The thread's copies of the messages of the batch the judgement gave, with the messages handed to
// the claim that the thread has not stored yet, in the thread's order; a kickoff goes alone (first)
// or ends the batch before it, as the relay queue takes them.
Task<std::vector<ChatMessage>> batch_of(HeldChatHandle chat, ThreadVerdict const& verdict,
                                        std::vector<ChatMessage> const& given) {
    std::set<std::string> given_cids;
    for (auto const& m : given) given_cids.insert(message_cid(m));
    std::set<std::string> waiting;
    for (auto const& m : verdict.batch)
        if (!m.id.empty()) waiting.insert(m.id);
    std::vector<ChatMessage> whole;
    auto locked = co_await lock_thread(chat->thread);
    for (auto const& m : locked->messages) {
        if (json::text_or_empty(m, "role") != "user") continue;
        auto const cid = message_cid(m);
        auto const id = string_map_get_hashed(*locked, cid);
        bool const unstored_given = id.empty() && given_cids.contains(cid) && is_open_user_message(m);
        if (!unstored_given && !waiting.contains(id)) continue;
        if (auto const push = kickoff_push_of(m); push && !push->empty()) {
            if (whole.empty()) whole.push_back(m);
            break;
        }
        whole.push_back(m);
    }
    co_return whole;
}

// The message and those waiting with it are let be for another computer's claim (or pin) that binds
// one of them: none waits here any more, a claim this computer wrote into one of them on an earlier
// try is taken back, and all are watched together, so that they are taken together once that claim
// no longer binds.
void let_be_together(ClaimRun& run, std::vector<std::string> const& thread_waiting, std::vector<ChatMessage> const& given) {
    std::vector<std::string> cids;
    for (auto const& m : given) cids.push_back(message_cid(m));
    auto watch = cids;
    watch.insert(watch.end(), thread_waiting.begin(), thread_waiting.end());
    run.let_go(std::move(cids), std::move(watch));
}

// The verdicts' cids of the messages that wait, or that another computer's claim or pin binds.
std::vector<std::string> waiting_or_bound(ThreadVerdict const& verdict) {
    std::vector<std::string> cids;
    for (auto const& m : verdict.messages)
        if (!m.cid.empty() && (m.verdict == Verdict::Free || m.verdict == Verdict::Lapsed ||
                               m.verdict == Verdict::BoundElsewhere))
            cids.push_back(m.cid);
    return cids;
}

// Whether the thread's stored page has anything to say of the messages handed to the claim: one of
// them is stored, or the thread holds a person's message besides them that was not taken here (it
// may wait with them). A message the thread has no record of yet, alone, is taken without asking.
Task<bool> anything_to_judge(HeldChatHandle const& chat, std::vector<ChatMessage> const& given) {
    std::set<std::string> cids;
    for (auto const& m : given) cids.insert(message_cid(m));
    std::vector<std::string> others;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& cid : cids)
            if (!string_map_get_hashed(*locked, cid).empty()) co_return true;
        for (auto const& m : locked->messages)
            if (json::text_or_empty(m, "role") == "user" && !cids.contains(message_cid(m))) others.push_back(message_cid(m));
    }
    std::lock_guard lock(chat->state_mutex);
    co_return std::ranges::any_of(others, [&](std::string const& cid) { return !chat->state.claims.taken(cid); });
}

// The claim run's work: whether this computer takes the messages, and when it does, the prompt.
Task<void> run_claim(ClaimRun& run, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    auto const& chat = run.chat();
    auto& relay = run.relay();
    auto cid = message_cid(message);
    std::vector<ChatMessage> const given = batch ? *batch : std::vector<ChatMessage>{message};

    // 3. Ownership by the stored backend. A failed read decides nothing.
    std::optional<std::string> read_failure;
    bool pin_holds = false;
    auto const record_id = co_await thread_field_text(chat->thread);
    if (!record_id.empty() && relay.jobs) {
        auto record = co_await relay.jobs->thread_record(record_id);
        if (record) {
            auto const& backend = json::member_or_null(*record, "backend");
            if (!backend_is_ours(backend, local_agent_ids(relay))) {
                run.let_go({cid});
                co_return;
            }
            pin_holds = pin_holds_now(relay, record_id, backend, json::member_or_null(*record, "relay_seen"),
                                      relay.wall_now(), relay.steady_now());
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
                run.let_go({cid});
                co_return;
            }
        }
    }
    if (!kickoff_answered && read_failure) {
        run.retry(std::move(message), std::move(batch), cid, *read_failure);
        co_return;
    }

    // 5. The judgement of the thread: the whole batch that waits (this message with every message of
    // the thread that waits, lapsed claims among them) in one prompt; none while another computer's
    // claim on one of them binds; the messages handed to the claim that are answered, withdrawn or
    // bound are let go.
    std::vector<ChatMessage> taken = given;
    std::map<std::string, std::string> stored_id_of;  // cid -> stored id, of the batch's stored messages
    std::vector<std::pair<std::string, Value>> to_claim;  // cid, the stored record as read
    if (!kickoff_answered && relay.jobs && !record_id.empty() && co_await anything_to_judge(chat, given)) {
        std::vector<std::string> given_cids;
        for (auto const& m : given) given_cids.push_back(message_cid(m));
        auto now = co_await judge_thread_now(chat, record_id, pin_holds, given_cids);
        if (now.error) {
            run.retry(std::move(message), std::move(batch), cid, *now.error);
            co_return;
        }
        if (now.verdict.held_elsewhere) {
            // The thread's copies of the messages handed here show the other computers' claims that bind.
            for (auto const& m : given)
                if (auto const* v = now.verdict.find(message_cid(m));
                    v && v->verdict == Verdict::BoundElsewhere && !v->claimer.empty())
                    co_await mark_local_claim(v->claim, chat, message_cid(m));
            // This computer's own claims from a run that ended are taken back out: held here, they
            // would keep the thread from the other computer as its claim keeps it from this one.
            std::vector<ChatMessage> to_let_go = given;
            {
                std::lock_guard lock(chat->state_mutex);
                for (auto const& v : now.verdict.messages) {
                    if (v.verdict != Verdict::Lapsed || v.claimer != relay.device || v.cid.empty() || v.id.empty()) continue;
                    chat->state.claims.note_written(v.cid, v.id);
                    if (std::ranges::none_of(to_let_go, [&](ChatMessage const& m) { return message_cid(m) == v.cid; }))
                        to_let_go.push_back(Value{{"cid", v.cid}});
                }
            }
            let_be_together(run, waiting_or_bound(now.verdict), to_let_go);
            co_return;
        }
        taken = co_await batch_of(chat, now.verdict, given);
        std::vector<std::string> out;
        for (auto const& m : given)
            if (std::ranges::none_of(taken, [&](ChatMessage const& t) { return message_cid(t) == message_cid(m); }))
                out.push_back(message_cid(m));
        if (taken.empty()) {
            run.let_go(std::move(out));
            co_return;
        }
        {
            // The batch waits on the claim's tries together; what it no longer holds waits here no more.
            std::lock_guard lock(chat->state_mutex);
            for (auto const& m : taken) chat->state.claims.offer(message_cid(m));
            for (auto const& c : out) chat->state.claims.withdraw_offer(c);
        }
        message = taken.back();
        cid = message_cid(message);
        batch = taken;
        std::map<std::string, Value const*> record_of;
        for (auto const& r : now.page) record_of[std::string(json::text_or_empty(r, "id"))] = &r;
        std::vector<std::string> cids;
        for (auto const& m : taken) cids.push_back(message_cid(m));
        auto const ids = co_await stored_ids_of(chat, cids);
        for (std::size_t i = 0; i < cids.size(); ++i) {
            if (ids[i].empty()) continue;
            auto const it = record_of.find(ids[i]);
            stored_id_of[cids[i]] = ids[i];
            to_claim.emplace_back(cids[i], it == record_of.end() ? Value::object() : *it->second);
        }
        // What a gone run left open of the batch's answers is closed before this computer claims it.
        if (auto closed = co_await close_records(relay, chat->thread, now.verdict.to_close); !closed) {
            run.retry(std::move(message), std::move(batch), cid, pb_error_text(closed.error()));
            co_return;
        }
    }

    // 6. Every stored message of the batch gets this device's claim, which must stand on each.
    std::optional<Value> own_claim;
    if (!to_claim.empty()) {
        using enum StoredClaims::Outcome;
        auto written = co_await write_claims(*chat, to_claim, stored_id_of, relay_claim_now(relay));
        if (!written.gone.empty()) {
            // A message that went is not answered; the rest of the batch goes on.
            std::erase_if(taken, [&](ChatMessage const& m) {
                return std::ranges::find(written.gone, message_cid(m)) != written.gone.end();
            });
            std::lock_guard lock(chat->state_mutex);
            for (auto const& c : written.gone) {
                (void)chat->state.claims.take_written(c);
                chat->state.claims.withdraw_offer(c);
            }
        }
        switch (written.outcome) {
            case Kept: break;
            case Taken: {
                // Another computer's claim stands on one of them: this one lets them all be, silently,
                // and takes back its claims on the others.
                std::vector<std::string> cids;
                for (auto const& m : taken) cids.push_back(message_cid(m));
                for (auto const& [c, claim] : written.claims) {
                    {
                        std::lock_guard lock(chat->state_mutex);
                        (void)chat->state.claims.take_written(c);
                    }
                    (void)co_await note_claim_seen(relay, stored_id_of.at(c), claim);
                    co_await mark_local_claim(claim, chat, c);
                }
                run.let_go(cids, cids);
                co_return;
            }
            case Free:
            case Unread:
            case Unwritten:
                // The claims may stand: the messages wait here, and the next try reads which claims do.
                run.retry(std::move(message), std::move(batch), cid, written.error);
                co_return;
        }
        if (taken.empty()) {
            run.let_go({});
            co_return;
        }
        if (!written.claims.empty()) own_claim = written.claims.begin()->second;
    }

    // 7. Take.
    std::vector<std::string> taken_cids;
    {
        std::lock_guard lock(chat->state_mutex);
        for (auto const& m : taken) {
            auto const c = message_cid(m);
            taken_cids.push_back(c);
            chat->state.claims.forget_failures(c);
            (void)chat->state.claims.take_written(c);
        }
    }
    co_await claim_queued_messages(taken, chat, Placement::No, std::move(own_claim));
    if (!to_claim.empty()) {
        // The judgement is asked once more just before the prompt.
        std::lock_guard lock(chat->state_mutex);
        chat->state.claims.hold_check(taken_cids);
    }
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
    run.taken();
    if (chat->card_binding()) co_await open_relayed_session(text, chat, merged);
    else co_await open_plain_chat(text, chat, merged);
    {
        std::lock_guard lock(chat->turn->mutex);
        chat->turn->state.reply_to.clear();
    }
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

Task<void> take_back_lapsed_claims(Relay& relay, HeldChatHandle chat, std::vector<std::string> stored_ids) {
    if (!relay.jobs) co_return;
    if (!chat) {
        for (auto& id : stored_ids) (void)co_await take_stored_claim_back(relay, std::move(id));
        co_return;
    }
    std::vector<std::pair<std::string, std::string>> held;  // cid, stored id
    std::vector<std::string> unheld;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto& id : stored_ids) {
            if (auto cid = string_map_get(*locked, id); !cid.empty()) held.emplace_back(std::move(cid), std::move(id));
            else unheld.push_back(std::move(id));
        }
    }
    {
        std::lock_guard lock(chat->state_mutex);
        for (auto const& [cid, id] : held) chat->state.claims.note_written(cid, id);
    }
    for (auto const& [cid, id] : held) co_await take_claim_back(chat, cid);
    for (auto& id : unheld) (void)co_await take_stored_claim_back(relay, std::move(id));
}

Task<void> let_messages_go(HeldChatHandle chat, std::vector<std::string> cids) {
    {
        std::lock_guard lock(chat->state_mutex);
        for (auto const& cid : cids) {
            chat->state.claims.withdraw_offer(cid);
            chat->state.claims.forget_failures(cid);
        }
    }
    for (auto const& cid : cids) co_await take_claim_back(chat, cid);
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
    if (!extra.is_object() || claimer_of(*stored) != relay.device) co_return std::expected<void, PbError>{};
    extra.erase("relay_claim");
    auto written = co_await relay.jobs->patch_message(std::move(stored_id), Value{{"extra", std::move(extra)}});
    if (!written && written.error().status != 404) co_return std::unexpected(written.error());
    co_return std::expected<void, PbError>{};
}


Task<std::optional<std::string>> prompt_still_due(HeldChatHandle chat, std::string prompt) {
    std::optional<std::vector<std::string>> held;
    {
        std::lock_guard lock(chat->state_mutex);
        held = chat->state.claims.take_check();
    }
    auto& relay = *chat->relay;
    if (!held || held->empty() || !relay.jobs) co_return prompt;
    auto const thread_id = co_await thread_field_text(chat->thread);
    if (thread_id.empty()) co_return prompt;
    auto now = co_await judge_thread_now(chat, thread_id, false, *held);
    if (now.error) co_return prompt;  // nothing new is known: the claims read back stand
    std::vector<std::string> kept, bound;
    for (auto const& cid : *held) {
        auto const* v = now.verdict.find(cid);
        if (!v) {
            kept.push_back(cid);
            continue;
        }
        if (v->verdict == Verdict::Answered || v->verdict == Verdict::Withdrawn) continue;
        if (!v->claimer.empty() && v->claimer != relay.device) bound.push_back(cid);
        else kept.push_back(cid);
    }
    if (!bound.empty()) {
        // Another computer's claim landed after this one's read-back: this computer lets the whole
        // batch go, its copy showing that claim, and takes back its own claims on the others.
        host_log(fmt::format("agent host: another computer's claim of message {} landed after this one's; "
                             "this one lets it go",
                             bound.front()));
        for (auto const& cid : bound) {
            auto const* v = now.verdict.find(cid);
            co_await mark_local_claim(v->claim, chat, cid);
        }
        auto const ids = co_await stored_ids_of(chat, *held);
        {
            std::lock_guard lock(chat->state_mutex);
            for (std::size_t i = 0; i < held->size(); ++i) {
                auto const& cid = (*held)[i];
                chat->state.claims.let_go(cid);
                if (std::ranges::find(bound, cid) == bound.end() && !ids[i].empty())
                    chat->state.claims.note_written(cid, ids[i]);
            }
        }
        for (auto const& cid : *held) {
            (void)co_await watch_message_of(chat, cid);
            if (std::ranges::find(bound, cid) == bound.end()) co_await take_claim_back(chat, cid);
        }
        co_return std::nullopt;
    }
    if (kept.size() == held->size()) co_return prompt;
    // Messages the page now shows answered are kept out of the prompt.
    if (kept.empty()) co_return std::nullopt;
    std::vector<ChatMessage> messages;
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& cid : kept)
            if (auto const* m = message_by_cid(locked->messages, cid)) messages.push_back(*m);
    }
    co_await set_reply_to(chat, messages);
    co_return paragraphs(message_texts(messages));
}

Task<void> note_thread_claims(HeldChatHandle chat) {
    auto& relay = *chat->relay;
    std::vector<std::pair<std::string, Value>> claims;  // stored id, claim
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& m : locked->messages) {
            if (json::text_or_empty(m, "role") != "user") continue;
            auto const& claim = claim_of(m);
            auto const by = claimer_of(m);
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
    ClaimRun run(std::move(chat));
    if (!run.begin()) co_return;
    co_await run_claim(run, std::move(message), std::move(batch));
    co_await run.end();
}

Task<void> claim_relay_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch) {
    co_await pass_through_executor();
    co_await claim_relay(std::move(message), std::move(batch), std::move(chat));
}

}  // namespace palvenor::agent
