#pragma once
// The helper's log: "helper.log" in the helper home, one line per call, each line the UTC time of
// day, the thread's tag in square brackets when it has one, and the text.
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace palvenor::helper {

enum class Quiet { No, Yes };

inline constexpr std::uint64_t kLogLimit = 8388608;  // a count of this many bytes or more rotates
inline constexpr int kLogLimitMiB = 8;
inline constexpr char kLogFile[] = "helper.log";
inline constexpr char kOldLogFile[] = "helper.log.1";

// One open "helper.log" with its byte count and rotation; the process's log is one of these.
class LogFile {
public:
    // Opens "helper.log" in `home` for appending (created when missing) and rotates it at once when
    // it has reached the limit; nullptr when it cannot be opened.
    static std::unique_ptr<LogFile> open(std::filesystem::path const& home);
    ~LogFile();
    LogFile(LogFile const&) = delete;
    LogFile& operator=(LogFile const&) = delete;

    // Appends the line and a line feed, then rotates when the count reached the limit.
    void write(std::string_view line);
    std::uint64_t count() const;
    std::filesystem::path const& path() const { return m_path; }

private:
    LogFile(std::filesystem::path path, std::FILE* file, std::uint64_t count);
    void rotate();  // under m_mutex

    std::filesystem::path m_path;
    std::FILE* m_file;
    std::uint64_t m_count;
    mutable std::mutex m_mutex;
};

// Opens "helper.log" once per process (later calls do nothing); never fails.
void open_log(std::filesystem::path const& home, Quiet quiet);
// Forgets the open log, as a new process starts without one: lines go to standard output alone until
// the next open_log opens one anew. The log forgotten stays open for the writers that still hold it.
// Tests that read the log begin with it.
void forget_log();
// "HH:MM:SS" of the current UTC time.
std::string clock_hms();
// "[{tag}] " for the calling thread, or "" when it has no tag.
std::string log_prefix();
void set_log_tag(std::string_view tag);
std::string log_tag();
// The process's open "helper.log"; empty when none is open.
std::filesystem::path log_path();
// Appends a finished line to the log file (when one is open).
void log_write(std::string_view line);
// log_write, then the echo to standard output unless the log was opened quietly; control characters
// in the line are written as escapes ("\n", "\x1b"), so that it stays one line, and a line longer
// than 16 KiB keeps its start and says how many bytes it left out (agent::log_line_text). `more`:
// bytes that followed the line and are not at hand, left out too (a reader kept only its start).
void log_line(std::string_view line, std::uint64_t more = 0);
// Logs a text: "{clock} {prefix}{text}" through log_line.
void log_text(std::string_view text, std::uint64_t more = 0);
// log_text with the tag `tag` in place of the calling thread's own.
void log_text_tagged(std::string_view tag, std::string_view text);
// Starts a thread that runs `body` with the caller's log tag.
std::thread spawn_with_log_tag(std::function<void()> body);
// Logs "Agents: " followed by the text.
void agents_log_line(std::string_view text);
// Hands the agent host's log texts to agents_log_line (the agent supervisor calls it as it starts),
// with log_path as where they end.
void fill_agent_log_sink();

}  // namespace palvenor::helper
