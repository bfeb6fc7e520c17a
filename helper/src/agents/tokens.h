#pragma once
// The secrets the agent side keeps on this computer: each agent's credential under
// "{workspace} {agent id}" and a workspace's Gemini API key under "{workspace} :gemini". A workspace's
// entries are kept where its helper secret is: for a secret in the keychain, in one keychain entry of
// that workspace holding its entries; for a secret in a file, in "agent-tokens.json" of the helper home
// (0600 from its creation). No value is ever logged, shown or put into an error.
//
// Every read-change-save runs under a mutex of this process and a lock on a lock file beside
// "agent-tokens.json", shared with other processes; the file is replaced through a temporary file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace palvenor::helper {

struct Config;

// Keys in byte order, each once.
using AgentTokens = std::map<std::string, std::string>;

inline constexpr char kTokensFile[] = "agent-tokens.json";
inline constexpr char kTokensService[] = "com.palvenor.helper.agent-tokens";
inline constexpr char kGeminiName[] = ":gemini";

struct TokenLimits {
    std::chrono::milliseconds lock{5000};  // waiting for another writer
};

// Where one workspace's entries are kept.
struct TokenPlace {
    std::filesystem::path home;
    std::string workspace;  // the normalised address
    std::string store;      // "keychain" or "file", as the workspace's helper secret
};
TokenPlace token_place(std::filesystem::path const& home, Config const& config);

// "{} {}" of a scope (the workspace) and a name (an agent id, or ":gemini").
std::string token_key(std::string_view scope, std::string_view name);

// The file form: compact JSON, members in key order.
std::string agent_tokens_text(AgentTokens const& tokens);
// "agent-tokens.json" in `folder`; anything but a JSON object of strings reads as the empty map.
AgentTokens load_agent_tokens(std::filesystem::path const& folder);
// Replaces the file (0600) with the whole map; the folder is not created.
// Errors: "could not write {path}: {system}".
std::expected<void, Error> save_agent_tokens(std::filesystem::path const& folder, AgentTokens const& tokens);

// The entries of one workspace, wherever they are kept; whatever cannot be read gives none.
AgentTokens load_workspace_tokens(TokenPlace const& place, TokenLimits limits = {});
// Read, `change`, save of one workspace's entries under the lock; `change` answers whether it
// changed anything (false: nothing is written). A keychain that cannot be read (other than holding no
// entry) fails the change rather than save over what it holds:
// "could not read the agent credentials from the keychain: {}";
// a keychain that cannot be written: "could not keep the agent credentials in the keychain: {}".
std::expected<void, Error> change_workspace_tokens(TokenPlace const& place,
                                                   std::function<bool(AgentTokens&)> const& change,
                                                   TokenLimits limits = {});

// Removes every entry of the workspace (keys that begin with its address and a blank) from the file,
// which goes when nothing is left, and its keychain entry when its secret is kept there. Failures
// are not reported.
void drop_agent_token(TokenPlace const& place, TokenLimits limits = {});

}  // namespace palvenor::helper
