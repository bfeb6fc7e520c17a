/*
 * Turns workspace records into relay decisions by a handful of chained functions that keep nothing
 * between calls. Times that `stamp_standing_ms` measures have the form `claim_binds` weighs.
 * `next_user_batch` picks messages, and `message_texts` and `context_refs_of` can then flatten
 * such a list. `claimant_tags` builds the tags by which `pick_folder_path` and
 * `device_with_folder` match folder entries, and `device_position` ranks computers with
 * `device_before`. Lists keep the order they arrive in, so "oldest first" holds only if the caller
 * passes messages that way.
 */
#include "helper/agent-host/src/relay/rules.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/turn/messages.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

using json::is_set;
using json::member_or_null;
using json::Value;

// Only an explicit boolean false switches a brand off. A missing brand, a null, a 0 or the text
// "false" leaves it on.
bool switched_off(Value const& switches, std::string const& brand) {
    auto it = switches.find(brand);
    return it != switches.end() && it->is_boolean() && !it->get<bool>();
}

bool text_is(Value const& object, std::string_view key, std::string_view want) {
    auto const& v = member_or_null(object, key);
    return v.is_string() && v.get_ref<std::string const&>() == want;
}

// The member as a non-empty text, else nothing.
std::optional<std::string_view> nonempty_text(Value const& object, std::string_view key) {
    // The returned view points into the object's own string, so it must not outlive or survive a
    // change of that object.
    auto const& v = member_or_null(object, key);
    if (!v.is_string() || v.get_ref<std::string const&>().empty()) return std::nullopt;
    return std::string_view(v.get_ref<std::string const&>());
}

std::optional<std::int64_t> time_ms(Value const& text) {
    if (!text.is_string()) return std::nullopt;
    return parse_timestamp_ms(text.get_ref<std::string const&>());
}



}  // namespace

bool backend_is_ours(Value const& backend, std::optional<std::vector<std::string>> const& local_agents) {
    if (text_is(backend, "kind", "server")) return false;
    if (text_is(backend, "kind", "model") && is_set(member_or_null(backend, "parked"))) return false;
    // With agent "a1", the list {"a2"} gives false, while no list at all falls through to true, as
    // does a backend that names no agent.
    if (auto agent = nonempty_text(backend, "agent"); agent && local_agents)
        return std::ranges::find(*local_agents, *agent) != local_agents->end();
    return true;
}

bool agent_brand_allowed(Value const& member, Value const& brand_switches) {
    if (!brand_switches.is_object()) return true;
    auto const brands = agent_acp_brands(member);
    if (brands.empty()) return !switched_off(brand_switches, "claude");
    // One brand left on is enough: with brands "claude" and "x" and switches {"claude": false},
    // "x" still allows the member.
    for (auto const& b : brands)
        if (!switched_off(brand_switches, b)) return true;
    return false;
}


std::int64_t stamp_standing_ms(std::string_view stamp, std::int64_t stood_ms, std::int64_t now, std::int64_t spread_ms) {
    auto const at = parse_timestamp_ms(stamp);
    if (!at) return stood_ms;
    // With stood_ms 10'000, a stamp 50'000 ms old and a spread of 30'000, the result is
    // max(10'000, 20'000) = 20'000. A stamp ahead of this computer's clock yields a negative age,
    // and the maximum then keeps stood_ms.
    return std::max(stood_ms, now - *at - spread_ms);
}


bool relay_control_recent(Value const& session_record, std::string_view device, std::int64_t now) {
    // Without this guard an empty id would match a backend whose `device` is an empty text.
    if (device.empty()) return false;
    auto const& backend = member_or_null(session_record, "backend");
    if (!text_is(backend, "kind", "acp") || !text_is(backend, "device", device)) return false;
    auto const at = time_ms(member_or_null(member_or_null(session_record, "relay_control"), "at"));
    // A control of unreadable or missing time is not recent, and neither is one aged exactly
    // 30'000 ms.
    return at && now - *at < kControlWindowMs;
}



std::string window_start_text(std::int64_t unix_ms) {
    auto text = iso_timestamp_ms(unix_ms);
    if (auto const t = text.find('T'); t != std::string::npos) text[t] = ' ';
    return text;
}







bool claim_binds(ClaimStanding const& standing, std::int64_t lapse_ms) {
    if (standing.claim_ms < lapse_ms) return true;
    // A claim lapses only on current knowledge of the presences. With a lapse of 60'000, claim
    // 90'000, claimer 70'000 and own 10'000, the claim no longer binds; with own at 70'000 it
    // still does, because even this computer's own entry looks frozen.
    if (!standing.own_ms || *standing.own_ms >= lapse_ms) return true;
    return standing.claimer_ms < lapse_ms;
}

std::vector<Value> next_user_batch(std::vector<Value> const& messages, std::set<std::string> const& cids) {
    std::vector<Value> taken;
    if (cids.empty()) return taken;
    for (auto const& m : messages) {
        if (!is_open_user_message(m) || !cids.contains(message_cid(m))) continue;
        auto const push = kickoff_push_of(m);
        // A kickoff ends the batch only when its push text is non-empty; one without a push is
        // batched like an ordinary message. For u1, u2, k, u3, where k has a push, this returns u1
        // and u2. Once those are no longer open, the next call returns k alone, and u3 waits for
        // the call after.
        if (push && !push->empty()) {
            if (taken.empty()) taken.push_back(m);
            break;
        }
        taken.push_back(m);
    }
    return taken;
}

// An empty push text comes back as an engaged optional holding "", which differs from none;
// `next_user_batch` therefore tests both.
std::optional<std::string> kickoff_push_of(Value const& message) {
    if (!is_set(member_or_null(message, "kickoff"))) return std::nullopt;
    auto const& push = member_or_null(message, "kickoff_push");
    if (!push.is_string()) return std::nullopt;
    return push.get<std::string>();
}

// Automations count here but not in `kickoff_push_of`, so an automation without `kickoff` is
// handled as a follow-up yet does not cut a batch.
bool is_kickoff(Value const& message) {
    return is_set(member_or_null(message, "kickoff")) || is_set(member_or_null(message, "automation"));
}

std::string inbound_mode(Value const& message) {
    if (is_kickoff(message)) return "follow_up";
    auto const& when_busy = member_or_null(message, "when_busy");
    if (when_busy.is_string()) {
        auto const& w = when_busy.get_ref<std::string const&>();
        // An explicit, known `when_busy` outranks the tests below, so "steer" holds even for a
        // message with context references. An unknown text is ignored and falls through to them.
        if (w == "refuse" || w == "steer" || w == "write" || w == "follow_up") return w;
    }
    auto const& refs = member_or_null(message, "context_refs");
    // Context references outrank the `steer` flag: a message with both becomes a follow-up.
    if (refs.is_array() && !refs.empty()) return "follow_up";
    if (is_set(member_or_null(message, "steer"))) return "steer";
    return "follow_up";
}

std::string message_computer(Value const& message) { return std::string(json::text_or_empty(message, "computer")); }

std::string computer_or(Value const& message, std::string_view fallback) {
    auto computer = message_computer(message);
    return computer.empty() ? std::string(fallback) : computer;
}

std::vector<std::string> claimant_tags(std::optional<std::string> const& device, std::optional<std::string> const& helper) {
    std::vector<std::string> tags;
    if (helper && !helper->empty()) tags.push_back(fmt::format("helper:{}", *helper));
    if (device && !device->empty()) tags.push_back(fmt::format("desktop:{}", *device));
    return tags;
}

std::string pick_folder_path(Value const& folders, std::vector<std::string> const& tags) {
    if (!folders.is_array() || folders.empty()) return {};
    // Each call scans the whole list, so the kind of match counts before the position. For [{path
    // "/a"}, {path "/b", computer "desktop:d1"}] and the tag "desktop:d1", the result is "/b"
    // although "/a" comes first. Entries with a blank path are passed over in each scan.
    auto first = [&](auto&& wanted) -> std::optional<std::string> {
        for (auto const& entry : folders) {
            auto path = json::trimmed_or_empty(entry, "path");
            if (path.empty()) continue;
            if (wanted(member_or_null(entry, "computer"))) return path;
        }
        return std::nullopt;
    };
    if (auto p = first([&](Value const& c) {
            return c.is_string() && std::ranges::find(tags, c.get_ref<std::string const&>()) != tags.end();
        }))
        return *p;
    if (auto p = first([](Value const& c) { return !c.is_string() || c.get_ref<std::string const&>().empty(); }))
        return *p;
    if (auto p = first([](Value const& c) { return c.is_string() && c.get_ref<std::string const&>() == "board"; }))
        return *p;
    // Reached when the usable entries all name computers other than this one; their paths are
    // never borrowed.
    return {};
}

std::string device_with_folder(Value const& folders, std::vector<Value> const& devices) {
    if (!folders.is_array()) return {};
    // The order of the devices decides, not that of the folders: the first record with any
    // matching entry wins.
    for (auto const& record : devices) {
        auto const device = json::text_or_empty(record, "device");
        auto const helper = json::text_or_empty(record, "helper");
        auto const tags = claimant_tags(std::string(device), std::string(helper));
        for (auto const& entry : folders) {
            if (json::trimmed_or_empty(entry, "path").empty()) continue;
            auto const& c = member_or_null(entry, "computer");
            if (c.is_string() && std::ranges::find(tags, c.get_ref<std::string const&>()) != tags.end())
                return std::string(device);
        }
    }
    return {};
}

bool device_before(std::string_view preferred, Value const& a, Value const& b) {
    auto const da = json::text_or_empty(a, "device");
    auto const db = json::text_or_empty(b, "device");
    bool const pa = da == preferred;
    bool const pb = db == preferred;
    // Each criterion decides only when the two sides differ, and equal records compare false both
    // ways, which the sort in `device_position` relies on.
    if (pa != pb) return pa;
    bool const wa = runs_while_away(a);
    bool const wb = runs_while_away(b);
    if (wa != wb) return wa;
    return da < db;  // bytes, shorter first on a common prefix
}

// For records b, a and c, of which only a is available while away, with b preferred, the order is
// b, a, c, and device c gets position 2.
std::size_t device_position(std::string_view device, std::vector<Value> const& devices, std::string_view preferred) {
    std::vector<Value const*> list;
    std::set<std::string_view> seen;
    for (auto const& d : devices) {
        auto const id = nonempty_text(d, "device");
        // Records without an id are left out and the first record of a repeated id stands, so a
        // duplicate cannot push later computers back.
        if (!id || !seen.insert(*id).second) continue;
        list.push_back(&d);
    }
    Value const own = Value{{"device", std::string(device)}};
    if (!device.empty() && !seen.contains(device)) list.push_back(&own);
    std::ranges::stable_sort(list, [&](Value const* a, Value const* b) { return device_before(preferred, *a, *b); });
    for (std::size_t i = 0; i < list.size(); ++i)
        if (json::text_or_empty(*list[i], "device") == device) return i;
    // Only an empty device id gets here, since any other id is in the list by now.
    return 0;
}

std::uint32_t relay_retry_delay(bool lost, std::uint32_t failures) {
    if (lost) return kRetryCapS;
    std::uint32_t const n = std::max<std::uint32_t>(failures, 1);
    // Bounding the shift keeps it below the width of the 64-bit value, as a shift by a large
    // failure count would be undefined. Three failures give 25 << 2 = 100; five give 400, which
    // the cap lowers to 300.
    std::uint32_t const shift = std::min(n - 1, kRetryShiftCap);
    std::uint64_t const delay = std::uint64_t{kRetryBaseS} << shift;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kRetryCapS));
}

std::vector<std::string> orphaned_approval_cids(std::vector<Value> const& messages) {
    std::vector<std::string> cids;
    for (auto const& m : messages) {
        if (!text_is(m, "kind", "approval") || !is_set(member_or_null(m, "acp")) || !is_set(member_or_null(m, "relay")))
            continue;
        if (is_set(member_or_null(m, "decided"))) continue;
        if (is_set(member_or_null(member_or_null(m, "state"), "request_id"))) continue;
        cids.push_back(message_cid(m));
    }
    return cids;
}

// Neither the kind nor `decided` is checked here, so callers filter for those first, as
// `open_asks` does.
std::optional<OpenAsk> pending_ask(Value const& message) {
    auto const request = nonempty_text(member_or_null(message, "state"), "request_id");
    if (!request) return std::nullopt;
    return OpenAsk{message_cid(message), std::string(*request), member_or_null(message, "ask")};
}

std::vector<OpenAsk> open_asks(std::vector<Value> const& messages) {
    std::vector<OpenAsk> asks;
    for (auto const& m : messages) {
        if (!text_is(m, "kind", "ask") || !is_set(member_or_null(m, "acp"))) continue;
        if (is_set(member_or_null(m, "decided")) || is_set(member_or_null(m, "sending"))) continue;
        if (auto ask = pending_ask(m)) asks.push_back(std::move(*ask));
    }
    return asks;
}

// Blank messages leave no gap, so an index in the result need not match one in the input.
std::vector<std::string> message_texts(std::vector<Value> const& messages) {
    std::vector<std::string> texts;
    for (auto const& m : messages) {
        auto t = json::trimmed_or_empty(m, "content");
        if (!t.empty()) texts.push_back(std::move(t));
    }
    return texts;
}

// References are copied as they stand, and one named by several messages appears several times.
std::vector<Value> context_refs_of(std::vector<Value> const& messages) {
    std::vector<Value> refs;
    for (auto const& m : messages) {
        auto const& a = member_or_null(m, "context_refs");
        if (!a.is_array()) continue;
        for (auto const& r : a) refs.push_back(r);
    }
    return refs;
}

}  // namespace palvenor::agent
