/*
 * Returns the id kept in the home's "device" file, or makes one from eight random bytes and stores
 * it there. The mutex puts this process's threads in line, so a second caller finds the first
 * one's file. Between processes the hard link decides: it fails when the name already exists, and
 * the text is complete before the name appears.
 */
#include "helper/src/agents/device.h"

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "helper/src/agents/agent_files.h"
#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

std::mutex g_device_lock;

std::optional<std::string> read_device_file(fs::path const& file) {
    auto bytes = platform::read_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto id = std::string(text::trim_white_space(*bytes));
    if (id.empty()) return std::nullopt;
    return id;
}

bool system_random(std::span<unsigned char> bytes) {
    // sodium_init gives 1 when the library is already set up, so only a negative answer is a
    // failure.
    if (sodium_init() < 0) return false;
    randombytes_buf(bytes.data(), bytes.size());
    return true;
}

}  // namespace

std::expected<std::string, Error> device_id(fs::path const& home, DeviceOptions const& options) {
    std::lock_guard lock(g_device_lock);
    auto const file = home / "device";
    if (auto id = read_device_file(file)) return *id;
    unsigned char bytes[8] = {};
    bool const filled = options.random ? options.random(bytes) : system_random(bytes);
    if (!filled) return fail("could not make this computer's device id: the system's random source failed");
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a and 0xff add "0aff".
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    auto const id = fmt::format("c{}", hex);
    std::error_code ec;
    fs::create_directories(home.empty() ? fs::path(".") : home, ec);
    auto const temp = platform::unique_temp_path(file);
    bool const written = platform::write_private_file(temp, id).has_value();
    bool linked = false;
    if (written) {
        fs::create_hard_link(temp, file, ec);
        linked = !ec;
    }
    // This drops only the temporary name; a linked "device" keeps the content. It also overwrites
    // ec, which is why the link's outcome was saved first.
    fs::remove(temp, ec);
    if (written && linked) return id;
    // The link can fail because another process stored its id first; that id then replaces the one
    // made here.
    if (auto other = read_device_file(file)) return *other;
    (void)platform::write_private_file(file, id);
    return id;
}

std::expected<std::string, Error> device_id() { return device_id(agent_host_home()); }

}  // namespace palvenor::helper
