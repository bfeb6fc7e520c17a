#include "helper/agent-host/src/relay/judgement.h"

#include <algorithm>
#include <map>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/turn/messages.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

using json::is_set;
using json::member_or_null;
using json::Value;

bool text_is(Value const& v, std::string_view want) {
    return v.is_string() && v.get_ref<std::string const&>() == want;
}

bool is_person(Value const& record) { return text_is(member_or_null(record, "role"), "user"); }


bool is_question(Value const& record) {
    auto const& kind = member_or_null(record, "kind");
    return text_is(kind, "ask") || text_is(kind, "approval");
}

// A reply that is done: not streaming, not closed by a computer that took its messages over, and not
// an ask or approval that still waits for its answer.
bool finished(Value const& record) {
    if (is_set(relay_field(record, "streaming")) || is_set(relay_field(record, kRelayClosedKey))) return false;
    return !(is_question(record) && !is_set(relay_field(record, "decided")));
}

std::string_view claim_device(Value const& claim) { return json::text_or_empty(claim, "device"); }

// The stored ids a reply names; none: an empty list.
std::vector<std::string_view> named_ids(Value const& reply) {
    std::vector<std::string_view> ids;
    auto const& list = relay_field(reply, kReplyToKey);
    if (!list.is_array()) return ids;
    for (auto const& id : list)
        if (id.is_string()) ids.push_back(id.get_ref<std::string const&>());
    return ids;
}

// The computer the newest claim of the records names; none when no claim names one.
std::optional<std::string_view> newest_claimer(std::vector<Value> const& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (auto const device = claim_device(relay_field(*it, "relay_claim")); !device.empty()) return device;
    return std::nullopt;
}

// When the workspace last wrote the stored record (the later of its `created` and `updated`).
std::optional<std::int64_t> record_time(Value const& record) {
    auto const made = parse_timestamp_ms(json::text_or_empty(record, "created"));
    auto const changed = parse_timestamp_ms(json::text_or_empty(record, "updated"));
    if (!made) return changed;
    if (!changed) return made;
    return std::max(*made, *changed);
}

}  // namespace

Value const& relay_field(Value const& record, std::string_view key) {
    auto const& top = member_or_null(record, key);
    if (!top.is_null()) return top;
    return member_or_null(member_or_null(record, "extra"), key);
}

Value const& claim_of(Value const& record) { return relay_field(record, "relay_claim"); }

std::string claimer_of(Value const& record) { return std::string(claim_device(claim_of(record))); }

bool is_streaming(Value const& record) { return is_set(relay_field(record, "streaming")); }

// The note comes before the answer and answers nothing.
bool is_fresh_context_note(Value const& record) {
    return text_is(member_or_null(record, "role"), "notice") &&
           text_is(relay_field(record, "notice_kind"), "fresh_context");
}

bool is_reply(Value const& record) { return !is_person(record) && !is_fresh_context_note(record); }

bool is_open_user_message(Value const& message) {
    return is_person(message) && is_set(member_or_null(message, "content")) && !is_set(claim_of(message)) &&
           !is_set(relay_field(message, "relay_withdrawn"));
}

bool pinned_elsewhere(Value const& backend, std::string_view device) {
    if (!text_is(member_or_null(backend, "kind"), "acp") || device.empty()) return false;
    auto const pinned = json::text_or_empty(backend, "device");
    return !pinned.empty() && pinned != device;
}

bool pin_holds(Value const& backend, std::string_view seen, std::string_view device, std::int64_t standing_ms,
               std::int64_t lapse_ms) {
    return pinned_elsewhere(backend, device) && parse_timestamp_ms(seen) && standing_ms < lapse_ms;
}

bool thread_held_here(Value const& backend, bool pin_holds, std::vector<Value> const& messages, std::string_view device) {
    if (auto const computer = json::text_or_empty(backend, "computer"); !computer.empty()) return computer == device;
    if (pin_holds && pinned_elsewhere(backend, device)) {
        auto const claim = newest_claimer(messages);
        return claim && *claim == device;
    }
    return true;
}

bool thread_claimed_here(Value const& backend, std::vector<Value> const& messages, std::string_view device) {
    if (auto const computer = json::text_or_empty(backend, "computer"); !computer.empty()) return computer == device;
    if (auto const pinned = json::text_or_empty(backend, "device"); !pinned.empty() && pinned == device) return true;
    if (messages.empty()) return true;
    if (auto const claim = newest_claimer(messages)) return *claim == device;
    // No computer has claimed anything in the thread yet. While a person's message waits for its claim,
    // the computers that hold the chat are still racing for it: one that acted now would pin the thread
    // to itself before the race is settled.
    return std::ranges::none_of(messages, [](Value const& m) { return is_open_user_message(m); });
}

MessageVerdict const* ThreadVerdict::find(std::string_view id_or_cid) const {
    if (id_or_cid.empty()) return nullptr;
    for (auto const& m : messages)
        if (m.id == id_or_cid || m.cid == id_or_cid) return &m;
    return nullptr;
}

std::vector<ThreadRecord> thread_snapshot(std::vector<Value> const& page, ThreadState const& copy,
                                          std::string_view device) {
    // The copy's cid of each stored id, and which of the copy's messages this computer wrote.
    std::map<std::string, std::string, std::less<>> cid_of;
    for (auto const& [cid, synced] : copy.synced)
        if (!synced.record_id.empty()) cid_of.emplace(synced.record_id, cid);
    std::map<std::string, Value const*, std::less<>> copy_by_cid;
    for (auto const& m : copy.messages) copy_by_cid.emplace(message_cid(m), &m);

    std::vector<ThreadRecord> out;
    std::map<std::string, std::size_t, std::less<>> place;  // stored id -> index in `out`
    for (auto const& r : page) {
        ThreadRecord t;
        t.id = std::string(json::text_or_empty(r, "id"));
        t.writer = std::string(json::text_or_empty(r, "device"));
        if (auto it = cid_of.find(t.id); it != cid_of.end()) t.cid = it->second;
        // This computer's own records are newest in its copy: what the sync is about to store.
        auto const mine = copy_by_cid.find(t.cid);
        t.record = !t.cid.empty() && t.writer == device && mine != copy_by_cid.end() ? *mine->second : r;
        if (!t.id.empty()) place.emplace(t.id, out.size());
        out.push_back(std::move(t));
    }
    // The copy's records not stored yet, each after the stored record its copy has before it.
    std::size_t at = 0;
    for (auto const& m : copy.messages) {
        auto const cid = message_cid(m);
        auto const synced = copy.synced.find(cid);
        if (synced != copy.synced.end() && !synced->second.record_id.empty()) {
            if (auto it = place.find(synced->second.record_id); it != place.end()) at = it->second + 1;
            continue;
        }
        ThreadRecord t;
        t.cid = cid;
        t.writer = std::string(device);
        t.record = m;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
        for (auto& [id, index] : place)
            if (index >= at) ++index;
        ++at;
    }
    return out;
}

std::vector<ThreadRecord> copy_snapshot(ThreadState const& copy, std::string_view device) {
    std::vector<ThreadRecord> out;
    for (auto const& m : copy.messages) {
        ThreadRecord t;
        t.cid = message_cid(m);
        auto const synced = copy.synced.find(t.cid);
        if (synced != copy.synced.end()) t.id = synced->second.record_id;
        if (synced == copy.synced.end() || !synced->second.others) t.writer = std::string(device);
        t.record = m;
        out.push_back(std::move(t));
    }
    return out;
}

ThreadVerdict judge_thread(std::vector<ThreadRecord> const& snapshot, JudgementInputs const& in) {
    ThreadVerdict out;
    auto const n = snapshot.size();

    // What each finished reply answers: the messages it names, wherever they stand; a reply that names
    // none (an old record), the person's messages between it and the reply before it that carry its
    // writer's claim, or no claim when it came from another computer than this one or from none,
    // unless it is a notice.
    std::set<std::string, std::less<>> named;
    std::vector<bool> answered(n, false);
    std::optional<std::size_t> previous_reply;
    for (std::size_t i = 0; i < n; ++i) {
        auto const& r = snapshot[i];
        if (!is_reply(r.record)) continue;
        auto const ids = named_ids(r.record);
        if (finished(r.record)) {
            for (auto const id : ids) named.emplace(id);
            bool const notice = text_is(member_or_null(r.record, "role"), "notice");
            if (ids.empty() && !notice) {
                for (std::size_t j = previous_reply ? *previous_reply + 1 : 0; j < i; ++j) {
                    auto const& p = snapshot[j].record;
                    if (!is_person(p)) continue;
                    auto const claimer = claim_device(claim_of(p));
                    if (claimer.empty() ? r.writer != in.device : claimer == r.writer) answered[j] = true;
                }
            }
        }
        previous_reply = i;
    }

    // This computer's own claim from a run that ended: made before this run began, or standing the
    // lapse period, with nothing of it running here.
    auto const answering = [&](ThreadRecord const& r) {
        return (!r.id.empty() && in.answering_here.contains(r.id)) || (!r.cid.empty() && in.answering_here.contains(r.cid));
    };
    auto const own_dead = [&](ThreadRecord const& r) {
        auto const& claim = claim_of(r.record);
        if (claim_device(claim) != in.device || in.busy_here || answering(r)) return false;
        auto const at = parse_timestamp_ms(json::text_or_empty(claim, "at"));
        return !at || *at < in.started || in.now - *at >= in.lapse_ms;
    };
    // The thread's pin to another computer binds its free messages unless this computer's claim (one
    // of this run's) is the thread's newest.
    bool pin_binds = in.pin_holds;
    if (pin_binds) {
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            auto const claimer = claim_device(claim_of(it->record));
            if (claimer.empty() || own_dead(*it)) continue;
            pin_binds = claimer != in.device;
            break;
        }
    }

    // The look-back cut, by the workspace's times of the page's records.
    std::optional<std::int64_t> cut;
    if (in.look_back_ms) {
        for (auto const& r : snapshot)
            if (auto const at = record_time(r.record)) cut = std::max(cut.value_or(*at), *at);
        if (cut) *cut -= *in.look_back_ms;
    }

    std::vector<std::size_t> taken;  // indexes into `out.messages` of the batch
    bool batch_closed = false;
    for (std::size_t i = 0; i < n; ++i) {
        auto const& r = snapshot[i];
        if (!is_person(r.record)) continue;
        if (text::trim_white_space(json::text_or_empty(r.record, "content")).empty()) continue;
        if (cut && !(in.given.contains(r.id) && !r.id.empty()) && !(in.given.contains(r.cid) && !r.cid.empty())) {
            auto const at = record_time(r.record);
            if (at && *at < *cut) continue;
        }
        MessageVerdict v;
        v.id = r.id;
        v.cid = r.cid;
        v.claim = claim_of(r.record);
        v.claimer = std::string(claim_device(v.claim));
        auto const& push = relay_field(r.record, "kickoff_push");
        v.kickoff = is_set(relay_field(r.record, "kickoff")) && push.is_string() &&
                    !push.get_ref<std::string const&>().empty();
        bool const here = answering(r);
        if (is_set(relay_field(r.record, "relay_withdrawn"))) {
            v.verdict = Verdict::Withdrawn;
        } else if (answered[i] || (!v.id.empty() && named.contains(v.id))) {
            v.verdict = Verdict::Answered;
        } else if (here) {
            v.verdict = Verdict::BoundHere;
        } else if (v.claimer == in.device && in.busy_here) {
            v.verdict = Verdict::BoundHere;
        } else if (v.claimer == in.device && in.own_claims_wait) {
            v.verdict = Verdict::Lapsed;
        } else if (v.claimer == in.device) {
            // This computer's own claim with nothing of it running here: its run ended when it was made
            // before this start or has stood for the lapse period; else it may still be answered here.
            v.verdict = own_dead(r) ? Verdict::Lapsed : Verdict::BoundHere;
        } else if (!v.claimer.empty()) {
            bool const binds = !in.claim_binds || in.claim_binds(v.id, v.claim);
            v.verdict = binds ? Verdict::BoundElsewhere : Verdict::Lapsed;
        } else if (is_set(v.claim)) {
            v.verdict = Verdict::BoundElsewhere;  // a claim that names no computer: nobody here takes it
        } else {
            v.verdict = Verdict::Free;
        }
        v.own_lapsed = v.verdict == Verdict::Lapsed && own_dead(r);
        // While the thread's pin to another computer holds, that computer serves the messages nobody's
        // claim binds.
        if (pin_binds && (v.verdict == Verdict::Free || v.verdict == Verdict::Lapsed)) v.verdict = Verdict::BoundElsewhere;
        if (v.verdict == Verdict::BoundElsewhere && (!v.claimer.empty() || pin_binds)) out.held_elsewhere = true;
        // A person's message this computer wrote itself, and nobody claimed, is its own chat's, not the relay's.
        v.waits = v.verdict == Verdict::Lapsed || (v.verdict == Verdict::Free && r.writer != in.device);
        if (v.waits && !batch_closed) {
            if (v.kickoff) {
                if (taken.empty()) taken.push_back(out.messages.size());
                batch_closed = true;
            } else {
                taken.push_back(out.messages.size());
            }
        }
        out.messages.push_back(std::move(v));
    }
    if (!out.held_elsewhere)
        for (auto const k : taken) out.batch.push_back(out.messages[k]);

    // Whether another computer's run may still hold a message: its claim on it binds (asked each time,
    // so that how long it stood counts from its first sight), or the thread's pin to another computer
    // holds.
    auto const held_by = [&](MessageVerdict const& v, std::string const& writer) {
        bool const binds = v.claimer == writer && (!in.claim_binds || in.claim_binds(v.id, v.claim));
        return binds || in.pin_holds;
    };
    // What a computer that takes the batch closes: every unfinished reply, and every ask or approval
    // still open, that names one of them (nothing that may still answer it runs: it waits). And,
    // whoever judges the thread, what another computer's run that ended left open of the answers of
    // messages answered (by its own finished part, say) or withdrawn: every message its record names
    // is in the snapshot, answered or withdrawn, and none of them is held by that computer's binding
    // claim; and what a run of this computer before this one left open and this run's copy lacks.
    std::set<std::string, std::less<>> batch_ids;
    for (auto const& m : out.batch)
        if (!m.id.empty()) batch_ids.insert(m.id);
    // While a reply of this computer's copy is not stored yet, a record of its own on the page that
    // the copy does not know may be that one, its write on its way.
    bool const own_unstored = std::ranges::any_of(snapshot, [&](ThreadRecord const& r) {
        return r.id.empty() && !r.cid.empty() && r.writer == in.device && is_reply(r.record);
    });
    for (auto const& r : snapshot) {
        if (!is_reply(r.record) || finished(r.record) || is_set(relay_field(r.record, kRelayClosedKey))) continue;
        auto const ids = named_ids(r.record);
        if (ids.empty()) continue;
        bool const for_batch = std::ranges::any_of(ids, [&](std::string_view id) { return batch_ids.contains(id); });
        // This computer's own stored record that its copy of the thread lacks was left by a run before
        // this one (this run's records are all in the copy): nothing answers it any more.
        bool const own_earlier = r.writer == in.device && r.cid.empty() && !r.id.empty() && !own_unstored &&
                                 !in.busy_here;
        if (!for_batch && !own_earlier) {
            if (r.writer.empty() || r.writer == in.device) continue;
            std::vector<MessageVerdict const*> named_messages;
            for (auto const id : ids)
                if (auto const* v = out.find(id)) named_messages.push_back(v);
            if (named_messages.size() != ids.size()) continue;  // one it answers is not in view
            // One that waits is closed by the computer that takes it over.
            if (!std::ranges::all_of(named_messages, [](auto const* v) {
                    return v->verdict == Verdict::Answered || v->verdict == Verdict::Withdrawn;
                }))
                continue;
            // Each claim is asked, not only up to the first that binds: how long a claim stood counts
            // from when this computer first saw it, so one asked only once the one before it lapsed
            // would keep the record open for a lapse period more.
            bool held = false;
            for (auto const* v : named_messages) held = held_by(*v, r.writer) || held;
            if (held) {
                // Its run goes on: the answered ones it names stay in view until it ends.
                for (auto const* v : named_messages)
                    if (v->verdict == Verdict::Answered && std::ranges::find(out.answer_open, v->id) == out.answer_open.end())
                        out.answer_open.push_back(v->id);
                continue;
            }
        }
        RecordToClose c;
        auto const& kind = member_or_null(r.record, "kind");
        if (text_is(kind, "ask")) c.kind = RecordToClose::Kind::Ask;
        else if (text_is(kind, "approval")) c.kind = RecordToClose::Kind::Approval;
        else c.kind = RecordToClose::Kind::Reply;
        // An ask of this computer's copy whose agent request is still open is not gone.
        if (c.kind != RecordToClose::Kind::Reply && is_set(member_or_null(member_or_null(r.record, "state"), "request_id")))
            continue;
        c.id = r.id;
        c.cid = r.cid;
        c.writer = r.writer;
        c.record = r.record;
        out.to_close.push_back(std::move(c));
    }
    return out;
}

}  // namespace palvenor::agent
