/*
 * Builds log lines and prints them to standard output. A text gets the clock and the calling
 * thread's tag in log_text, then goes through log_line as a finished line.
 */
#include "helper/src/log.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace palvenor::helper {

namespace {
thread_local std::string t_tag;
}

void open_log(std::filesystem::path const&, Quiet) {}

std::string clock_hms() {
    std::time_t now = std::time(nullptr);
    // The time of day comes from whole seconds since the epoch: 90061 gives 01:01:01, as the extra
    // day drops out.
    long long s = now < 0 ? 0 : static_cast<long long>(now);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
}

std::string log_prefix() { return t_tag.empty() ? std::string() : fmt::format("[{}] ", t_tag); }
void set_log_tag(std::string_view tag) { t_tag = std::string(tag); }
std::string log_tag() { return t_tag; }
void log_write(std::string_view) {}
// The length is passed because a string_view need not end in a null character.
void log_line(std::string_view line) { std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data()); }
void log_text(std::string_view text) { log_line(fmt::format("{} {}{}", clock_hms(), log_prefix(), text)); }

std::thread spawn_with_log_tag(std::function<void()> body) {
    // The tag is copied in the caller's thread; inside the new thread t_tag starts out empty.
    return std::thread([tag = t_tag, body = std::move(body)] {
        set_log_tag(tag);
        body();
    });
}

void agents_log_line(std::string_view text) { log_text(fmt::format("Agents: {}", text)); }

}  // namespace palvenor::helper
