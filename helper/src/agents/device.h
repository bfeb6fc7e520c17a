#pragma once
// This computer's agent device id: "c" and 16 lower-case hex digits from the system's random source,
// made once per agent-host home and kept in its file "device". Processes that ask at the same moment
// for the first time agree on one id (the first hard link made wins).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "platform/error.h"

namespace palvenor::helper {

struct DeviceOptions {
    // Fills the bytes from the system's random source; false when it cannot. Empty: libsodium's.
    std::function<bool(std::span<unsigned char>)> random;
};

// The id of the home, made and stored first when there is none; any other non-blank text already in
// the file is the id, trimmed. Without randomness nothing is stored and the answer is
// "could not make this computer's device id: the system's random source failed" (the caller tries again later).
std::expected<std::string, Error> device_id(std::filesystem::path const& home, DeviceOptions const& options = {});
// device_id of agent_host_home().
std::expected<std::string, Error> device_id();

}  // namespace palvenor::helper
