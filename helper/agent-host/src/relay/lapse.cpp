#include "helper/agent-host/src/relay/lapse.h"

#include <algorithm>

#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"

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

}  // namespace palvenor::agent
