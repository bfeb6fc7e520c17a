/*
 * Carries a text through three stages: log_text puts the clock and the thread's tag before it,
 * log_line turns it into one bounded line, and log_write hands that line to the LogFile in g_log.
 * Until open_log has installed a file, log_line reaches standard output alone. The tag belongs to
 * the calling thread, while the file pointer and the quiet flag are shared by the process. Writers
 * load the pointer without a lock, so a LogFile once installed is not destroyed here, even when it
 * is forgotten.
 */
#include "helper/src/home/log.h"

#include <atomic>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

namespace fs = std::filesystem;

thread_local std::string t_tag;

std::atomic<LogFile*> g_log{nullptr};
std::mutex g_install;
std::atomic<bool> g_quiet{false};

// The flush stands first in the return expression so that it runs even after a short write; a line
// succeeds when both did.
bool append(std::FILE* file, std::string_view line) {
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fputc('\n', file) != EOF;
    return std::fflush(file) == 0 && ok;
}

}  // namespace

LogFile::LogFile(fs::path path, std::FILE* file, std::uint64_t count)
    : m_path(std::move(path)), m_file(file), m_count(count) {}

LogFile::~LogFile() {
    if (m_file) std::fclose(m_file);
}

std::unique_ptr<LogFile> LogFile::open(fs::path const& home) {
    auto path = home / kLogFile;
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return nullptr;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A size that cannot be read starts the count at 0, so the limit is then measured from this
    // process's own lines.
    std::unique_ptr<LogFile> log(new LogFile(path, file, ec ? 0 : size));
    if (log->m_count >= kLogLimit) {
        std::lock_guard lock(log->m_mutex);
        log->rotate();
    }
    return log;
}

void LogFile::write(std::string_view line) {
    std::lock_guard lock(m_mutex);
    // The 1 is the line feed. From a count of 8388600, a line of 7 bytes gives 8388608 and
    // rotates, so the line that reaches the limit stays with the old ones.
    if (append(m_file, line)) m_count += line.size() + 1;
    if (m_count >= kLogLimit) rotate();
}

std::uint64_t LogFile::count() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

void LogFile::rotate() {
    std::error_code ec;
    auto const old = m_path.parent_path() / kOldLogFile;
    char const* ending = "could not be kept";
    fs::rename(m_path, old, ec);
    std::FILE* fresh = ec ? nullptr : std::fopen(m_path.c_str(), "ab");
    if (fresh) {
        // The old handle is closed only once the new one is open, which keeps m_file usable on
        // both branches.
        std::fclose(m_file);
        m_file = fresh;
        ending = "are in helper.log.1";
    } else {
        // Empty the file in place (without creating it); writing goes on through our handle.
        std::error_code trunc_ec;
        // The handle is in append mode, so after the cut the next write lands at the new end and
        // not at its former offset.
        if (fs::exists(m_path, trunc_ec)) fs::resize_file(m_path, 0, trunc_ec);
    }
    // Restarted even when the file could not be emptied; otherwise each following line would try
    // to rotate again.
    m_count = 0;
    auto note = fmt::format("{} The log reached {} MiB: the lines before this {}.", clock_hms(), kLogLimitMiB, ending);
    // Calls append directly, since write would lock m_mutex a second time.
    if (append(m_file, note)) m_count = note.size() + 1;
}

void open_log(fs::path const& home, Quiet quiet) {
    if (g_log.load()) return;
    std::lock_guard lock(g_install);
    // Checked again under the mutex, because another thread may have installed a log since the
    // first look.
    if (g_log.load()) return;
    auto log = LogFile::open(home);
    if (!log) return;
    // Set before the pointer is published, so a thread that writes to the new log also sees the
    // flag. A failed open leaves the echo on.
    if (quiet == Quiet::Yes) g_quiet = true;
    g_log = log.release();  // lives until the process ends
}

void forget_log() {
    // Kept, not freed: a writer may hold it still.
    static auto* const forgotten = new std::vector<LogFile*>();
    std::lock_guard lock(g_install);
    if (auto* log = g_log.exchange(nullptr)) forgotten->push_back(log);
    g_quiet = false;
}

std::string clock_hms() {
    std::time_t now = std::time(nullptr);
    // A negative time, such as the -1 of a failed call, becomes 00:00:00 instead of negative
    // fields. For 90061 seconds the line below gives 01:01:01.
    long long s = now < 0 ? 0 : static_cast<long long>(now);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
}

std::string log_prefix() { return t_tag.empty() ? std::string() : fmt::format("[{}] ", t_tag); }
void set_log_tag(std::string_view tag) { t_tag = std::string(tag); }
std::string log_tag() { return t_tag; }

fs::path log_path() {
    auto* log = g_log.load();
    return log ? log->path() : fs::path();
}

void log_write(std::string_view line) {
    if (auto* log = g_log.load()) log->write(line);
}

void log_line(std::string_view line, std::uint64_t more) {
    // Texts from outside (a link, a name, a job's message) never start a line of their own, and one
    // line of megabytes keeps only its start.
    std::string const one = agent::log_line_text(line, agent::kLogLineLimit, more);
    log_write(one);
    if (!g_quiet.load()) {
        std::string out = one;
        // The line feed joins the text before the single fwrite, so another thread's echo cannot
        // fall between them.
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
}

void log_text(std::string_view text, std::uint64_t more) {
    log_line(fmt::format("{} {}{}", clock_hms(), log_prefix(), text), more);
}

void log_text_tagged(std::string_view tag, std::string_view text) {
    auto const own = t_tag;
    t_tag = std::string(tag);
    log_text(text);
    t_tag = own;
}

std::thread spawn_with_log_tag(std::function<void()> body) {
    try {
        // The tag is copied here, on the caller's thread, because the new thread starts with an
        // empty t_tag of its own. Later changes to the caller's tag do not reach it.
        return std::thread([tag = t_tag, body = std::move(body)] {
            set_log_tag(tag);
            body();
        });
    } catch (std::system_error const&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void agents_log_line(std::string_view text) { log_text(fmt::format("Agents: {}", text)); }

void fill_agent_log_sink() {
    agent::set_log_sink([](std::string_view text) { agents_log_line(text); }, [] { return log_path(); });
}

}  // namespace palvenor::helper
