// The page's calls before any command body runs: the access check and the reading of a command's
// arguments. The access check answers consistently: with the app's own table a remote page never
// gets a command and a local one gets exactly the page's commands from window "main"; with a table
// made from the input, a granted call has a grant whose origin and labels match it and no deny of
// its origin, and a refused one has none (label patterns checked against a plain matcher of their
// own); a capability resolves to the app's commands its permissions name. The arguments read are
// exactly the command's, each of its kind, and a failure names the first that does not fit.
//
// The first byte: bit 0 a remote page, bit 1 the app's commands left unchecked, bit 2 a table made
// from the input, the rest (modulo 26) the command whose arguments are read. The rest, split at NUL
// bytes: command, window, webview, remote address, the arguments' JSON, then table entries, each
// told by its first byte: "A" an allow grant, "D" a deny grant (both local, for the call's command),
// "r" the current grant's remote pattern, "w" a window pattern, "v" a webview pattern, "W" a window
// pattern of the capability, "P" a permission of the capability.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/text.h"
#include "tray/core/access.h"
#include "tray/core/permissions.h"
#include "tray/serve/dispatch.h"

namespace json = palvenor::json;
namespace tray = palvenor::tray;

namespace {

[[noreturn]] void fail(char const* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

// "*" any run of bytes, "?" one byte, anything else itself; none when the two are too long to
// compare here cheaply.
std::optional<bool> plain_glob(std::string_view pattern, std::string_view text) {
    if ((pattern.size() + 1) * (text.size() + 1) > (1u << 20)) return std::nullopt;
    // matched[j]: the pattern so far matches the first j bytes of the text.
    std::vector<char> matched(text.size() + 1, 0), next(text.size() + 1, 0);
    matched[0] = 1;
    for (char const p : pattern) {
        next.assign(text.size() + 1, 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (p == '*')
                next[j] = matched[j] || (j > 0 && next[j - 1]);
            else if (j > 0)
                next[j] = matched[j - 1] && (p == '?' || p == text[j - 1]);
        }
        matched.swap(next);
    }
    return matched[text.size()] != 0;
}

void check_pattern(tray::LabelPattern const& pattern, std::string_view text) {
    auto const expected = plain_glob(pattern.text(), text);
    if (expected && pattern.matches(text) != *expected)
        fail("a label pattern matched otherwise", pattern.text());
}

bool origin_matches(tray::CommandGrant const& grant, std::optional<std::string_view> remote) {
    if (!grant.remote) return !remote;
    check_pattern(*grant.remote, remote.value_or(""));
    return remote && grant.remote->matches(*remote);
}

bool labels_match(tray::CommandGrant const& grant, tray::AccessCall const& call) {
    bool any = false;
    for (auto const& p : grant.webviews) {
        check_pattern(p, call.webview);
        any = any || p.matches(call.webview);
    }
    for (auto const& p : grant.windows) {
        check_pattern(p, call.window);
        any = any || p.matches(call.window);
    }
    return any;
}

bool page_command(std::string_view name) {
    return std::find(tray::kPageCommands.begin(), tray::kPageCommands.end(), name) !=
           tray::kPageCommands.end();
}

void check_refusal(std::expected<std::vector<tray::CommandGrant const*>, palvenor::Error> const& checked,
                   tray::AccessCall const& call) {
    if (checked) return;
    // One line: a control character of the command's name stands as its escape.
    if (checked.error().text != palvenor::text::escape_controls("Command " + std::string(call.command) + " not allowed by ACL"))
        fail("a refusal reads otherwise", checked.error().text);
}

void check_table(tray::CommandAccessTable const& table, tray::AccessCall const& call) {
    auto const checked = tray::check_command(table, call);
    check_refusal(checked, call);
    if (!table.app_commands_checked && !call.remote && page_command(call.command)) {
        if (!checked || !checked->empty()) fail("an unchecked app command was not let through", call.command);
        return;
    }
    bool denied = false;
    if (auto const d = table.denied.find(std::string(call.command)); d != table.denied.end())
        for (auto const& grant : d->second) denied = denied || origin_matches(grant, call.remote);
    std::vector<tray::CommandGrant const*> fitting;
    if (auto const a = table.allowed.find(std::string(call.command)); a != table.allowed.end())
        for (auto const& grant : a->second)
            if (origin_matches(grant, call.remote) && labels_match(grant, call)) fitting.push_back(&grant);
    if (checked) {
        if (denied) fail("a call was let through past a deny of its origin", call.command);
        if (checked->empty()) fail("a call was let through without a grant", call.command);
        if (*checked != fitting) fail("a call was let through on grants that do not fit it", call.command);
        for (auto const* grant : *checked)
            if (call.remote && !grant->remote) fail("a remote page got a local-only grant", call.command);
    } else if (!denied && !fitting.empty()) {
        fail("a call with a fitting grant and no deny was refused", call.command);
    }
}

void check_capability(tray::PageCapability const& capability, tray::ManifestTable const& manifests) {
    auto const table = tray::resolve_capability(capability, manifests);
    auto const named = [&](std::string const& permission) {
        return std::find(capability.permissions.begin(), capability.permissions.end(),
                         std::string(tray::kAppManifest) + ":" + permission) != capability.permissions.end();
    };
    for (auto const command : tray::kPageCommands) {
        for (auto const* side : {&table.allowed, &table.denied}) {
            bool const allow = side == &table.allowed;
            bool const wanted =
                named(allow ? tray::allow_permission(command) : tray::deny_permission(command));
            auto const found = side->find(std::string(command));
            if (wanted != (found != side->end())) fail("a capability resolved to other commands", command);
            if (found == side->end()) continue;
            if (found->second.size() != 1 || found->second[0].remote || found->second[0].scope_id ||
                !found->second[0].webviews.empty())
                fail("a resolved command has other grants than one local one", command);
            auto const& windows = found->second[0].windows;
            if (windows.size() != capability.windows.size())
                fail("a resolved grant has other windows", command);
            for (std::size_t i = 0; i < windows.size(); ++i)
                if (windows[i].text() != capability.windows[i])
                    fail("a resolved grant has other windows", command);
        }
    }
    for (auto const* side : {&table.allowed, &table.denied})
        for (auto const& [command, grants] : *side)
            if (!page_command(command))
                fail("a capability resolved to a command the app does not have", command);
}

// What the argument's kind admits, by a check of its own.
bool fits(tray::ArgKind kind, json::Value const* given) {
    switch (kind) {
    case tray::ArgKind::Text:
        return given && given->is_string();
    case tray::ArgKind::OptionalText:
        return !given || given->is_null() || given->is_string();
    case tray::ArgKind::Flag:
        return given && given->is_boolean();
    case tray::ArgKind::Texts:
        return given && given->is_array() &&
               std::all_of(given->begin(), given->end(), [](json::Value const& v) { return v.is_string(); });
    }
    return false;
}

void check_args(tray::PageCommand const& command, json::Value const& args) {
    auto const read = tray::read_page_args(command, args);
    if (read) {
        if (read->values.size() != command.params.size())
            fail("another number of arguments was read", command.name);
        for (std::size_t i = 0; i < command.params.size(); ++i) {
            auto const& param = command.params[i];
            auto const* given = json::member(args, param.key);
            if (!fits(param.kind, given)) fail("an argument that does not fit was read", param.key);
            // Each is read as its kind without an exception, and is what was given.
            switch (param.kind) {
            case tray::ArgKind::Text:
                if (read->text(i) != given->get<std::string>()) fail("a text argument changed", param.key);
                break;
            case tray::ArgKind::OptionalText: {
                auto const text = read->optional_text(i);
                bool const none = !given || given->is_null();
                if (none != !text || (text && *text != given->get<std::string>()))
                    fail("an optional text argument changed", param.key);
                break;
            }
            case tray::ArgKind::Flag:
                if (read->flag(i) != given->get<bool>()) fail("a flag argument changed", param.key);
                break;
            case tray::ArgKind::Texts:
                if (read->texts(i) != given->get<std::vector<std::string>>())
                    fail("a texts argument changed", param.key);
                break;
            }
        }
        return;
    }
    auto const first_bad =
        std::find_if(command.params.begin(), command.params.end(),
                     [&](tray::PageParam const& p) { return !fits(p.kind, json::member(args, p.key)); });
    if (first_bad == command.params.end()) fail("arguments that fit were refused", read.error());
    auto const prefix = "invalid args `" + std::string(first_bad->key) + "` for command `" +
                        std::string(command.name) + "`: ";
    if (!read.error().starts_with(prefix))
        fail("a refusal names another argument than the first that does not fit", read.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    static auto const real = tray::command_access();
    static auto const& commands = tray::page_commands();
    std::uint8_t const flags = data[0];
    auto fields = fields_of(std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1));
    fields.resize(std::max<std::size_t>(fields.size(), 5));

    tray::AccessCall const call{fields[0], fields[1], fields[2],
                                (flags & 1) ? std::optional<std::string_view>(fields[3]) : std::nullopt};

    // The app's own table: local pages only, the page's commands, from window "main".
    auto const checked = tray::check_command(real.table, call);
    check_refusal(checked, call);
    bool const expected = !call.remote && page_command(call.command) && call.window == "main";
    if (bool(checked) != expected)
        fail(expected ? "a page command was refused" : "a call was let through", call.command);

    if (flags & 4) {
        tray::CommandAccessTable table;
        table.app_commands_checked = (flags & 2) == 0;
        tray::PageCapability capability;
        tray::CommandGrant* current = nullptr;
        for (std::size_t i = 5; i < fields.size(); ++i) {
            auto const entry = fields[i];
            if (entry.empty()) continue;
            std::string const text(entry.substr(1));
            switch (entry[0]) {
            case 'A':
                current = &table.allowed[std::string(call.command)].emplace_back();
                break;
            case 'D':
                current = &table.denied[std::string(call.command)].emplace_back();
                break;
            case 'r':
                if (current) current->remote.emplace(text);
                break;
            case 'w':
                if (current) current->windows.emplace_back(text);
                break;
            case 'v':
                if (current) current->webviews.emplace_back(text);
                break;
            case 'W':
                capability.windows.push_back(text);
                break;
            case 'P':
                capability.permissions.push_back(text);
                break;
            default:
                break;
            }
        }
        check_table(table, call);
        check_capability(capability, real.manifests);
    }

    auto args = json::parse_or_discarded(fields[4]);
    if (args.is_discarded()) args = json::Value(nullptr);
    check_args(commands[(flags >> 3) % commands.size()], args);
    return 0;
}
