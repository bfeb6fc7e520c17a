#include "helper/agent-host/src/relay/lapse.h"

#include <algorithm>

#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {
namespace {

using json::Value;

std::string text_of(Value const& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// How long the stamp of `key` has stood, `stamp` read now.
std::int64_t standing(Relay& relay, std::string const& key, std::string const& stamp, std::int64_t now,
                      Clock::time_point at, Sightings::Order order = Sightings::Order::Later) {
    auto const seen = relay.sightings.see(key, stamp, at, order);
    auto const stood = std::chrono::duration_cast<std::chrono::milliseconds>(seen.stood).count();
    return stamp_standing_ms(seen.stamp, stood, now, relay.options.flow.clock_spread.count());
}

// The "seen" of the listed computer `device`; empty when it is not listed or has none.
std::optional<std::string> listed_seen(Records const& listed, std::string_view device) {
    for (auto const& record : listed) {
        auto const id = json::text_or_empty(record, "device");
        if ((id.empty() ? json::text_or_empty(record, "key") : id) == device)
            return text_of(json::member_or_null(record, "seen"));
    }
    return std::nullopt;
}

}  // namespace

bool pin_holds_now(Relay& relay, std::string const& thread_id, Value const& backend, Value const& relay_seen,
                   std::int64_t now, Clock::time_point at) {
    if (!pinned_elsewhere(backend, relay.device)) return false;
    auto const pinned = std::string(json::text_or_empty(backend, "device"));
    auto const seen = relay.sightings.see("pin " + thread_id + " " + pinned, text_of(relay_seen), at);
    auto const stood = std::chrono::duration_cast<std::chrono::milliseconds>(seen.stood).count();
    auto const spread = relay.options.flow.clock_spread.count();
    return pin_holds(backend, seen.stamp, relay.device, stamp_standing_ms(seen.stamp, stood, now, spread),
                     relay.options.flow.pin_lapse.count());
}

bool claim_binds_now(Relay& relay, std::string const& message_id, Value const& claim, Records const& listed,
                     std::int64_t now, Clock::time_point at) {
    auto const claimer = std::string(json::text_or_empty(claim, "device"));
    if (claimer.empty() || claimer == relay.device) return false;
    ClaimStanding stood;
    stood.claim_ms = standing(relay, "claim " + message_id + " " + claimer, text_of(json::member_or_null(claim, "at")),
                              now, at);
    // A computer the presence does not list stands as absent, from when this computer first saw it so.
    // The presence is read from one place, so a "seen" that differs is a new one even when it reads
    // earlier: its computer's clock was set back. This computer's own presence thus keeps moving when
    // its own clock is set back, and so does another's.
    stood.claimer_ms = standing(relay, "presence " + claimer, listed_seen(listed, claimer).value_or(""), now, at,
                                Sightings::Order::Any);
    if (auto const own = listed_seen(listed, relay.device))
        stood.own_ms = standing(relay, "presence " + relay.device, *own, now, at, Sightings::Order::Any);
    return claim_binds(stood, relay.options.flow.claim_lapse.count());
}

Task<ThreadVerdict> judge_page(Relay& relay, HeldChatHandle chat, std::vector<Value> const& page, JudgeHere here) {
    JudgementInputs in;
    in.device = relay.device;
    in.now = here.now.value_or(relay.wall_now());
    in.started = here.started;
    in.lapse_ms = relay.options.flow.claim_lapse.count();
    in.pin_holds = here.pin_holds;
    in.own_claims_wait = here.claim_run;
    in.look_back_ms = here.look_back_ms;
    in.given = here.given;
    std::vector<ThreadRecord> snapshot;
    if (chat) {
        {
            auto locked = co_await lock_thread(chat->thread);
            snapshot = thread_snapshot(page, *locked, relay.device);
        }
        {
            std::lock_guard lock(chat->turn->mutex);
            in.answering_here.insert(chat->turn->state.reply_to.begin(), chat->turn->state.reply_to.end());
        }
        {
            std::lock_guard lock(chat->state_mutex);
            auto const& claims = chat->state.claims;
            if (here.claim_run) {
                for (auto const& cid : claims.taken_cids()) in.answering_here.insert(cid);
            } else {
                for (auto const& cid : claims.running_cids()) in.answering_here.insert(cid);
                for (auto const& cid : claims.written_cids()) in.answering_here.insert(cid);
            }
        }
        if (!here.claim_run) in.busy_here = chat->claim_running.load() || session_snapshot(*chat->session).busy;
    } else {
        for (auto const& r : page)
            snapshot.push_back(ThreadRecord{std::string(json::text_or_empty(r, "id")), {},
                                            std::string(json::text_or_empty(r, "device")), r});
    }
    // The presence, read once when another computer's claim asks for it.
    std::optional<Records> listed;
    bool const others = std::ranges::any_of(snapshot, [&](ThreadRecord const& r) {
        auto const by = claimer_of(r.record);
        return !by.empty() && by != relay.device;
    });
    if (others && relay.jobs) listed = co_await relay.jobs->listed_desktops();
    auto const mono = here.at.value_or(relay.steady_now());
    in.claim_binds = [&](std::string const& id, Value const& claim) {
        return !listed || claim_binds_now(relay, id, claim, *listed, in.now, mono);
    };
    co_return judge_thread(snapshot, in);
}

}  // namespace palvenor::agent
