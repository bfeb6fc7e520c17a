#include "helper/agent-host/src/chat/thread/store.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"

namespace palvenor::agent {

Task<ChatThread::Locked> ChatThread::lock() {
    auto guard = co_await m_lock.lock();
    co_return Locked(std::move(guard), m_state);
}

Task<ChatThread::Locked> lock_thread(ThreadHandle const& thread) { return thread->lock(); }

Task<std::string> thread_field_text(ThreadHandle const& thread) {
    auto locked = co_await thread->lock();
    co_return locked->id;
}

void notify_thread_watchers(ThreadHandle const& thread) { thread->changes().notify_all(); }

std::string message_cid(ChatMessage const& message) {
    if (!message.is_object()) return {};
    auto it = message.find("cid");
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

namespace {
template <class Messages>
auto find_cid(Messages& messages, std::string_view cid) -> decltype(&messages.front()) {
    for (auto& m : messages) {
        if (!m.is_object()) continue;
        auto it = m.find("cid");
        bool const is_text = it != m.end() && it->is_string();
        if (is_text ? it->template get_ref<std::string const&>() == cid : cid.empty()) return &m;
    }
    return nullptr;
}
}  // namespace

ChatMessage* message_by_cid(std::vector<ChatMessage>& messages, std::string_view cid) {
    return find_cid(messages, cid);
}
ChatMessage const* message_by_cid(std::vector<ChatMessage> const& messages, std::string_view cid) {
    return find_cid(messages, cid);
}

std::string new_local_id() {
    static std::atomic<std::uint64_t> counter{0};
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("h{}{}", ns < 0 ? 0 : ns, counter.fetch_add(1));
}

std::string iso_timestamp_ms(std::int64_t unix_ms) {
    auto const secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    auto const ms = static_cast<int>(unix_ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// ---- Added for the relay: reading workspace time texts ----

namespace {
// One fixed field: only digits, or a sign followed only by digits.
std::optional<std::int64_t> time_field(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return std::nullopt;
    }
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
    auto const t = text::trim_white_space(text);
    if (t.size() < 19) return std::nullopt;
    auto const year = time_field(t.substr(0, 4));
    auto const month = time_field(t.substr(5, 2));
    auto const day = time_field(t.substr(8, 2));
    auto const hour = time_field(t.substr(11, 2));
    auto const minute = time_field(t.substr(14, 2));
    auto const second = time_field(t.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::int64_t ms = 0;
    if (t.size() > 19 && t[19] == '.') {
        std::string digits;
        for (std::size_t i = 20; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits.push_back(t[i]);
        while (digits.size() < 3) digits.push_back('0');
        ms = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
    std::int64_t const y = *month < 3 ? *year - 1 : *year;
    std::int64_t const era = floor_div(y, 400);
    std::int64_t const yoe = y - 400 * era;
    std::int64_t const mp = *month < 3 ? *month + 9 : *month - 3;
    std::int64_t const doy = floor_div(153 * mp + 2, 5) + *day - 1;
    std::int64_t const doe = 365 * yoe + floor_div(yoe, 4) - floor_div(yoe, 100) + doy;
    std::int64_t const days = 146'097 * era + doe - 719'468;
    return days * 86'400'000 + *hour * 3'600'000 + *minute * 60'000 + *second * 1'000 + ms;
}

std::string now_iso() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return iso_timestamp_ms(ms < 0 ? 0 : ms);
}

}  // namespace palvenor::agent
