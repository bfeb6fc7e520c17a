#pragma once
// This computer's desktop presence: one entry in the signed-in user's preferences record
// ("preferences", field "desktop_presence", keyed by device id) telling the workspace and the user's
// other computers which coding tools, accounts, models and permission modes it offers and whether it
// keeps running while the user is away; and the publisher that keeps that entry current beside the
// entries of the user's other computers and lists the computers seen lately.
//
// The records API has no conditional update: a save can drop an entry another computer wrote
// between our load and our save. So load and save run back to back, and every tick loads afresh: a
// load that lacks this computer's last-written entry (or holds an older one) writes again at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

// The coding-tool brands a presence entry reports, in its order.
inline constexpr std::string_view kPresenceBrands[] = {"claude", "codex", "antigravity", "cursor", "grok"};

struct PresenceLimits {
    std::size_t models = 40;       // per brand
    std::size_t modes = 12;        // per brand
    std::size_t description = 200; // code points
    Clock::duration skip = std::chrono::seconds(30);       // an unchanged entry waits this long
    Clock::duration follow_up = std::chrono::seconds(60);  // a follow-up needs more than this
    Clock::duration cache = std::chrono::seconds(10);      // of the stored field for live_devices
    std::int64_t keep_ms = 86'400'000;  // entries not seen for longer are dropped
    std::int64_t live_ms = 90'000;      // live devices are seen within this
    std::size_t max_bytes = 7'800;      // of the stored field, as compact JSON
};

// "missing", "needs_runtime", "needs_auth", "detected", "unlinked" or "connected".
std::string brand_state(json::Value const& overview, std::string_view brand);

// The entry, keys in their fixed order: machine, device, app, can, seen, brands, accounts, models,
// perm_modes, then away and helper when they apply.
json::Value build_desktop_presence(std::string_view machine, std::string_view device, std::string_view app,
                                   std::string_view helper, std::int64_t now_ms, json::Value const& overview,
                                   json::Value const& models, json::Value const& modes,
                                   PresenceLimits const& limits = {});

// The compact JSON of [brands, accounts, models, perm_modes, away] (a missing member is null).
std::string change_signature(json::Value const& entry);

// The stored field with this device's entry put in, entries not seen within a day dropped, and other
// devices' entries dropped oldest first while the text is longer than the limit.
json::Value merge_device_presence(json::Value const& stored, std::string_view device, json::Value const& entry,
                                  std::int64_t now_ms, PresenceLimits const& limits = {});

struct StoredPresence {
    std::string record_id;
    json::Value presence = json::Value::object();
};

// Where the field is kept.
class PresenceSource {
public:
    virtual ~PresenceSource() = default;
    virtual Task<std::expected<StoredPresence, PbError>> load_desktop_presence() = 0;
    virtual Task<std::expected<void, PbError>> save_desktop_presence(std::string record_id, json::Value presence) = 0;
};

// The user's preferences record through the records client.
std::shared_ptr<PresenceSource> pb_presence_source(std::shared_ptr<PbClient> client);

struct PresenceClocks {
    std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
    std::function<std::int64_t()> wall_ms;  // empty: the system's clock
};

class PresencePublisher {
public:
    PresencePublisher(std::shared_ptr<PresenceSource> store, std::string device, std::string machine, std::string app,
                      std::string helper, PresenceLimits limits = {}, PresenceClocks clocks = {});

    std::string const& device() const { return m_device; }
    std::string const& machine() const { return m_machine; }
    std::string const& app() const { return m_app; }
    std::string const& helper() const { return m_helper; }
    PresenceLimits const& limits() const { return m_limits; }

    // Writes the entry unless nothing that matters changed within the skip period and the stored
    // field still holds it; true when the follow-up (the check for unclaimed kickoffs) is due.
    Task<bool> publish(json::Value entry, std::int64_t now_ms);
    // The user's computers seen within the live period, newest first, each with its "key".
    Task<std::vector<json::Value>> live_devices();
    // Every computer of the user the stored field lists with a "seen" that reads as a time, however
    // long ago that is by this computer's clock (each computer stamps its own), newest first, each
    // with its "key".
    Task<std::vector<json::Value>> listed_devices();

private:
    // The listed computers whose "seen" is within `live_ms` of now; none: all of them.
    Task<std::vector<json::Value>> devices_seen(std::optional<std::int64_t> live_ms);

    std::shared_ptr<PresenceSource> const m_store;
    std::string const m_device, m_machine, m_app, m_helper;
    PresenceLimits const m_limits;
    PresenceClocks const m_clocks;

    std::mutex m_mutex;  // held only to read or change the state below
    std::string m_last_signature;
    std::optional<Clock::time_point> m_last_attempt_at;
    std::optional<json::Value> m_cached_presence;
    std::optional<Clock::time_point> m_cached_at;
    std::optional<Clock::time_point> m_follow_up_at;
    std::optional<std::int64_t> m_last_written_seen;  // the "seen" of the entry last saved
};

std::shared_ptr<PresencePublisher> presence_publisher_new(std::shared_ptr<PresenceSource> store, std::string device,
                                                          std::string machine, std::string app, std::string helper,
                                                          PresenceLimits limits = {}, PresenceClocks clocks = {});
Task<bool> publish_desktop_presence(PresencePublisher& publisher, json::Value entry, std::int64_t now_ms);
Task<std::vector<json::Value>> live_devices(PresencePublisher& publisher);

}  // namespace palvenor::agent
