#pragma once
// Who answers a person's message: one judgement over one snapshot of a thread. The snapshot is the
// thread's stored page merged with the records of this computer's copy of the thread that are not
// stored yet (or that this computer wrote and changed since); both forms are read alike, every relay
// field at a record's top in a thread's copy and inside its `extra` as stored. The judgement gives each
// person's message one verdict and the thread's waiting batch, and names the records a computer that
// takes the waiting messages over closes. It is the only reader of the relay's fields of a record (the
// claim, the withdrawal, `relay_reply_to`, `streaming`, `notice_kind`, the thread's pin); the live
// path, the kickoff push, the catch-up, the watch, the retake and the stop all ask it.
//
// What answers a person's message:
// - A finished reply that names the message in its `relay_reply_to` answers it, wherever it stands
//   in the thread (a run names every message its prompt held and every message steered into it, so
//   a steered message is answered by the run it was steered into, however early that run began).
// - A reply is any record that is not a person's: the agent's text, its asks, approvals and plans, a
//   failure's answer, a notice. The note that an agent started from a summary answers nothing (it
//   comes before the answer).
// - A notice answers only the messages it names. A reply that names messages answers only those.
// - A reply still streaming, and an ask or approval whose agent request is gone, answer nothing once
//   the claim of their computer on the messages they answer no longer binds or their run ended; while
//   their run goes on they keep the message bound to it by its claim.
// - A finished reply that names no message (written before replies named the messages they answer)
//   answers the person's messages that stand between it and the reply before it and that carry a
//   claim of the computer that wrote it, or, when it came from another computer than this one or from
//   none, no claim; a notice that names no message answers nothing.
// A message that nothing answers and that another computer's claim binds, or that the thread's pin to
// another computer binds (it holds, and this computer's claim is not the thread's newest), is bound
// elsewhere; one whose claim no longer binds is lapsed and waits with the free ones.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

struct ThreadState;

// The mark a computer that takes a message over leaves on an unfinished reply it closes (the
// closing computer's device id): such a reply answers nothing.
inline constexpr char kRelayClosedKey[] = "relay_closed";

// The relay's field `key` of a record in either form: at its top (a thread's copy), else inside its
// `extra` (as stored).
json::Value const& relay_field(json::Value const& record, std::string_view key);
// The claim a record carries (`relay_claim`), null for none; the computer it names, empty for none.
json::Value const& claim_of(json::Value const& record);
std::string claimer_of(json::Value const& record);
// A reply still being written.
bool is_streaming(json::Value const& record);
// Any record but a person's message and the note that an agent started from a summary.
bool is_reply(json::Value const& record);
// The note that an agent started from a summary (`notice_kind` "fresh_context").
bool is_fresh_context_note(json::Value const& record);
// A person's message with content that nobody claimed or withdrew (a thread's copy).
bool is_open_user_message(json::Value const& message);

// The thread's pin: kind "acp", a non-empty device given, and a non-empty backend `device` that
// differs from it.
bool pinned_elsewhere(json::Value const& backend, std::string_view device);
// Whether the thread's pin to another computer holds: pinned elsewhere, with a `relay_seen` that
// converts (`seen`, the newest this computer read) and that has stood less than `lapse_ms`.
bool pin_holds(json::Value const& backend, std::string_view seen, std::string_view device, std::int64_t standing_ms,
               std::int64_t lapse_ms);
// Whether this computer serves the thread, taking the liveness of a pin into account (`pin_holds`:
// the thread's pin to another computer holds): the backend's computer when it names one; while the
// pin holds, only when this computer's claim is the thread's newest.
bool thread_held_here(json::Value const& backend, bool pin_holds, std::vector<json::Value> const& messages,
                      std::string_view device);
// Whether this computer acts for the thread in its heartbeat: the backend's computer when it names
// one; pinned here; else the newest claim's computer; with no claim, while no person's message waits.
bool thread_claimed_here(json::Value const& backend, std::vector<json::Value> const& messages,
                         std::string_view device);

// One record of a thread's snapshot, in the thread's order.
struct ThreadRecord {
    std::string id;      // the stored record's id; empty for a record of this computer's copy not stored yet
    std::string cid;     // its cid in this computer's copy of the thread; empty when the copy lacks it
    std::string writer;  // the computer that wrote it (the stored `device`; this computer's for its own copy)
    json::Value record;  // the record, in either form
};

// What the judgement needs besides the snapshot.
struct JudgementInputs {
    std::string device;        // this computer's device id
    std::int64_t now = 0;      // this computer's wall clock, Unix ms
    std::int64_t started = 0;  // when this run of the host began, by the same clock
    std::int64_t lapse_ms = 0; // how long this computer's own claim, with no run here, stays its own
    // Whether another computer's claim (`claim` of the stored message `id`) still binds; empty: every
    // such claim binds.
    std::function<bool(std::string const& id, json::Value const& claim)> claim_binds;
    // Whether the thread's pin to another computer holds.
    bool pin_holds = false;
    // The stored ids and cids of the person's messages that a claim run or a turn of this computer
    // answers now (its claim stands for this run).
    std::set<std::string> answering_here;
    // A claim or a turn runs on the chat here: every claim of this computer's in the thread is
    // answered by it.
    bool busy_here = false;
    // Asked by a claim run: this computer's own claims that nothing here answers are its own earlier
    // tries, and wait with the free messages.
    bool own_claims_wait = false;
    // When set, a person's message made (or last changed) this long or longer before the newest
    // record of the stored page was is not judged: the look-back cut by the workspace's own times,
    // the same for every reader of the page whatever its clock.
    std::optional<std::int64_t> look_back_ms;
    // The stored ids and cids of the messages handed to the asking claim run: judged whatever the cut.
    std::set<std::string> given;
};

// What a person's message is, as the snapshot shows it.
enum class Verdict {
    Free,            // nobody claimed it, and no pin of another computer holds the thread
    Lapsed,          // claimed by a computer whose claim no longer binds (this computer's own from a run that ended)
    BoundHere,       // this computer's claim, answered by this run
    BoundElsewhere,  // another computer's claim binds it, or the thread's pin to another computer holds
    Answered,        // a reply answers it
    Withdrawn,       // the person took it back
};

struct MessageVerdict {
    std::string id;       // stored id; empty when not stored yet
    std::string cid;      // cid in this computer's copy; empty when the copy lacks it
    Verdict verdict = Verdict::Free;
    std::string claimer;  // the computer its claim names; empty for none
    json::Value claim;    // the claim as read; null for none
    bool kickoff = false; // a kickoff's message (taken alone)
    // Lapsed, or free and not a message this computer wrote itself (its own chat's): the relay's to
    // take. The batch is those that wait, up to the first kickoff.
    bool waits = false;
    // This computer's own claim from a run that ended (or that stood the lapse period with nothing of
    // it running here), whatever keeps the message from this computer now.
    bool own_lapsed = false;
    bool operator==(MessageVerdict const&) const = default;
};

// A record that a computer taking waiting messages over closes: an unfinished reply of a computer
// that is gone (or whose claim lapsed, or whose run ended) naming one of the messages taken, to be
// finished (no longer streaming, marked stopped); an open ask or approval whose agent request is
// gone, to be expired.
struct RecordToClose {
    enum class Kind { Reply, Ask, Approval };
    Kind kind = Kind::Reply;
    std::string id;      // the stored record's id; empty when it is not stored
    std::string cid;     // its cid in this computer's copy; empty when the copy lacks it
    std::string writer;  // the computer that wrote it
    json::Value record;  // the record as the snapshot read it (stored: with its whole `extra`)
    bool operator==(RecordToClose const&) const = default;
};

struct ThreadVerdict {
    std::vector<MessageVerdict> messages;  // every person's message of the snapshot, in the thread's order
    // The waiting batch: the free and lapsed messages with a text, oldest first, up to the first
    // kickoff (a kickoff first goes alone); empty while another computer's claim binds one of the
    // thread's waiting messages or the thread's pin to another computer holds.
    std::vector<MessageVerdict> batch;
    // True when one of the thread's waiting messages is bound elsewhere: this computer takes none.
    bool held_elsewhere = false;
    // What a computer that takes the batch closes, what a run of another computer that ended left
    // open of the answers of messages answered or withdrawn, and what a run of this computer before
    // this one left open (these two closed by whoever judges the thread), in the thread's order.
    std::vector<RecordToClose> to_close;
    // The stored ids of answered messages whose answer another computer's run, its claim on them
    // binding, still writes (a reply streaming, an ask or approval open): kept in view until it ends.
    std::vector<std::string> answer_open;

    // The verdict of the message with the stored id or cid; none when the snapshot lacks it.
    MessageVerdict const* find(std::string_view id_or_cid) const;
};

// The snapshot of a thread: the stored page (in the thread's order) with, for this computer's own
// records, its copy's newer form, and the records of its copy not stored yet, each after the stored
// record its copy has before it.
std::vector<ThreadRecord> thread_snapshot(std::vector<json::Value> const& page, ThreadState const& copy,
                                          std::string_view device);

// The snapshot of this computer's copy of a thread alone, every record of it (another writer's
// records with no writer known).
std::vector<ThreadRecord> copy_snapshot(ThreadState const& copy, std::string_view device);

// The one judgement.
ThreadVerdict judge_thread(std::vector<ThreadRecord> const& snapshot, JudgementInputs const& inputs);

}  // namespace palvenor::agent
