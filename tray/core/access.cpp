/*
 * Resolves the page capability into allowed and denied commands, then checks single calls against
 * that table. resolve_capability follows names of the form "manifest:permission", expands a
 * manifest's default group and gives each command it reaches one grant for the capability's
 * windows. check_command looks at denies before allows and answers pointers into the table, so the
 * table must outlive them and stay unchanged while they are used.
 */
#include "tray/core/access.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace palvenor::tray {

namespace {

// "ma*n" against "main": "m" and "a" match, the star first takes nothing, "n" fails on "i", the
// star then takes "i" and "n" matches the end.
bool access_glob(std::string_view pattern, std::string_view text) {
    // Iterative glob with one backtrack point: the latest "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // The test against '*' keeps a star in the text from using up the pattern's star as a
        // plain byte; "*" would otherwise fail on "*b".
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Gives the latest star one more byte and retries from there. resume only grows, so
            // the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A grant without a remote pattern fits local calls only, and one with a pattern never fits a
// local call.
bool access_origin_matches(CommandGrant const& grant, std::optional<std::string_view> remote) {
    if (!grant.remote) return !remote;
    return remote && grant.remote->matches(*remote);
}

// Adds the commands of one permission (a group: of its members) from `manifest`.
void access_collect(PermissionManifest const& manifest, std::string const& id, std::set<std::string>& seen,
                    std::vector<std::string>& allowed, std::vector<std::string>& denied) {
    // Stops at an id already visited, so a group that names itself cannot recurse forever.
    if (!seen.insert(id).second) return;
    if (manifest.default_group && manifest.default_group->identifier == id) {
        for (auto const& member : manifest.default_group->permissions)
            access_collect(manifest, member, seen, allowed, denied);
        return;
    }
    auto const it = manifest.permissions.find(id);
    // An unknown id adds no command, and a command missing from the table is refused later.
    if (it == manifest.permissions.end()) return;
    allowed.insert(allowed.end(), it->second.allowed.begin(), it->second.allowed.end());
    denied.insert(denied.end(), it->second.denied.begin(), it->second.denied.end());
}

}  // namespace

// m_literal reads m_pattern, not the moved-from parameter, which works because m_pattern is
// declared first.
LabelPattern::LabelPattern(std::string pattern)
    : m_pattern(std::move(pattern)), m_literal(m_pattern.find_first_of("*?") == std::string::npos) {}

bool LabelPattern::matches(std::string_view text) const {
    return m_literal ? text == m_pattern : access_glob(m_pattern, text);
}

CommandAccessTable resolve_capability(PageCapability const& capability, ManifestTable const& manifests) {
    CommandAccessTable table;
    auto grant = [&] {
        CommandGrant g;
        for (auto const& w : capability.windows) g.windows.emplace_back(w);
        return g;
    };
    for (auto const& name : capability.permissions) {
        // Only the first colon splits: "a:b:c" means permission "b:c" of manifest "a".
        auto const colon = name.find(':');
        if (colon == std::string::npos) continue;
        auto const manifest = manifests.find(name.substr(0, colon));
        if (manifest == manifests.end()) continue;
        std::set<std::string> seen;
        std::vector<std::string> allowed, denied;
        access_collect(manifest->second, name.substr(colon + 1), seen, allowed, denied);
        for (auto const& command : allowed) {
            auto& grants = table.allowed[command];
            // All grants built here are equal, so a command reached by several permissions needs
            // just one.
            if (grants.empty()) grants.push_back(grant());
        }
        for (auto const& command : denied) {
            auto& grants = table.denied[command];
            if (grants.empty()) grants.push_back(grant());
        }
    }
    return table;
}

CommandAccess command_access() {
    CommandAccess access{manifest_table(), {}};
    access.table = resolve_capability(page_capability(), access.manifests);
    return access;
}

std::expected<std::vector<CommandGrant const*>, Error> check_command(CommandAccessTable const& table,
                                                                     AccessCall const& call) {
    auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", call.command)); };
    if (!table.app_commands_checked && !call.remote &&
        std::find(kPageCommands.begin(), kPageCommands.end(), call.command) != kPageCommands.end())
        return std::vector<CommandGrant const*>{};
    // Denies compare the origin but not the labels, so one refuses the command in every window of
    // that origin.
    if (auto const d = table.denied.find(std::string(call.command)); d != table.denied.end())
        for (auto const& g : d->second)
            if (access_origin_matches(g, call.remote)) return refused();
    auto const a = table.allowed.find(std::string(call.command));
    if (a == table.allowed.end()) return refused();
    std::vector<CommandGrant const*> kept;
    for (auto const& g : a->second) {
        if (!access_origin_matches(g, call.remote)) continue;
        // Either label is enough; a grant with both lists empty matches nothing.
        bool const labels = std::any_of(g.webviews.begin(), g.webviews.end(),
                                        [&](LabelPattern const& p) { return p.matches(call.webview); }) ||
                            std::any_of(g.windows.begin(), g.windows.end(),
                                        [&](LabelPattern const& p) { return p.matches(call.window); });
        if (labels) kept.push_back(&g);
    }
    if (kept.empty()) return refused();
    return kept;
}

}  // namespace palvenor::tray
