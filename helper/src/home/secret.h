#pragma once
// The helper secret of a pairing: made here, sent as its hash when pairing, kept in the system's
// credential store or in the file "secret" of the workspace folder. A secret is never logged.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "platform/error.h"

namespace palvenor::helper {

inline constexpr char kSecretService[] = "com.palvenor.helper";
inline constexpr char kSecretPrefix[] = "pvh_";
inline constexpr char kSecretFile[] = "secret";
inline constexpr char kStoreKeychain[] = "keychain";
inline constexpr char kStoreFile[] = "file";

// Where keep_secret put a new secret, and why the credential store was passed over, if it was.
struct KeptSecret {
    std::string store;                  // "keychain" or "file"
    std::optional<std::string> reason;  // the credential store's failure
};

// "pvh_" and 32 random bytes in unpadded base64url (47 characters); "no randomness: {}".
std::expected<std::string, Error> new_secret();
// SHA-256 of the secret's bytes as 64 lower-case hex digits.
std::string secret_hash(std::string_view secret);
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::string_view bytes, std::size_t limit);

// The credential store's user for a pairing: "{address} {home}".
std::string secret_user(std::string_view address, std::filesystem::path const& home);

std::expected<KeptSecret, Error> keep_secret(WorkspaceDir const& dir, std::string_view address, std::string_view secret);
std::expected<std::string, Error> read_secret(WorkspaceDir const& dir, Config const& config);
void delete_secret(WorkspaceDir const& dir, Config const& config);
// Writes the file, then saves `config` with secret_store "file", then drops the credential entry.
std::expected<void, Error> move_secret_to_file(WorkspaceDir const& dir, Config& config, std::string_view secret);
std::expected<void, Error> write_secret_file(WorkspaceDir const& dir, std::string_view secret);

}  // namespace palvenor::helper
