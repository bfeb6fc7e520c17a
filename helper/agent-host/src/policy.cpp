/*
 * Turns the table from brands_table() into permission decisions. A request is first read as a
 * level, or as a brand's mode turned into a level by a reverse lookup in policy_mode_map. Its rank
 * in permission_levels() is then compared with that of the ceiling. policy_mode goes the other
 * way, from level to mode, and walks a separate list, policy_ladder, when a session does not offer
 * the mode. Nothing is stored here between calls, so each one reads the table again.
 */
#include "helper/agent-host/src/policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brands.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// A missing key or one that holds no array gives an empty list, and entries that are not texts are
// left out, so callers see only usable names.
std::vector<std::string> table_texts(std::string_view key) {
    std::vector<std::string> out;
    auto const& t = brands_table();
    auto it = t.find(key);
    if (it == t.end() || !it->is_array()) return out;
    for (auto const& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// The pointer leads into the table itself and is not owned by the caller. It is null when the
// brand has no map, which callers must check.
json::Value const* mode_map(std::string_view brand) {
    auto const& t = brands_table();
    auto it = t.find("policy_mode_map");
    if (it == t.end() || !it->is_object()) return nullptr;
    auto jt = it->find(brand);
    if (jt == it->end() || !jt->is_object()) return nullptr;
    return &*jt;
}

// Position in the list, so a later level is a more permissive one. An unknown level gets -1 and
// ranks below them all.
std::ptrdiff_t ceiling_rank(std::vector<std::string> const& levels, std::string_view level) {
    auto const it = std::find(levels.begin(), levels.end(), level);
    return it == levels.end() ? -1 : it - levels.begin();
}

}  // namespace

std::string permission_ceiling_or_default(std::string_view ceiling) {
    if (text::contains(permission_levels(), ceiling)) return std::string(ceiling);
    return std::string(kDefaultPermissionCeiling);
}

WithinCeiling within_permission_ceiling(std::string_view asked, std::string_view brand, std::string_view ceiling) {
    auto const levels = permission_levels();
    auto const limit = permission_ceiling_or_default(ceiling);
    // With the levels ask, accept_edits, autonomous and the ceiling accept_edits, asking for
    // autonomous compares rank 2 with 1 and is lowered. A mode that stands for ask has rank 0 and
    // goes back as the mode itself, not as its level.
    auto const level = text::contains(levels, asked) ? std::string(asked) : level_for_mode(brand, asked);
    if (level.empty() || ceiling_rank(levels, level) <= ceiling_rank(levels, limit))
        return WithinCeiling{std::string(asked), false};
    host_log(fmt::format("agent host: the workspace asked for {} and this computer allows at most {}", asked, limit));
    return WithinCeiling{limit, true};
}

std::string task_level_within_ceiling(std::string_view kickoff_level, std::string_view permission_level,
                                      std::string_view brand, std::string_view ceiling) {
    auto asked = kickoff_level.empty() ? permission_level : kickoff_level;
    if (asked.empty()) asked = "ask";
    return within_permission_ceiling(asked, brand, ceiling).text;
}

std::vector<std::string> permission_levels() { return table_texts("permission_levels"); }

// The order of the keys settles duplicates: if two levels share one mode, the level listed first
// wins, which for permission_levels() is the less permissive.
std::optional<std::string> key_with_value(std::vector<std::string> const& keys, json::Value const& object,
                                          std::string_view value) {
    if (!object.is_object()) return std::nullopt;
    for (auto const& k : keys) {
        auto it = object.find(k);
        if (it != object.end() && it->is_string() && it->get_ref<std::string const&>() == value) return k;
    }
    return std::nullopt;
}

std::string level_for_mode(std::string_view brand, std::string_view mode) {
    // Without this check an empty mode would match a level whose entry in the map is an empty
    // text.
    if (mode.empty()) return {};
    auto const* map = mode_map(brand);
    if (!map) return {};
    return key_with_value(permission_levels(), *map, mode).value_or(std::string{});
}

PolicyMode policy_mode(std::string_view brand, std::string_view level, json::Value const& offered) {
    auto const ladder = table_texts("policy_ladder");
    auto start = std::find(ladder.begin(), ladder.end(), level);
    if (start == ladder.end()) return {};
    auto const* map = mode_map(brand);
    if (!map) return {};
    std::vector<std::string> ids;
    if (offered.is_array())
        for (auto const& m : offered) {
            // Only objects with a non-empty text id count. An offer without one leaves ids empty
            // and is treated like no offer.
            if (!m.is_object()) continue;
            auto it = m.find("id");
            if (it != m.end() && it->is_string() && !it->get_ref<std::string const&>().empty())
                ids.push_back(it->get<std::string>());
        }
    // Steps run towards the end of policy_ladder, so stepping down means whatever the table lists
    // later. If the second step is the first one offered, its mode is returned with level_used
    // naming that second step.
    for (auto step = start; step != ladder.end(); ++step) {
        auto it = map->find(*step);
        std::string mode = it != map->end() && it->is_string() ? it->get<std::string>() : std::string{};
        if (ids.empty()) return {mode, *step};
        if (std::find(ids.begin(), ids.end(), mode) != ids.end()) return {mode, *step};
    }
    // No remaining step is offered, so the empty mode leaves the session's mode as it is.
    return {};
}

// Both arguments are taken by value, so they stay alive in the coroutine while it waits for the
// lock.
Task<void> post_policy_notice(ThreadHandle thread, std::string text) {
    auto locked = co_await lock_thread(thread);
    json::Value notice = json::Value::object();
    notice["role"] = "notice";
    notice["content"] = std::move(text);
    locked->messages.push_back(std::move(notice));
}

}  // namespace palvenor::agent
