#pragma once
// A helper home with paired workspaces written as files (a file-store secret each), and small waits
// on what the helper writes there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/json.h"
#include "test_support/files.h"

namespace palvenor::test {

// The workspace folder's name for a loopback address "http://127.0.0.1:{port}".
inline std::string loopback_folder_name(std::string const& address) {
    auto const colon = address.rfind(':');
    return "127.0.0.1-" + address.substr(colon + 1);
}

inline void write_text(std::filesystem::path const& file, std::string const& text) { write_file(file, text); }

// Writes "workspaces/<folder>/config.json" and its "secret"; answers the folder.
inline std::filesystem::path write_pairing(std::filesystem::path const& home, std::string const& address,
                                           std::string const& helper_id, std::string const& secret,
                                           std::string const& mode = "personal", json::Value extra = json::Value::object()) {
    auto const folder = home / "workspaces" / loopback_folder_name(address);
    json::Value config{{"workspace", address}, {"helper_id", helper_id}, {"name", "Test computer"},
                       {"mode", mode},         {"secret_store", "file"}};
    for (auto const& [key, value] : extra.items()) config[key] = value;
    write_text(folder / "config.json", config.dump(2));
    write_text(folder / "secret", secret);
    return folder;
}

// "status.json" of a folder as JSON (null when missing or not JSON).
inline json::Value status_json(std::filesystem::path const& folder) {
    auto text = read_text(folder / "status.json");
    auto value = json::Value::parse(text, nullptr, false);
    return value.is_discarded() ? json::Value() : value;
}

inline std::string status_state(std::filesystem::path const& folder) {
    auto s = status_json(folder);
    return s.is_object() && s.contains("state") && s["state"].is_string() ? s["state"].get<std::string>() : "";
}

// How long a poll that has waited `waited` pauses before it asks again: 10 ms in its first second,
// longer the longer it waits (a wait of a minute would otherwise ask thousands of times, each a read
// of files or records under the sanitizers).
inline std::chrono::milliseconds poll_pause(std::chrono::steady_clock::duration waited) {
    using namespace std::chrono_literals;
    return waited < 1s ? 10ms : waited < 5s ? 25ms : 100ms;
}

// Polls `done`, often at first (see `poll_pause`); false after `limit`.
inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto const start = std::chrono::steady_clock::now();
    auto const until = start + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(poll_pause(std::chrono::steady_clock::now() - start));
    }
    return done();
}

}  // namespace palvenor::test
