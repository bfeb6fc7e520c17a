/*
 * Makes a pairing's secret and keeps it in one of two places, the system's credential store or a
 * file in the workspace folder. keep_secret prefers the credential store and falls back to the
 * file. read_secret and delete_secret choose the place by Config::secret_store alone, so the store
 * name that keep_secret returns has to reach that field. A credential entry is found by address
 * and home together, and both must be spelled as they were when it was stored.
 */
#include "helper/src/home/secret.h"

#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

platform::CredentialEntry entry_for(std::string_view address, std::filesystem::path const& home) {
    return platform::CredentialEntry{kSecretService, secret_user(address, home)};
}

bool wants_file_store() {
    char const* value = std::getenv("PALVENOR_HELPER_SECRET_STORE");
    // Only the exact text "file" passes the credential store by; an unset variable or another
    // value leaves it in use.
    return value && std::string_view(value) == kStoreFile;
}

}  // namespace

std::expected<std::string, Error> new_secret() {
    // sodium_init returns 1 when the library is already set up, so calling it for each secret is
    // fine; only a negative result is a failure.
    if (sodium_init() < 0) return fail("no randomness: the system's random source could not be opened");
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // The length includes the closing zero: 32 bytes give 43 characters, so the array holds 44,
    // and the concatenation below relies on that zero.
    char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    std::string secret = std::string(kSecretPrefix) + encoded;
    sodium_memzero(encoded, sizeof encoded);
    return secret;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(bytes, bytes.size()); }

std::string hex_encode(std::string_view bytes, std::size_t limit) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes, not digits: a limit of 4 gives at most 8 digits.
    auto n = std::min(limit, bytes.size());
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // Without the cast, a byte of 0x80 or more could be negative and index before the table.
        // 0xAF gives "af".
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string secret_hash(std::string_view secret) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(secret.data()), secret.size());
    return hex_encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
}

std::string secret_user(std::string_view address, std::filesystem::path const& home) {
    return fmt::format("{} {}", address, home.string());
}

std::expected<KeptSecret, Error> keep_secret(WorkspaceDir const& dir, std::string_view address, std::string_view secret) {
    std::optional<std::string> reason;
    if (!wants_file_store()) {
        auto const entry = entry_for(address, dir.home);
        auto stored = platform::store_credential(entry, secret);
        // A refused store is tried once more after deleting the entry of the same name. The result
        // of the deletion is ignored, since the second attempt decides, and its error is the
        // reason reported.
        if (!stored) {
            (void)platform::delete_credential(entry);
            stored = platform::store_credential(entry, secret);
        }
        if (stored) return KeptSecret{kStoreKeychain, std::nullopt};
        reason = stored.error().reason;
    }
    // A credential store failure is no error to the caller; only a failed file write is.
    TRY_VOID(write_secret_file(dir, secret));
    return KeptSecret{kStoreFile, std::move(reason)};
}

std::expected<std::string, Error> read_secret(WorkspaceDir const& dir, Config const& config) {
    if (config.secret_store == kStoreFile) {
        auto const path = dir.dir / kSecretFile;
        auto bytes = TRY(platform::read_file(path));
        if (!text::is_valid_utf8(bytes))
            return fail(fmt::format("could not read {}: stream did not contain valid UTF-8", path.string()));
        // Trimmed, so a line feed at the end of the file does not become part of the secret.
        return std::string(text::trim_white_space(bytes));
    }
    auto found = platform::read_credential(entry_for(config.workspace, dir.home));
    if (!found) return fail(fmt::format("could not read the secret from the keychain: {}", found.error().reason));
    return std::move(*found);
}

void delete_secret(WorkspaceDir const& dir, Config const& config) {
    if (config.secret_store == kStoreFile) {
        std::error_code ec;
        std::filesystem::remove(dir.dir / kSecretFile, ec);
        return;
    }
    // Without a workspace address there is no entry to name. A failed deletion is not reported,
    // here or for the file.
    if (!config.workspace.empty()) (void)platform::delete_credential(entry_for(config.workspace, dir.home));
}

std::expected<void, Error> write_secret_file(WorkspaceDir const& dir, std::string_view secret) {
    TRY_VOID(platform::create_dirs(dir.dir));
    // Written beside and renamed over the old file, so that no moment leaves an empty or half secret.
    auto const path = dir.dir / kSecretFile;
    return platform::replace_file_naming_target(path, platform::unique_temp_path(path), secret, platform::Private::Yes);
}

std::expected<void, Error> move_secret_to_file(WorkspaceDir const& dir, Config& config, std::string_view secret) {
    if (config.secret_store == kStoreFile) return {};
    // The old copy goes last, so a failure at an earlier step leaves the secret where the saved
    // config says it is.
    TRY_VOID(write_secret_file(dir, secret));
    Config const before = config;
    config.secret_store = kStoreFile;
    if (auto saved = save_config(dir.dir, config); !saved) {
        config = before;
        return saved;
    }
    // Takes `before`, because `config` now names the file and would have the secret just written
    // deleted.
    delete_secret(dir, before);
    return {};
}

}  // namespace palvenor::helper
