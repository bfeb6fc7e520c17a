#pragma once
// The account's credential store: generic entries keyed by a target name, holding a secret text.
// On Linux the Secret Service (through libsecret); each call waits at most `limit`.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace palvenor::platform {

// A failure of the store, as a reason text such as "No matching entry found in secure storage",
// "Couldn't access platform secure storage: {}", "Platform secure storage failure: {}",
// "Data is not UTF-8 encoded".
struct CredentialError {
    std::string reason;
};

struct CredentialLimits {
    std::chrono::milliseconds call{10000};  // each call to the store
};

// One entry: the target name "{user}.{service}" is its only key.
struct CredentialEntry {
    std::string service;
    std::string user;
    std::string target() const { return user + "." + service; }
};

// Creates or replaces the entry's secret.
std::expected<void, CredentialError> store_credential(CredentialEntry const& entry, std::string_view secret,
                                                      CredentialLimits limits = {});
std::expected<std::string, CredentialError> read_credential(CredentialEntry const& entry, CredentialLimits limits = {});
std::expected<void, CredentialError> delete_credential(CredentialEntry const& entry, CredentialLimits limits = {});

inline constexpr char kNoCredential[] = "No matching entry found in secure storage";

}  // namespace palvenor::platform
