/*
 * Publishes what this computer's agents can do into a map shared by the user's devices, and reads
 * that map back as a device list. An entry is built from the overview, models and modes, then
 * PresencePublisher loads the stored map, merges the entry under its device key and saves the
 * whole map. Publishing and listing share a cached copy of the map, so a save also refreshes what
 * the lists show. The mutex guards that cache and the record of the last write, and is released
 * before each wait on the store.
 */
#include "helper/agent-host/src/presence.h"

#include <algorithm>

#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using json::Value;

// None when "seen" is missing, is not a text or cannot be parsed, so callers can tell an
// unreadable time from an old one.
std::optional<std::int64_t> seen_ms(Value const& entry) {
    auto const* seen = json::member(entry, "seen");
    if (!seen || !seen->is_string()) return std::nullopt;
    return parse_timestamp_ms(seen->get_ref<std::string const&>());
}

// Compared with the JSON values true and false exactly.
int tri(Value const& overview, std::string_view member, std::string_view brand) {
    // Gives 1 for true, 0 for false and -1 for anything else, a missing member included, so that
    // unknown is not mistaken for no.
    auto const& v = json::member_or_null(json::member_or_null(overview, member), brand);
    if (!v.is_boolean()) return -1;
    return v.get<bool>() ? 1 : 0;
}

bool truthy(Value const& object, std::string_view key) { return json::is_set(json::member_or_null(object, key)); }

}  // namespace

// The order of the checks decides, since the first match wins. With clis true, brands true and no
// vendor_auth for the brand, auth is -1 and the state is "detected"; with vendor_auth true and
// linked false it is "unlinked".
std::string brand_state(json::Value const& overview, std::string_view brand) {
    int const cli = tri(overview, "clis", brand), auth = tri(overview, "vendor_auth", brand),
              rt = tri(overview, "brands", brand), link = tri(overview, "linked", brand);
    // A confirmed vendor sign-in outweighs a command line tool that was not found, so clis false
    // with vendor_auth true goes on to the later checks.
    if (cli == 0 && auth != 1) return "missing";
    if (rt == 0) return brand == "grok" || brand == "cursor" || brand == "antigravity" ? "missing" : "needs_runtime";
    if (auth == 0) return "needs_auth";
    if (auth != 1) return "detected";
    // Only an explicit false unlinks a brand. One that the overview does not mention stays
    // connected.
    if (json::member_or_null(overview, "linked").is_object() && link == 0) return "unlinked";
    return "connected";
}

json::Value build_desktop_presence(std::string_view machine, std::string_view device, std::string_view app,
                                   std::string_view helper, std::int64_t now_ms, json::Value const& overview,
                                   json::Value const& models, json::Value const& modes,
                                   PresenceLimits const& limits) {
    Value entry = Value::object();
    entry["machine"] = machine.empty() ? std::string("desktop") : std::string(machine);
    entry["device"] = std::string(device);
    entry["app"] = app.empty() ? std::string("desktop") : std::string(app);
    entry["can"] = Value::array({"fresh"});
    entry["seen"] = iso_timestamp_ms(now_ms);
    Value brands = Value::object();
    Value accounts = Value::object();
    auto const& overview_accounts = json::member_or_null(overview, "accounts");
    // Every brand in kPresenceBrands gets a state and an account, with an empty text for an
    // unknown account, so readers find the same keys in each entry.
    for (auto const brand : kPresenceBrands) {
        std::string const key(brand);
        brands[key] = brand_state(overview, brand);
        auto const& account = json::member_or_null(overview_accounts, brand);
        accounts[key] = account.is_string() ? account : Value("");
    }
    entry["brands"] = std::move(brands);
    entry["accounts"] = std::move(accounts);

    Value published_models = Value::object();
    if (models.is_object())
        for (auto const& [brand, list] : models.items()) {
            // Brands without models are left out rather than published as empty lists. Longer
            // lists keep their first limits.models items.
            if (!list.is_array() || list.empty()) continue;
            Value cut = Value::array();
            for (std::size_t i = 0; i < list.size() && i < limits.models; ++i) cut.push_back(list[i]);
            published_models[brand] = std::move(cut);
        }
    entry["models"] = std::move(published_models);

    Value perm_modes = Value::object();
    auto const& surfaces = json::member_or_null(brands_table(), "mode_surfaces");
    if (modes.is_object())
        for (auto const& [brand, record] : modes.items()) {
            auto const* list = json::member(record, "modes");
            if (!list || !list->is_array() || list->empty()) continue;
            // Brands listed under mode_surfaces are published without mode descriptions, which
            // keeps the entry smaller.
            bool const surfaced = surfaces.is_object() && surfaces.contains(brand);
            Value rewritten = Value::array();
            for (std::size_t i = 0; i < list->size() && i < limits.modes; ++i) {
                auto const& mode = (*list)[i];
                Value out = Value::object();
                out["id"] = json::member_or_null(mode, "id");
                auto const& name = json::member_or_null(mode, "name");
                out["name"] = name.is_string() ? name : Value("");
                auto const& description = json::member_or_null(mode, "description");
                if (!surfaced && description.is_string() && !description.get_ref<std::string const&>().empty())
                    out["description"] =
                        std::string(text::cut_scalars(description.get_ref<std::string const&>(), limits.description));
                rewritten.push_back(std::move(out));
            }
            // The record's other members are kept as they came, and only its list of modes is
            // replaced by the shortened one.
            Value copy = record;
            copy["modes"] = std::move(rewritten);
            perm_modes[brand] = std::move(copy);
        }
    entry["perm_modes"] = std::move(perm_modes);

    // Without an "away" object in the overview the entry has no "away" at all. Otherwise the four
    // flags become plain booleans, absent ones false.
    if (auto const* away = json::member(overview, "away"); away && away->is_object()) {
        Value flags = Value::object();
        for (auto const* key : {"autostart", "keeps_running", "keep_awake", "holding"}) flags[key] = truthy(*away, key);
        entry["away"] = std::move(flags);
    }
    if (!helper.empty()) entry["helper"] = std::string(helper);
    return entry;
}

// Leaves out "seen", so two entries that differ only in their time have the same signature and
// count as unchanged. "machine", "app" and "helper" are not compared either.
std::string change_signature(json::Value const& entry) {
    Value parts = Value::array();
    for (auto const* key : {"brands", "accounts", "models", "perm_modes", "away"})
        parts.push_back(json::member_or_null(entry, key));
    try {
        return json::write_compact(parts);
    } catch (...) {
        // An entry that cannot be written as text gives an empty signature instead of failing the
        // publish.
        return {};
    }
}

// Drops stale devices, puts in this one's entry, then removes the others, oldest first, until the
// text fits max_bytes. This device's entry is never removed, so the result can still be over the
// limit when that entry alone is too large.
json::Value merge_device_presence(json::Value const& stored, std::string_view device, json::Value const& entry,
                                  std::int64_t now_ms, PresenceLimits const& limits) {
    Value merged = Value::object();
    if (stored.is_object())
        for (auto const& [key, value] : stored.items()) {
            auto const seen = seen_ms(value);
            // An entry exactly keep_ms old stays. One without a readable time goes, since its age
            // could never be judged.
            if (!seen || now_ms - *seen > limits.keep_ms) continue;
            merged[key] = value;
        }
    merged[std::string(device)] = entry;  // replaced in place, or appended

    // The keys are copied because merged changes while the loop below removes entries.
    std::vector<std::pair<std::string, std::int64_t>> others;
    for (auto const& [key, value] : merged.items())
        if (key != device) others.emplace_back(key, seen_ms(value).value_or(0));
    std::ranges::stable_sort(others, [](auto const& a, auto const& b) { return a.second < b.second; });
    auto next = others.begin();
    // The size is measured again after each removal. With others seen at 10, 20 and 30, the one at
    // 10 goes first, and the one at 20 only if the map is still too large.
    while (json::write_compact(merged).size() > limits.max_bytes && next != others.end()) {
        json::swap_remove(merged, next->first);
        ++next;
    }
    return merged;
}

namespace {

class PbPresenceSource final : public PresenceSource {
public:
    explicit PbPresenceSource(std::shared_ptr<PbClient> client) : m_client(std::move(client)) {}

    Task<std::expected<StoredPresence, PbError>> load_desktop_presence() override {
        using Result = std::expected<StoredPresence, PbError>;
        // The session is needed here only for the user's id; pb_list goes through the client's own
        // authorized request.
        auto const session = co_await pb_session(*m_client);
        if (session.user.empty()) co_return Result(std::unexpected(PbError{"no user is signed in", 0, nullptr}));
        // The id is bound through the placeholder, which quotes and escapes it, and only the two
        // fields read below are asked for.
        ListQuery query{.filter = pb_bind_filter("user = {:uid}", {{"uid", session.user}}),
                        .fields = "id,desktop_presence"};
        auto items = co_await pb_list(*m_client, "preferences", std::move(query), 1, 1);
        if (!items) co_return Result(std::unexpected(std::move(items.error())));
        // An empty list is a successful answer, so it is turned into a 404 here to let callers
        // treat a missing record as a failed load.
        if (items->empty())
            co_return Result(std::unexpected(PbError{"The requested resource wasn't found.", 404, nullptr}));
        auto const& first = items->front();
        StoredPresence out;
        auto const& id = json::member_or_null(first, "id");
        if (id.is_string()) out.record_id = id.get<std::string>();
        auto const& presence = json::member_or_null(first, "desktop_presence");
        if (presence.is_object()) out.presence = presence;
        co_return Result(std::move(out));
    }

    Task<std::expected<void, PbError>> save_desktop_presence(std::string record_id, json::Value presence) override {
        using Result = std::expected<void, PbError>;
        Value body = Value::object();
        // The whole map goes out, not just one device's entry, so the caller must have merged the
        // other devices in first.
        body["desktop_presence"] = std::move(presence);
        auto answer = co_await pb_update(*m_client, "preferences", std::move(record_id), std::move(body));
        if (!answer) co_return Result(std::unexpected(std::move(answer.error())));
        co_return Result();
    }

private:
    std::shared_ptr<PbClient> m_client;
};

}  // namespace

std::shared_ptr<PresenceSource> pb_presence_source(std::shared_ptr<PbClient> client) {
    return std::make_shared<PbPresenceSource>(std::move(client));
}

// The monotonic clock must be set, because it is called without a check. wall_ms may be empty, and
// the system time is then used.
PresencePublisher::PresencePublisher(std::shared_ptr<PresenceSource> store, std::string device, std::string machine,
                                     std::string app, std::string helper, PresenceLimits limits, PresenceClocks clocks)
    : m_store(std::move(store)),
      m_device(std::move(device)),
      m_machine(std::move(machine)),
      m_app(std::move(app)),
      m_helper(std::move(helper)),
      m_limits(limits),
      m_clocks(std::move(clocks)) {}

// True only when a save succeeded and it was the first, or came more than limits.follow_up after
// the previous one. A failed load, a failed save and a skipped publish all give false.
Task<bool> PresencePublisher::publish(json::Value entry, std::int64_t now_ms) {
    std::string const signature = change_signature(entry);
    bool skip = false;
    {
        std::lock_guard lock(m_mutex);
        auto const now = m_clocks.monotonic();
        // With a skip of 30 s, the same entry sent at 0, 20 and 40 s is written at 0, skipped at
        // 20 and written again at 40, because a skip does not restart the period.
        skip = m_last_attempt_at && now - *m_last_attempt_at < m_limits.skip && signature == m_last_signature;
        if (!skip) {
            // Noted before the load, so a second publish that starts during the wait already sees
            // this attempt.
            m_last_attempt_at = now;
            m_last_signature = signature;
        }
    }
    // Loaded even when skipping, since only the stored map can show whether this device's entry is
    // still there.
    auto loaded = co_await m_store->load_desktop_presence();
    if (!loaded) {
        // A skipping call leaves the signature alone, because it belongs to an earlier attempt.
        // Clearing it otherwise lets the same entry be tried again at once.
        if (!skip) {
            std::lock_guard lock(m_mutex);
            m_last_signature.clear();
        }
        co_return false;
    }
    if (skip) {
        // Skipped only while the stored field still holds what this computer last wrote.
        std::optional<std::int64_t> written;
        {
            std::lock_guard lock(m_mutex);
            written = m_last_written_seen;
            m_cached_presence = loaded->presence;
            m_cached_at = m_clocks.monotonic();
        }
        auto const stored = seen_ms(json::member_or_null(loaded->presence, m_device));
        // If another device saved over the map from an older copy, this device's entry is missing
        // or has an earlier time. The call then goes on to write, as it does when nothing has been
        // written yet.
        if (written && stored && *stored >= *written) co_return false;
        std::lock_guard lock(m_mutex);
        m_last_attempt_at = m_clocks.monotonic();
        m_last_signature = signature;
    }
    // Saved straight after the load, with no other wait between.
    Value merged = merge_device_presence(loaded->presence, m_device, entry, now_ms, m_limits);
    // The store gets a copy, because the merged map becomes the cache once the save succeeds.
    auto saved = co_await m_store->save_desktop_presence(loaded->record_id, merged);
    std::lock_guard lock(m_mutex);
    if (!saved) {
        m_last_signature.clear();
        co_return false;
    }
    auto const now = m_clocks.monotonic();
    // Each successful save restarts the count. With a follow_up of 60 s and saves at 0, 40 and 80
    // s, only the first is due.
    bool const due = !m_follow_up_at || now - *m_follow_up_at > m_limits.follow_up;
    m_follow_up_at = now;
    m_cached_presence = std::move(merged);
    m_cached_at = now;
    // Taken from the entry rather than the clock, so the later comparison is between two values of
    // the same "seen" field.
    m_last_written_seen = seen_ms(entry);
    co_return due;
}

Task<std::vector<json::Value>> PresencePublisher::live_devices() { co_return co_await devices_seen(m_limits.live_ms); }

// No age limit applies here, so a device stays listed until a merge drops it.
Task<std::vector<json::Value>> PresencePublisher::listed_devices() { co_return co_await devices_seen(std::nullopt); }

// Uses the cached map while it is younger than limits.cache and loads it otherwise. Two calls that
// both find it too old each load it.
Task<std::vector<json::Value>> PresencePublisher::devices_seen(std::optional<std::int64_t> live_ms) {
    std::optional<Value> presence;
    {
        std::lock_guard lock(m_mutex);
        if (m_cached_presence && m_cached_at && m_clocks.monotonic() - *m_cached_at < m_limits.cache)
            presence = m_cached_presence;
    }
    if (!presence) {
        auto loaded = co_await m_store->load_desktop_presence();
        std::lock_guard lock(m_mutex);
        if (loaded) {
            m_cached_presence = loaded->presence;
            m_cached_at = m_clocks.monotonic();
            presence = std::move(loaded->presence);
        } else {
            // After a failed load the last known map is used however old it is, and with none the
            // list is empty. The failure itself is not reported.
            presence = m_cached_presence ? *m_cached_presence : Value::object();
        }
    }
    std::int64_t const now = m_clocks.wall_ms ? m_clocks.wall_ms() : std::max<std::int64_t>(agent::now_ms(), 0);
    std::vector<std::pair<std::int64_t, Value>> kept;
    if (presence->is_object())
        for (auto const& [key, value] : presence->items()) {
            auto const seen = seen_ms(value);
            // A device seen exactly live_ms ago still counts as live. An unreadable time excludes
            // a device from both lists.
            if (!seen || (live_ms && now - *seen > *live_ms)) continue;
            Value record = value.is_object() ? value : Value::object();
            // The list loses the map's keys, so each record carries its device key itself.
            record["key"] = key;
            kept.emplace_back(*seen, std::move(record));
        }
    // Newest first; devices with equal times keep their order in the map.
    std::ranges::stable_sort(kept, [](auto const& a, auto const& b) { return a.first > b.first; });
    std::vector<Value> out;
    out.reserve(kept.size());
    for (auto& [seen, record] : kept) out.push_back(std::move(record));
    co_return out;
}

std::shared_ptr<PresencePublisher> presence_publisher_new(std::shared_ptr<PresenceSource> store, std::string device,
                                                          std::string machine, std::string app, std::string helper,
                                                          PresenceLimits limits, PresenceClocks clocks) {
    return std::make_shared<PresencePublisher>(std::move(store), std::move(device), std::move(machine), std::move(app),
                                               std::move(helper), limits, std::move(clocks));
}

// The publisher is held by reference across the wait, so it must outlive the task.
Task<bool> publish_desktop_presence(PresencePublisher& publisher, json::Value entry, std::int64_t now_ms) {
    co_return co_await publisher.publish(std::move(entry), now_ms);
}

Task<std::vector<json::Value>> live_devices(PresencePublisher& publisher) {
    co_return co_await publisher.live_devices();
}

}  // namespace palvenor::agent
