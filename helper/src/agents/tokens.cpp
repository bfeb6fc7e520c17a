/*
 * Keeps agent credentials as a map from "scope name" keys to strings, either in a keychain entry
 * for the workspace or in a JSON file under the home folder. The prefix of a key decides which
 * workspace owns it, and a change to one workspace leaves the file's other entries in place.
 * Changes and removals by workspace hold a process mutex and a file lock from reading to writing.
 * Loads take neither, and save_agent_tokens leaves the locking to its caller.
 */
#include "helper/src/agents/tokens.h"

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/agents/agent_files.h"
#include "helper/src/home/config.h"
#include "helper/src/home/secret.h"
#include "platform/credentials.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// One mutex for all homes, so locked changes within this process run one at a time whichever
// folder they touch.
std::mutex g_tokens_mutex;

platform::CredentialEntry keychain_entry(TokenPlace const& place) {
    return platform::CredentialEntry{kTokensService, secret_user(place.workspace, place.home)};
}

// Any store other than the file counts as the keychain.
bool in_keychain(TokenPlace const& place) { return place.store != kStoreFile; }

// A JSON object of strings, or none.
std::optional<AgentTokens> tokens_from_text(std::string_view text) {
    // One value that is not a string rejects the whole text, not just its entry: {"a b":"x","c
    // d":1} gives none.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto value = json::read_shaped(text, *json::map(json::string()));
    if (!value) return std::nullopt;
    AgentTokens out;
    for (auto const& [key, v] : value->items()) out[key] = v.get<std::string>();
    return out;
}

// The trailing space keeps a workspace from matching a longer name: "w1 " is no prefix of "w10
// key".
std::string prefix_of(std::string_view workspace) { return fmt::format("{} ", workspace); }

// The entries of `all` that belong to the workspace.
AgentTokens own_entries(AgentTokens const& all, std::string_view workspace) {
    auto const prefix = prefix_of(workspace);
    AgentTokens out;
    for (auto const& [key, value] : all)
        if (std::string_view(key).starts_with(prefix)) out.emplace(key, value);
    return out;
}

// The keychain's entries of a workspace: none when it holds no entry; an error when it cannot be read.
std::expected<AgentTokens, Error> read_keychain(TokenPlace const& place) {
    auto found = platform::read_credential(keychain_entry(place));
    if (!found) {
        if (found.error().reason == platform::kNoCredential) return AgentTokens{};
        return fail(fmt::format("could not read the agent credentials from the keychain: {}", found.error().reason));
    }
    return own_entries(tokens_from_text(*found).value_or(AgentTokens{}), place.workspace);
}

std::expected<void, Error> write_keychain(TokenPlace const& place, AgentTokens const& tokens) {
    auto const entry = keychain_entry(place);
    // An empty map deletes the entry instead of storing an empty object, and an entry that is
    // already missing counts as success.
    if (tokens.empty()) {
        auto gone = platform::delete_credential(entry);
        if (!gone && gone.error().reason != platform::kNoCredential)
            return fail(fmt::format("could not keep the agent credentials in the keychain: {}", gone.error().reason));
        return {};
    }
    auto stored = platform::store_credential(entry, agent_tokens_text(tokens));
    if (!stored) return fail(fmt::format("could not keep the agent credentials in the keychain: {}", stored.error().reason));
    return {};
}

// Members are destroyed in reverse order, so the file lock is released before the mutex.
struct Held {
    std::unique_lock<std::mutex> mutex;
    platform::FileLock file;
};

// Creates the folder first, since the lock file lies beside the tokens file. The mutex comes
// before the file lock, so one thread of this process at a time waits for the file.
std::expected<Held, Error> hold(fs::path const& home, TokenLimits limits) {
    std::error_code ec;
    fs::create_directories(home, ec);
    auto const file = home / kTokensFile;
    if (ec) return fail(fmt::format("could not write {}: {}", file.string(), platform::os_error_text(ec.value())));
    std::unique_lock lock(g_tokens_mutex);
    auto held = platform::FileLock::on_file(detail::lock_file_beside(file), limits.lock);
    if (!held) return fail(fmt::format("could not write {}: {}", file.string(), held.error().text));
    return Held{std::move(lock), std::move(*held)};
}

// Removes the workspace's entries from the file: the file goes when nothing is left, and is
// rewritten otherwise (even when nothing was removed).
void prune_file(TokenPlace const& place) {
    auto tokens = load_agent_tokens(place.home);
    std::erase_if(tokens, [prefix = prefix_of(place.workspace)](auto const& entry) {
        return std::string_view(entry.first).starts_with(prefix);
    });
    if (tokens.empty()) {
        std::error_code ec;
        fs::remove(place.home / kTokensFile, ec);
        return;
    }
    (void)save_agent_tokens(place.home, tokens);
}

}  // namespace

TokenPlace token_place(fs::path const& home, Config const& config) {
    // Settles the choice of store here: "file" only when the config says so, the keychain for any
    // other value.
    return TokenPlace{home, config.workspace, config.secret_store == kStoreFile ? kStoreFile : kStoreKeychain};
}

std::string token_key(std::string_view scope, std::string_view name) { return fmt::format("{} {}", scope, name); }

std::string agent_tokens_text(AgentTokens const& tokens) {
    json::Value v = json::Value::object();
    for (auto const& [key, value] : tokens) v[key] = value;
    return json::write_compact(v);
}

// A missing, unreadable or malformed file gives an empty map, with no sign of which it was.
AgentTokens load_agent_tokens(fs::path const& folder) {
    auto bytes = platform::read_file(folder / kTokensFile);
    if (!bytes) return {};
    return tokens_from_text(*bytes).value_or(AgentTokens{});
}

// Writes the whole map through a temporary path that then replaces the file, with private access.
std::expected<void, Error> save_agent_tokens(fs::path const& folder, AgentTokens const& tokens) {
    auto const path = folder / kTokensFile;
    return platform::replace_file_naming_target(path, platform::unique_temp_path(path), agent_tokens_text(tokens),
                                                platform::Private::Yes);
}

// A keychain that cannot be read looks empty here, while change_workspace_tokens returns the
// error.
AgentTokens load_workspace_tokens(TokenPlace const& place, TokenLimits) {
    if (in_keychain(place)) return read_keychain(place).value_or(AgentTokens{});
    return own_entries(load_agent_tokens(place.home), place.workspace);
}

// Hands `change` the workspace's own entries and writes when it returns true. The lock is held to
// the end, so no other locked change falls between the read and the write.
std::expected<void, Error> change_workspace_tokens(TokenPlace const& place,
                                                   std::function<bool(AgentTokens&)> const& change, TokenLimits limits) {
    auto held = TRY(hold(place.home, limits));
    if (in_keychain(place)) {
        // A failed read ends the change here; going on with an empty map would overwrite entries
        // that merely could not be read.
        auto tokens = TRY(read_keychain(place));
        if (!change(tokens)) return {};
        // Only the workspace's own keys are kept in its entry.
        return write_keychain(place, own_entries(tokens, place.workspace));
    }
    auto all = load_agent_tokens(place.home);
    auto own = own_entries(all, place.workspace);
    if (!change(own)) return {};
    // The old entries go first, so that keys removed by `change` do not survive the merge. From
    // "w1 a" and "w2 b", a change of w1 that swaps a for c leaves "w2 b" and "w1 c"; a key it adds
    // under "w2 " is not copied.
    std::erase_if(all, [prefix = prefix_of(place.workspace)](auto const& entry) {
        return std::string_view(entry.first).starts_with(prefix);
    });
    for (auto& [key, value] : own)
        if (std::string_view(key).starts_with(prefix_of(place.workspace))) all[key] = std::move(value);
    return save_agent_tokens(place.home, all);
}

// Clears the file as well when the keychain is the store, so entries left there go too. Does
// nothing if the lock cannot be taken.
void drop_agent_token(TokenPlace const& place, TokenLimits limits) {
    auto held = hold(place.home, limits);
    if (!held) return;
    if (in_keychain(place)) (void)write_keychain(place, {});
    prune_file(place);
}

}  // namespace palvenor::helper
