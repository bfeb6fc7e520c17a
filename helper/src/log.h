#pragma once
// The helper's log: "helper.log" in the helper home, one line per call, each line the UTC time of
// day, the thread's tag in square brackets when it has one, and the text.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace palvenor::helper {

enum class Quiet { No, Yes };

// Opens "helper.log" once per process (later calls do nothing); never fails.
void open_log(std::filesystem::path const& home, Quiet quiet);
// "HH:MM:SS" of the current UTC time.
std::string clock_hms();
// "[{tag}] " for the calling thread, or "" when it has no tag.
std::string log_prefix();
void set_log_tag(std::string_view tag);
std::string log_tag();
// Appends a finished line to the log file (when one is open).
void log_write(std::string_view line);
// log_write, then the echo to standard output unless the log was opened quietly.
void log_line(std::string_view line);
// Logs a text: "{clock} {prefix}{text}" through log_line.
void log_text(std::string_view text);
// Starts a thread that runs `body` with the caller's log tag.
std::thread spawn_with_log_tag(std::function<void()> body);
// Logs "Agents: " followed by the text.
void agents_log_line(std::string_view text);

}  // namespace palvenor::helper
