#include "helper/agent-host/src/relay/sightings.h"

#include "helper/agent-host/src/chat/thread/store.h"

namespace palvenor::agent {
namespace {

// Long past the catch-up's window: a thing not read for this long is not judged any more.
constexpr auto kForgetAfter = std::chrono::minutes(15);

// Whether `stamp` replaces `held`: another text, unless both are times and it is not later.
bool replaces(std::string const& stamp, std::string const& held) {
    if (stamp == held) return false;
    auto const a = parse_timestamp_ms(stamp);
    auto const b = parse_timestamp_ms(held);
    return !a || !b || *a > *b;
}

}  // namespace

Sightings::Sighting Sightings::see(std::string const& key, std::string const& stamp, Clock::time_point now, Order order) {
    std::lock_guard lock(m_mutex);
    if (now - m_last_sweep >= std::chrono::minutes(1)) {
        m_last_sweep = now;
        std::erase_if(m_entries, [&](auto const& entry) { return now - entry.second.last_read >= kForgetAfter; });
    }
    auto [it, added] = m_entries.try_emplace(key, Entry{stamp, now, now});
    auto& entry = it->second;
    if (!added && (order == Order::Any ? stamp != entry.stamp : replaces(stamp, entry.stamp))) entry = Entry{stamp, now, now};
    entry.last_read = now;
    return Sighting{entry.stamp, std::max(Clock::duration::zero(), now - entry.since)};
}

}  // namespace palvenor::agent
