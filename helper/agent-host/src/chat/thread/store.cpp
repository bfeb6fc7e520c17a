/*
 * Implements the in-memory chat thread: its locked state, the signal that wakes its waiting task,
 * lookups by cid or record id, and the making and reading of ids and UTC times. Callers reach the
 * state through the guard that lock() returns, while the change signal has a mutex of its own and
 * can be raised without the thread's lock. The time functions share one pair of calendar
 * conversions that also hold for dates before 1970.
 */
#include "helper/agent-host/src/chat/thread/store.h"

#include <chrono>

#include <fmt/format.h>

#include "helper/agent-host/src/base/wall_clock.h"
#include "platform/text.h"

namespace palvenor::agent {

void ChangeSignal::notify() {
    std::lock_guard lock(m_mutex);
    // Set even when a waiter is woken, because the waiter takes the signal from this flag and not
    // from the wake itself. Several calls before it runs therefore merge into one signal.
    m_signalled = true;
    if (m_waiter && !m_waiter->woken) detail::wake(m_waiter);
}

Task<bool> ChangeSignal::wait_until(Clock::time_point deadline) {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    // Unregisters on every way out, including cancellation by exception. The comparison keeps it
    // from removing a different waiter that has registered since.
    struct Leave {
        ChangeSignal& owner;
        std::shared_ptr<detail::Parked> const& parked;
        ~Leave() {
            std::lock_guard lock(owner.m_mutex);
            if (owner.m_waiter == parked) owner.m_waiter.reset();
        }
    } leave{*this, parked};
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // Tested before the deadline, so a signal already present wins even when the time is
            // up.
            if (m_signalled) {
                m_signalled = false;
                co_return true;
            }
            if (Clock::now() >= deadline) co_return false;
            parked->woken = false;
            // Registering under the same lock that tested the flag leaves no gap: a notify either
            // was seen above or finds this waiter.
            m_waiter = parked;
        }
        co_await detail::stop_if_cancelled();
        std::error_code ec;  // woken, expired or cancelled: the state tells which
        co_await detail::arm(parked, deadline).async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto const state = co_await asio::this_coro::cancellation_state;
        // The signal has not been taken at this point, so one that came together with the
        // cancellation is kept for the next wait.
        if (state.cancelled() != asio::cancellation_type::none) detail::throw_cancelled();
    }
}

// The operations are split into const members, which can be read without the thread's lock. The
// state starts empty and not ready.
ChatThread::ChatThread(std::shared_ptr<ChatRecords> records_, std::string device_, ThreadOps ops,
                       std::shared_ptr<CreateBudget> create_budget_)
    : device(std::move(device_)),
      records(std::move(records_)),
      session_filter(std::move(ops.session_filter)),
      pick_session(std::move(ops.pick_session)),
      session_template(std::move(ops.session_template)),
      accept_session(std::move(ops.accept_session)),
      create_budget(std::move(create_budget_)) {}

std::shared_ptr<ChatThread> chat_thread_new(std::shared_ptr<ChatRecords> records, std::string device, ThreadOps ops,
                                            std::shared_ptr<CreateBudget> create_budget) {
    return std::make_shared<ChatThread>(std::move(records), std::move(device), std::move(ops),
                                        std::move(create_budget));
}

Task<ChatThread::Locked> ChatThread::lock() {
    auto guard = co_await m_lock.lock();
    // The guard travels with the reference to the state. The result must not outlive the thread,
    // and the state must not be touched through it after release().
    co_return Locked(std::move(guard), m_state);
}

Task<ChatThread::Locked> lock_thread(ThreadHandle const& thread) { return thread->lock(); }

Task<std::string> thread_field_text(ThreadHandle const& thread) {
    auto locked = co_await thread->lock();
    co_return locked->session_id;
}

void notify_thread_watchers(ThreadHandle const& thread) { thread->changed->notify(); }

std::string message_cid(ChatMessage const& message) {
    if (!message.is_object()) return {};
    auto it = message.find("cid");
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

namespace {
// One body serves const and mutable lists, the return type following the argument. The pointer is
// into the vector, so adding or removing messages can invalidate it; null means no match.
template <class Messages>
auto find_cid(Messages& messages, std::string_view cid) -> decltype(&messages.front()) {
    for (auto& m : messages) {
        if (!m.is_object()) {
            if (cid.empty()) return &m;
            continue;
        }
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
ChatMessage* message_by_cid(ThreadState& state, std::string_view cid) { return find_cid(state.messages, cid); }

std::string string_map_get(ThreadState const& state, std::string_view record_id) {
    // Entries are indexed by cid, so finding one by record id means walking them. If two shared a
    // record, the smaller cid would be returned.
    for (auto const& [cid, entry] : state.synced)
        if (entry.record_id == record_id) return cid;
    return {};
}

std::string string_map_get_hashed(ThreadState const& state, std::string const& cid) {
    auto it = state.synced.find(cid);
    return it == state.synced.end() ? std::string() : it->second.record_id;
}

std::string new_local_id() {
    static std::atomic<std::uint64_t> counter{0};
    if (auto* source = current_time_source())
        return fmt::format("h{}{}", source->wall_ms() * 1'000'000, source->next_number());
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The counter keeps ids apart when two calls read the same clock value.
    return fmt::format("h{}{}", ns < 0 ? 0 : ns, counter.fetch_add(1));
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division rounds toward zero, so a negative inexact quotient is lowered by one: -1 / 1000
    // gives 0 and becomes -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (fields need not be in range).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y is 1969,
    // era 4, yoe 369 and doy 306, so doe is 135080 and the result 584388 + 135080 - 719468 = 0.
    std::int64_t const y = month < 3 ? year - 1 : year;
    std::int64_t const era = floor_div(y, 400);
    std::int64_t const yoe = y - 400 * era;
    std::int64_t const mp = month < 3 ? month + 9 : month - 3;
    std::int64_t const doy = floor_div(153 * mp + 2, 5) + day - 1;
    std::int64_t const doe = 365 * yoe + floor_div(yoe, 4) - floor_div(yoe, 100) + doy;
    return 146097 * era + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of days_from_civil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369 and doy
// 306; mp 10 then maps to January, which adds the year back to reach 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    std::int64_t const era = floor_div(z, 146097);
    std::int64_t const doe = z - era * 146097;
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    auto const day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto const month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// A field of digits, or a sign then digits; none otherwise.
std::optional<std::int64_t> fixed_field(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Refuses an empty field and a lone sign. Overflow is not checked here; the caller passes at
    // most four characters.
    if (i >= text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::string iso_timestamp_ms(std::int64_t unix_ms) {
    // Rounding down keeps the parts non-negative before 1970. For -1 ms, secs is -1 and ms 999,
    // days is -1 and of_day 86399, which prints 1969-12-31T23:59:59.999Z.
    std::int64_t const secs = floor_div(unix_ms, 1000);
    std::int64_t const ms = unix_ms - secs * 1000;
    std::int64_t const days = floor_div(secs, 86400);
    std::int64_t const of_day = secs - days * 86400;
    auto const date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, of_day / 3600,
                       (of_day / 60) % 60, of_day % 60, ms);
}

std::string now_iso() {
    if (current_time_source()) return iso_timestamp_ms(now_ms());
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return iso_timestamp_ms(0);
    // Digits below a millisecond are cut off, not rounded.
    return iso_timestamp_ms((ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000);
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view raw) {
    auto const text = text::trim_white_space(raw);
    // Nineteen characters reach exactly to the end of the seconds, so the substr calls below stay
    // in range.
    if (text.size() < 19) return std::nullopt;
    struct Range {
        std::size_t at, size;
    };
    // Start and length of year, month, day, hour, minute and second. The characters between them
    // are not examined, so a T or a space may separate date and time.
    constexpr Range kRanges[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    std::int64_t fields[6];
    for (std::size_t i = 0; i < 6; ++i) {
        auto field = fixed_field(text.substr(kRanges[i].at, kRanges[i].size));
        if (!field) return std::nullopt;
        fields[i] = *field;
    }
    std::int64_t ms = 0;
    if (text.size() > 19 && text[19] == '.') {
        std::string digits;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits.push_back(text[i]);
        while (digits.size() < 3) digits.push_back('0');
        // Only three digits count: ".5" is padded to 500 ms and ".1239" is cut to 123 ms.
        ms = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
    // Ranges are not checked, and excess carries over: January 32 is read as February 1.
    std::int64_t const days = days_from_civil(fields[0], fields[1], fields[2]);
    return days * 86'400'000 + fields[3] * 3'600'000 + fields[4] * 60'000 + fields[5] * 1'000 + ms;
}

}  // namespace palvenor::agent
